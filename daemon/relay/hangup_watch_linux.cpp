#include "daemon/relay/hangup_watch.hpp"

namespace tarnel::daemon::relay {

// epoll reports a hang-up and an error to a wait for the error condition, and arriving data
// does not complete it: a client that streams into the relay does not wake the watch for
// every piece it sends.
const boost::asio::posix::descriptor_base::wait_type hangup_wait =
    boost::asio::posix::descriptor_base::wait_error;

}  // namespace tarnel::daemon::relay
