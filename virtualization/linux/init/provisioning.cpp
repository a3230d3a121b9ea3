/*
 * Applies a cloud-init style seed inside the guest. apply_seed sets the host name on every boot,
 * then compares the recorded instance id with the seed's. Only when they differ, or no id is
 * recorded, does it create users, write files, merge doas rules and write the runcmd script,
 * recording the new id last. Each step returns on its first failure, so a failed run leaves the
 * old id and is retried in full on the next boot. strings() reads lists given either as
 * comma-separated text or as arrays, and write_owned creates parents, writes content and sets mode
 * and owner.
 */
#include "virtualization/linux/init/provisioning.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "virtualization/linux/command.hpp"
#include "virtualization/linux/init/mounts.hpp"

namespace tarnel::vz::linux_sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Where the guest remembers the instance its provisioning was applied for.
const fs::path applied_instance = "/var/lib/tarnel-sandbox/instance-id";
// Where the boot finds the commands it runs once.
const fs::path runcmd_script = "/run/tarnel-sandbox/runcmd";

// Accepts either form a cloud-config list takes: "a,b" yields {"a","b"}, ["a",7,"b"] yields
// {"a","b"} with non-strings dropped, and any other value yields an empty list.
std::vector<std::string> strings(const json& value) {
  std::vector<std::string> all;
  if (value.is_string()) {
    std::istringstream list(value.get<std::string>());
    for (std::string item; std::getline(list, item, ',');) all.push_back(item);
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) all.push_back(item.get<std::string>());
    }
  }
  return all;
}

common::Result<void> run(const std::vector<std::string>& argv) {
  auto done = run_command(argv);
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<void> write_owned(const fs::path& path, const std::string& content, mode_t mode,
                                 uid_t uid, gid_t gid) {
  // Parent directories are created first, so a path such as /run/tarnel-sandbox/runcmd works on a
  // fresh boot.
  if (auto made = make_directory(path.parent_path()); !made) return made;
  std::ofstream(path, std::ios::trunc) << content;
  if (::chmod(path.c_str(), mode) != 0 || ::chown(path.c_str(), uid, gid) != 0) {
    return std::unexpected(common::Error::last_os_error("writing " + path.string()));
  }
  return {};
}

common::Result<void> add_user(const json& user) {
  std::string name = user.value("name", "");
  // A user entry without a name is skipped rather than treated as an error.
  if (name.empty()) return {};
  auto groups = strings(user.value("groups", json()));
  // Missing groups are created before the account, since -G on useradd or usermod needs every
  // listed group to exist.
  for (const auto& group : groups) {
    if (::getgrnam(group.c_str()) == nullptr) {
      if (auto added = run({"groupadd", group}); !added) return added;
    }
  }
  std::string shell = user.value("shell", "/bin/sh");
  // The guest's shells are the host's: a shell the host lacks (Alpine's /bin/ash) becomes a
  // name for /bin/sh.
  if (!fs::exists(shell)) fs::create_symlink("/bin/sh", shell);
  std::string group_list;
  for (const auto& group : groups) group_list += (group_list.empty() ? "" : ",") + group;
  // An existing account is changed with usermod; a new one uses useradd and is the only case that
  // gets -m and -U. For a new user alice in groups wheel,adm this builds: useradd -s /bin/sh -G
  // wheel,adm -m -U alice.
  std::vector<std::string> account = {::getpwnam(name.c_str()) ? "usermod" : "useradd", "-s",
                                      shell};
  if (!group_list.empty()) account.insert(account.end(), {"-G", group_list});
  if (account[0] == "useradd") account.insert(account.end(), {"-m", "-U"});
  account.push_back(name);
  if (auto made = run(account); !made) return made;
  if (user.contains("hashed_passwd")) {
    if (auto set = run({"usermod", "-p", user["hashed_passwd"].get<std::string>(), name}); !set)
      return set;
  }
  // Password login is locked unless the entry sets lock_passwd to false; an absent key counts as
  // true.
  if (user.value("lock_passwd", true)) {
    if (auto locked = run({"usermod", "-L", name}); !locked) return locked;
  }
  // The account is looked up again after the commands, so its home directory, uid and gid come
  // from what was actually made.
  const passwd* account_entry = ::getpwnam(name.c_str());
  if (account_entry == nullptr) return common::fail("useradd made no account " + name);
  std::string keys;
  // Each key gets its own line; with no keys, an empty authorized_keys is still written.
  for (const auto& key : strings(user.value("ssh_authorized_keys", json()))) keys += key + "\n";
  fs::path ssh = fs::path(account_entry->pw_dir) / ".ssh";
  if (auto made = make_directory(ssh); !made) return made;
  ::chmod(ssh.c_str(), 0700);
  if (::chown(ssh.c_str(), account_entry->pw_uid, account_entry->pw_gid) != 0) {
    return std::unexpected(common::Error::last_os_error("chown " + ssh.string()));
  }
  return write_owned(ssh / "authorized_keys", keys, 0600, account_entry->pw_uid,
                     account_entry->pw_gid);
}

// Owner is "user:group", and with no colon the group is root, so "alice" means alice:root.
// Permissions are an octal string, so "0600" gives mode 0600. An entry without a path is skipped.
common::Result<void> write_file(const json& entry) {
  fs::path path = entry.value("path", "");
  if (path.empty()) return {};
  std::string owner = entry.value("owner", "root:root");
  auto colon = owner.find(':');
  const passwd* user = ::getpwnam(owner.substr(0, colon).c_str());
  const group* group =
      ::getgrnam(colon == std::string::npos ? "root" : owner.substr(colon + 1).c_str());
  if (user == nullptr || group == nullptr)
    return common::fail("Unknown owner " + owner + " of " + path.string());
  auto mode = static_cast<mode_t>(std::stoul(entry.value("permissions", "0644"), nullptr, 8));
  return write_owned(path, entry.value("content", ""), mode, user->pw_uid, group->gr_gid);
}

// A word as the shell reads it back unchanged.
std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// runcmd as cloud-init runs it: a shell script with one line per command, a list's words
// quoted, a string as written; each command runs whatever the one before did. The sandbox's
// boot runs it once, after the enabled services.
common::Result<void> write_runcmd(const json& commands) {
  // A runcmd that is absent or not an array writes no script.
  if (!commands.is_array()) return {};
  std::string script = "#!/bin/sh\n";
  for (const auto& command : commands) {
    if (command.is_string()) {
      script += command.get<std::string>() + "\n";
    } else if (command.is_array()) {
      std::string line;
      // Array commands are joined word by word with quoting, so ["echo","a b"] becomes 'echo' 'a
      // b'. Entries that are neither string nor array add no line.
      for (const auto& word : strings(command))
        line += (line.empty() ? "" : " ") + shell_quoted(word);
      script += line + "\n";
    }
  }
  // Owned by root, and readable and executable only by root.
  return write_owned(runcmd_script, script, 0700, 0, 0);
}

// Debian's doas reads only /etc/doas.conf; the rules provisioning writes to /etc/doas.d are
// gathered there.
common::Result<void> gather_doas_rules() {
  std::string rules;
  std::error_code ec;
  // A missing /etc/doas.d sets the error code and yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator("/etc/doas.d", ec)) {
    if (entry.path().extension() != ".conf") continue;
    std::ifstream file(entry.path());
    rules.append(std::istreambuf_iterator<char>(file), {});
  }
  // With no rules gathered, any existing /etc/doas.conf is left as it is.
  if (rules.empty()) return {};
  return write_owned("/etc/doas.conf", rules, 0600, 0, 0);
}

}  // namespace

common::Result<void> apply_seed(const Seed& seed) {
  if (!seed.hostname.empty()) {
    if (::sethostname(seed.hostname.data(), seed.hostname.size()) != 0) {
      return std::unexpected(common::Error::last_os_error("sethostname"));
    }
    std::ofstream("/etc/hostname", std::ios::trunc) << seed.hostname << "\n";
  }
  // A missing record reads as no id, so provisioning runs. An equal id means this instance was
  // already provisioned, and everything after the host name is skipped.
  std::ifstream applied(applied_instance);
  std::string applied_id;
  if (std::getline(applied, applied_id) && applied_id == seed.instance_id) return {};

  for (const auto& user : seed.user_data.value("users", json::array())) {
    if (auto added = add_user(user); !added) return added;
  }
  for (const auto& entry : seed.user_data.value("write_files", json::array())) {
    if (auto written = write_file(entry); !written) return written;
  }
  if (auto gathered = gather_doas_rules(); !gathered) return gathered;
  if (auto written = write_runcmd(seed.user_data.value("runcmd", json())); !written) return written;
  // Reached only after every earlier step succeeded.
  return write_owned(applied_instance, seed.instance_id + "\n", 0600, 0, 0);
}

}  // namespace tarnel::vz::linux_sandbox
