/*
 * Checks how default_vm_root derives the VM root from TARNEL_VM_ROOT, HOME and XDG_DATA_HOME on
 * each platform, with ScopedEnv setting all three for each case and restoring them afterward.
 */
#include "api/vm_root.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace tarnel::api {
namespace {

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it must outlive the object; a null value unsets the
  // variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Restores the value seen at construction, or unsets the variable if it had none.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultVmRoot, FollowsTheEnvironment) {
  struct Case {
    const char* root;
    const char* home;
    const char* data;      // XDG_DATA_HOME
    const char* expected;  // nullptr: fails
  };
  // A set TARNEL_VM_ROOT is used as given, even when relative or empty. Otherwise a relative
  // XDG_DATA_HOME counts as unset, and with none of the variables set, resolution fails.
  const Case cases[] = {
    {"relative/root", "/home/u", "/data", "relative/root"},
    {"", "/home/u", nullptr, ""},
#if defined(__APPLE__)
    {nullptr, "/home/u", "/data", "/home/u/Library/Application Support/Tarnel/vms"},
#else
    {nullptr, "/home/u", nullptr, "/home/u/.local/share/tarnel/vms"},
    {nullptr, "/home/u", "/data", "/data/tarnel/vms"},
    {nullptr, nullptr, "/data", "/data/tarnel/vms"},
    {nullptr, "/home/u", "relative", "/home/u/.local/share/tarnel/vms"},
#endif
    {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // These are declared in each iteration, so the three variables are restored, in reverse order,
    // before the next case.
    ScopedEnv root("TARNEL_VM_ROOT", c.root);
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    auto resolved = default_vm_root();
    if (c.expected) {
      ASSERT_TRUE(resolved);
      EXPECT_EQ(resolved->string(), c.expected);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message(), "HOME is unset; set TARNEL_VM_ROOT");
    }
  }
}

}  // namespace
}  // namespace tarnel::api
