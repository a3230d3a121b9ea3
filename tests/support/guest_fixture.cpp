#include "tests/support/guest_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/random.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::test {

namespace fs = std::filesystem;

namespace {

// The uid and gid of alpine in the guest's passwd and group entries; the home directory is chowned
// to it.
constexpr int alpine_uid = 61000;

// guest/ in the source tree. The build passes the tree's path: __FILE__ may be relative when
// compiler caches rewrite paths.
fs::path guest_sources() { return fs::path(TARNEL_SOURCE_DIR) / "guest"; }

// close() comes before the check so that failures in flushing buffered writes are caught; the mode
// is set after writing.
common::Result<void> write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return common::fail("cannot write " + path.string());
  std::error_code error;
  fs::permissions(path, mode, error);
  if (error) return std::unexpected(common::Error("chmod " + path.string(), error));
  return {};
}

common::Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return common::fail("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stops at the first command that fails and returns its error; the commands before it stay done.
common::Result<void> run_all(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) {
    if (auto done = run_checked(argv); !done) return std::unexpected(done.error());
  }
  return {};
}

// A /30 of 192.168.0.0/16 picked from the pid, skipping subnets that an interface here uses.
common::Result<std::pair<std::string, std::string>> free_subnet(unsigned seed) {
  // Read once; each candidate is then matched as text against this listing.
  auto addresses = run_checked({"ip", "-o", "-4", "addr", "show"});
  if (!addresses) return std::unexpected(addresses.error());
  for (unsigned attempt = 0; attempt < 64; ++attempt) {
    const unsigned index = (seed + attempt * 97) % 16384;
    const auto prefix = "192.168." + std::to_string(index / 64) + ".";
    const auto base = (index % 64) * 4;
    bool used = false;
    for (unsigned host = base; host < base + 4; ++host) {
      // The trailing slash keeps a host such as .1 from matching an address such as .17.
      used = used || addresses->find(prefix + std::to_string(host) + "/") != std::string::npos;
    }
    // The network and broadcast addresses of the /30 are left alone: base+1 goes to the host,
    // base+2 to the guest.
    if (!used)
      return std::pair{prefix + std::to_string(base + 1), prefix + std::to_string(base + 2)};
  }
  return common::fail("no free /30 in 192.168.0.0/16");
}

}  // namespace

common::Result<std::unique_ptr<GuestFixture>> GuestFixture::start() {
  // The pid keeps parallel test processes apart, the random part fixtures of one process.
  const auto random = common::random_hex(2);
  // The same random text goes into both the names and the subnet seed, so two fixtures in one
  // process start probing at different blocks.
  const auto serial = static_cast<unsigned>(std::stoul(random, nullptr, 16));
  std::unique_ptr<GuestFixture> fixture(new GuestFixture());
  // Linux caps interface names at 15 characters, and host_link_ is tgh followed by this tag, so
  // the tag must stay short.
  const auto tag = std::to_string(::getpid()) + random;
  fixture->netns_ = "tarnel-guest-" + tag;
  fixture->host_link_ = "tgh" + tag;
  auto subnet = free_subnet(static_cast<unsigned>(::getpid()) * 7 + serial);
  if (!subnet) return std::unexpected(subnet.error());
  std::tie(fixture->host_address_, fixture->guest_address_) = *subnet;
  // If a later step fails, dropping the unique_ptr runs the destructor, which undoes whatever the
  // earlier steps recorded.
  if (auto done = fixture->prepare_files(); !done) return std::unexpected(done.error());
  if (auto done = fixture->make_network(); !done) return std::unexpected(done.error());
  if (auto done = fixture->start_sshd(); !done) return std::unexpected(done.error());
  return fixture;
}

common::Result<void> GuestFixture::prepare_files() {
  const auto& dir = dir_.path();
  // sshd reads the authorized keys as the user, and the user needs its home.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // These sockets are not created here; start_sshd only links them into the guest's /run.
  vm_root_ = dir / "vm-root";
  agent_socket_ = dir / "agent.sock";
  buildkit_socket_ = dir / "buildkitd.sock";
  for (const auto& sub :
       {"vm-root/.ssh", "etc-upper", "etc-work", "local-upper/libexec", "local-work", "home"}) {
    fs::create_directories(dir / sub);
  }
  // This needs root, as do the namespace, link and mount steps.
  if (::chown((dir / "home").c_str(), alpine_uid, alpine_uid) != 0) {
    return std::unexpected(common::Error::last_os_error("chown home"));
  }
  // The passphrase-free client key that tests connect with; its public half becomes
  // authorized_keys. The host key is a separate pair.
  const auto identity = vm_root_ / ".ssh" / "id_ed25519";
  if (auto done = run_all(
          {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tarnel", "-f", identity.string()},
           {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()}});
      !done) {
    return done;
  }
  auto public_key = read_file(identity.string() + ".pub");
  if (!public_key) return std::unexpected(public_key.error());
  if (auto done = write_file(dir / "authorized_keys", *public_key,
                             fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
      !done) {
    return done;
  }

  // The guest's account database: the machine's own plus `alpine`, seen only by the guest.
  const auto uid = std::to_string(alpine_uid);
  // Each entry is appended to the host's own file, so existing accounts still resolve in the
  // guest; the * password field matches no password.
  const std::vector<std::pair<const char*, std::string>> accounts = {
      {"passwd",
       "alpine:x:" + uid + ":" + uid + ":alpine:" + (dir / "home").string() + ":/bin/sh\n"},
      {"shadow", "alpine:*:19000:0:99999:7:::\n"},
      {"group", "alpine:x:" + uid + ":\n"},
  };
  for (const auto& [name, entry] : accounts) {
    auto current = read_file(fs::path("/etc") / name);
    if (!current) return std::unexpected(current.error());
    // shadow stays owner-only; the other files are world-readable so that lookups by processes
    // other than root work.
    const auto mode = std::string(name) == "shadow"
                          ? fs::perms::owner_read | fs::perms::owner_write
                          : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;
    if (auto done = write_file(dir / "etc-upper" / name, *current + entry, mode); !done)
      return done;
  }
  // The doas rules and the proxy script are copied unchanged from guest/ in the source tree into
  // the overlay upper directories.
  auto rules = read_file(guest_sources() / "doas-tarnel.conf");
  if (!rules) return std::unexpected(rules.error());
  if (auto done = write_file(dir / "etc-upper" / "doas.conf", *rules,
                             fs::perms::owner_read | fs::perms::owner_write);
      !done) {
    return done;
  }
  auto proxy = read_file(guest_sources() / "tarnel-agent-proxy");
  if (!proxy) return std::unexpected(proxy.error());
  if (auto done = write_file(dir / "local-upper" / "libexec" / "tarnel-agent-proxy", *proxy,
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
      !done) {
    return done;
  }
  // StrictModes no lets sshd use key files in the test's directory whatever their ownership; sshd
  // listens only on the guest address and writes no pid file.
  const std::string config = "Port 22\nListenAddress " + guest_address_ + "\nHostKey " +
                             (dir / "host_key").string() + "\nAuthorizedKeysFile " +
                             (dir / "authorized_keys").string() +
                             "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nPidFile none\nAllowUsers alpine\n"
                             "MaxStartups 100\n";
  return write_file(dir / "sshd_config", config, fs::perms::owner_read | fs::perms::owner_write);
}

common::Result<void> GuestFixture::make_network() {
  // substr(3) drops "tgh", so the guest end is tgg plus the same tag.
  const auto guest_link = "tgg" + host_link_.substr(3);
  if (auto done = run_checked({"ip", "netns", "add", netns_}); !done)
    return std::unexpected(done.error());
  // Set as soon as the namespace exists, so the destructor removes it even when a later link
  // command fails.
  network_made_ = true;
  // The veth pair is made on the host and one end is moved into the namespace before it gets its
  // address.
  return run_all({
      {"ip", "link", "add", host_link_, "type", "veth", "peer", "name", guest_link},
      {"ip", "link", "set", guest_link, "netns", netns_},
      {"ip", "addr", "add", host_address_ + "/30", "dev", host_link_},
      {"ip", "link", "set", host_link_, "up"},
      {"ip", "-n", netns_, "addr", "add", guest_address_ + "/30", "dev", guest_link},
      {"ip", "-n", netns_, "link", "set", guest_link, "up"},
      {"ip", "-n", netns_, "link", "set", "lo", "up"},
  });
}

common::Result<void> GuestFixture::start_sshd() {
  const auto& dir = dir_.path().string();
  // Everything mounted here lives in the sshd's own mount namespace and goes away with it.
  const std::string script =
      "set -e\n"
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
      dir + "/etc-upper,workdir=" + dir +
      "/etc-work /etc\n"
      "mount -t overlay overlay -o lowerdir=/usr/local,upperdir=" +
      dir + "/local-upper,workdir=" + dir +
      "/local-work /usr/local\n"
      "mount -t tmpfs -o mode=0755 tarnel-guest-run /run\n"
      "mkdir -m 0755 /run/sshd /run/buildkit\n"
      "ln -s " +
      agent_socket_.string() +
      " /run/tarnel-agent.sock\n"
      "ln -s " +
      buildkit_socket_.string() +
      " /run/buildkit/buildkitd.sock\n"
      "exec /usr/sbin/sshd -D -e -f " +
      dir + "/sshd_config\n";
  // unshare gives sh a mount namespace with private propagation, so the overlays and the tmpfs
  // /run never reach the host. set -e ends the script on any failed mount, before the ready line
  // is printed. exec replaces the shell with sshd.
  auto sshd = DaemonProcess::start({"ip", "netns", "exec", netns_, "unshare", "--mount",
                                    "--propagation", "private", "sh", "-c", script},
                                   dir_.path() / "sshd.log", "Server listening on");
  if (!sshd) return std::unexpected(sshd.error());
  sshd_ = std::move(*sshd);
  return {};
}

GuestFixture::~GuestFixture() {
  // Ending sshd ends its mount namespace and with it every mount made for the guest.
  sshd_.reset();
  // Deleting either end of a veth removes the pair; errors are ignored.
  if (network_made_) {
    (void)run_command({"ip", "link", "del", host_link_});
    (void)run_command({"ip", "netns", "del", netns_});
  }
}

std::vector<std::string> GuestFixture::in_guest(std::vector<std::string> argv) const {
  // nsenter joins the network and mount namespaces of the process DaemonProcess started for sshd,
  // so the command sees the overlays and the guest's /run. It does not change user.
  std::vector<std::string> command = {"nsenter", "--target", std::to_string(sshd_->pid()),
                                      "--net",   "--mount",  "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

common::Result<int> GuestFixture::listen_in_guest(std::uint16_t port) const {
  common::Result<int> outcome = common::fail("not run");
  // Entering a network namespace changes only the calling thread, so do it on a thread of its
  // own; the socket stays in the guest's network.
  std::thread([&] {
    // On failure the thread stays in the host namespace; on success only this short-lived thread
    // moves, and it ends at join().
    const int ns = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      outcome = std::unexpected(common::Error::last_os_error("entering " + netns_));
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, guest_address_.c_str(), &address.sin_addr);
    // SO_REUSEADDR lets a test bind again to a port that an earlier listener left in TIME_WAIT.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0) {
      outcome = std::unexpected(common::Error::last_os_error("listening in the guest"));
      if (fd >= 0) ::close(fd);
      return;
    }
    // The caller owns this descriptor; it stays bound to the guest address, the base+2 address of
    // the fixture's /30.
    outcome = fd;
  }).join();
  return outcome;
}

}  // namespace tarnel::test
