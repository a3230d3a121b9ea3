#include "daemon/relay/hangup_watch.hpp"

namespace tarnel::daemon::relay {

// kqueue completes a wait for the error condition only for out-of-band data, never for a
// hang-up, so the watch waits for any change on the client's side (data, its end, the
// hang-up) and looks again each time.
const boost::asio::posix::descriptor_base::wait_type hangup_wait =
    boost::asio::posix::descriptor_base::wait_read;

}  // namespace tarnel::daemon::relay
