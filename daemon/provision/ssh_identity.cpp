/*
 * Makes sure the daemon's Ed25519 key pair exists in the VM root's .ssh directory and that the
 * public key file matches the private key. Symlinks at the directory or either key file are
 * refused before anything is created; the directory is then made owner-only. A key is generated
 * only when allowed and when neither key file exists, inside a scratch directory and moved into
 * place by rename. The public key is always derived afresh from the private key with ssh-keygen,
 * each run limited to 30 seconds.
 */
#include "daemon/provision/ssh_identity.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "common/durable_file.hpp"
#include "common/private_directories.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "daemon/store/public_key.hpp"

namespace tarnel::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Result;

constexpr std::chrono::seconds ssh_keygen_time_limit{30};
// A fixed absolute path, so ssh-keygen is not looked up through PATH.
constexpr const char* ssh_keygen = "/usr/bin/ssh-keygen";

std::unexpected<common::Error> os_error() {
  return std::unexpected(common::Error::last_os_error());
}

// Whether `path` exists, looked at without following a link; a link is refused.
Result<bool> exists_without_link(const fs::path& path) {
  struct stat info {};
  // lstat sees a link as itself; a missing path gives false and any other lstat failure is passed
  // on.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return os_error();
  }
  if (S_ISLNK(info.st_mode)) return common::fail("daemon SSH identity must not use symlinks");
  return true;
}

// A directory `.tmp` plus six random letters or digits, removed with its content when dropped.
class TemporaryDirectory {
 public:
  // mkdtemp replaces the six X characters and creates the directory with owner-only permissions.
  static Result<TemporaryDirectory> create(const fs::path& parent) {
    std::string name = (parent / ".tmpXXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return os_error();
    return TemporaryDirectory(name);
  }
  // The moved-from object is left with an empty path, so only one of the two removes the
  // directory.
  TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TemporaryDirectory(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

asio::awaitable<Result<void>> generate_key(const fs::path& ssh_directory,
                                           const fs::path& private_key) {
  // The scratch directory lies inside the .ssh directory, so the rename stays on one filesystem, a
  // partly written key never appears under the real name, and the .pub file ssh-keygen writes
  // beside the scratch key is removed with it.
  auto scratch = TemporaryDirectory::create(ssh_directory);
  if (!scratch) co_return std::unexpected(scratch.error());
  fs::path key = scratch->path() / "key";
  // Named: g++ 12 cannot keep a braced list alive across co_await.
  std::vector<std::string> argv{ssh_keygen,      "-q", "-t",        "ed25519", "-N", "", "-C",
                                "tarnel-daemon", "-f", key.string()};
  // Asks for a quiet run, an Ed25519 key, an empty passphrase, the comment tarnel-daemon and the
  // scratch path as output.
  auto generated = co_await common::run_program(std::move(argv), ssh_keygen_time_limit);
  if (!generated) co_return std::unexpected(generated.error());
  if (generated->status != 0) co_return common::fail("failed to generate daemon Ed25519 identity");
  if (::rename(key.c_str(), private_key.c_str()) != 0) co_return os_error();
  co_return Result<void>();
}

asio::awaitable<Result<std::string>> derive_public_key(const fs::path& private_key) {
  // -y prints the public key of the private key file; -P with an empty passphrase makes an
  // encrypted key fail.
  std::vector<std::string> argv{ssh_keygen, "-y", "-P", "", "-f", private_key.string()};
  auto derived = co_await common::run_program(std::move(argv), ssh_keygen_time_limit);
  if (!derived) co_return std::unexpected(derived.error());
  if (derived->status != 0) {
    co_return common::fail(
        "daemon SSH private key is invalid or encrypted; restore the original unencrypted key");
  }
  if (!common::is_valid_utf8(derived->stdout_text))
    co_return common::fail("daemon SSH public key is not UTF-8");
  co_return normalize_public_key(derived->stdout_text);
}

Result<void> write_public_key(const fs::path& path, const std::string& public_key) {
  std::string line = public_key + "\n";
  // Matching content is left untouched; a missing or unreadable file is simply rewritten.
  if (auto current = common::read_file(path); current && *current == line) return {};
  return common::replace_file(path, line);
}

}  // namespace

asio::awaitable<Result<SshIdentity>> ensure_ssh_identity(const fs::path& vm_root,
                                                         bool may_generate) {
  fs::path directory = vm_root / ".ssh";
  fs::path private_key = directory / "id_ed25519";
  fs::path public_key_file = directory / "id_ed25519.pub";
  Result<bool> have_directory = exists_without_link(directory);
  if (!have_directory) co_return std::unexpected(have_directory.error());
  Result<bool> have_private = exists_without_link(private_key);
  if (!have_private) co_return std::unexpected(have_private.error());
  Result<bool> have_public = exists_without_link(public_key_file);
  if (!have_public) co_return std::unexpected(have_public.error());
  if (auto made = common::create_private_directories(directory); !made)
    co_return std::unexpected(made.error());
  if (::chmod(directory.c_str(), 0700) != 0) co_return os_error();

  if (!*have_private) {
    // A public key without its private key means the pair existed and was lost, so no new key is
    // made even when generation is allowed.
    if (!may_generate || *have_public) {
      co_return common::fail(
          "daemon SSH private key is missing; restore the original key rather than silently "
          "replacing the VM's "
          "identity");
    }
    if (auto generated = co_await generate_key(directory, private_key); !generated)
      co_return std::unexpected(generated.error());
  }
  // Applied on every call, so an existing key also ends up readable and writable by its owner
  // only.
  if (::chmod(private_key.c_str(), 0600) != 0) co_return os_error();
  auto public_key = co_await derive_public_key(private_key);
  if (!public_key) co_return std::unexpected(public_key.error());
  if (auto written = write_public_key(public_key_file, *public_key); !written)
    co_return std::unexpected(written.error());
  // Assembled outside co_return: g++ 12 miscompiles braced initialisers there.
  SshIdentity identity{private_key, *public_key};
  co_return identity;
}

}  // namespace tarnel::daemon
