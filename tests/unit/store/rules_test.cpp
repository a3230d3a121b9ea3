// The checks on what users and files hand to the VM store: names, resource caps, public keys
// and the strict reading of config.json.
#include <gtest/gtest.h>

#include <string>

#include "common/random.hpp"
#include "daemon/store/public_key.hpp"
#include "daemon/store/vm_config.hpp"

namespace tarnel::daemon {
namespace {

// Error texts are compared exactly below, en dashes included.
constexpr auto kNameMessage =
    "VM name must be a lowercase hostname (1–63 letters, digits or hyphens, starting with a "
    "letter)";
constexpr auto kResourceMessage =
    "expected 1–64 CPUs, 256–1048576 MiB memory, and 1–16384 GiB disk; host limits are also "
    "checked at startup";
// The base64 blob of the ssh-ed25519 key the tests accept; several malformed cases below are edits
// of it.
constexpr auto kKey = "AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

TEST(VmNameRule, AcceptsHostnamesAndRefusesTheRest) {
  // Accepted: one letter, a hyphen inside, and the 63-character maximum.
  for (std::string name :
       std::initializer_list<std::string>{"a", "a-1", "alpine", std::string(63, 'x')}) {
    EXPECT_TRUE(check_vm_name(name)) << name;
  }
  // Refused: empty, a leading digit, uppercase, underscore, a trailing or leading hyphen, dot,
  // slash, and 64 characters; all give the same message.
  for (std::string name : std::initializer_list<std::string>{
           "", "1abc", "Abc", "a_b", "abc-", "-abc", "a.b", "a/b", std::string(64, 'x')}) {
    auto result = check_vm_name(name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message(), kNameMessage);
  }
}

TEST(ResourceRule, BoundsAreInclusive) {
  // Both ends of every range are accepted, each checked with the other two values at the same end.
  EXPECT_TRUE(check_resources(1, 256, 1));
  EXPECT_TRUE(check_resources(64, 1048576, 16384));
  struct Case {
    std::uint32_t cpus;
    std::uint64_t memory_mib, disk_gib;
  };
  // Each case moves one value just outside its range while the other two stay valid.
  for (auto c : {Case{0, 2048, 8}, Case{65, 2048, 8}, Case{2, 255, 8}, Case{2, 1048577, 8},
                 Case{2, 2048, 0}, Case{2, 2048, 16385}}) {
    auto result = check_resources(c.cpus, c.memory_mib, c.disk_gib);
    ASSERT_FALSE(result) << c.cpus << " " << c.memory_mib << " " << c.disk_gib;
    EXPECT_EQ(result.error().message(), kResourceMessage);
  }
}

TEST(PublicKeyRule, NormalisesOneEd25519Key) {
  // Leading spaces, the trailing comment and the newline are dropped, leaving type and blob joined
  // by one space.
  auto key = normalize_public_key(std::string("  ssh-ed25519 ") + kKey + " me@laptop\n");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, std::string("ssh-ed25519 ") + kKey);

  struct Case {
    std::string text, message;
  };
  const std::string key_line = std::string("ssh-ed25519 ") + kKey;
  // Two key lines, or a carriage return, count as more than one key; another type or a missing
  // blob is not ed25519; the last three messages come straight from the base64 decoder.
  for (const auto& c : std::initializer_list<Case>{
           {key_line + "\n" + key_line + "\n", "provide one SSH public key"},
           {key_line + " a\rb", "provide one SSH public key"},
           {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7",
            "provide an OpenSSH ssh-ed25519 public key"},
           {"ssh-ed25519", "provide an OpenSSH ssh-ed25519 public key"},
           {"", "provide an OpenSSH ssh-ed25519 public key"},
           // 50- and 52-byte blobs
           {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
            "invalid Ed25519 SSH public key"},
           {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gAA==",
            "invalid Ed25519 SSH public key"},
           // a well-formed blob of another key type
           {"ssh-ed25519 AAAAC3NzaC1yc2EyNTUxAAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
            "invalid Ed25519 SSH public key"},
           {"ssh-ed25519 AAAA*AAA", "Invalid symbol 42, offset 4."},
           {"ssh-ed25519 AAAAC", "Invalid input length."},
           {"ssh-ed25519 AA=A", "Invalid padding"},
       }) {
    auto result = normalize_public_key(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.message) << c.text;
  }
}

// The exact text serialize_vm_config must write: two-space indent, this field order, no trailing
// newline.
const std::string kConfigText = R"({
  "schema_version": 1,
  "id": "6f1c2a9e-4b21-4c3d-8e5f-0123456789ab",
  "name": "alpine",
  "architecture": "aarch64",
  "cpus": 2,
  "memory_mib": 2048,
  "disk_gib": 256,
  "mac_address": "02:6f:1c:2a:9e:4b"
})";

TEST(VmConfigFile, RoundTripsInItsFixedLayout) {
  auto config = parse_vm_config(kConfigText);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->id, "6f1c2a9e-4b21-4c3d-8e5f-0123456789ab");
  EXPECT_EQ(config->memory_mib, 2048u);
  EXPECT_EQ(serialize_vm_config(*config), kConfigText);
  // For this id the MAC is 02 followed by the id's first five hex pairs, 6f:1c:2a:9e:4b.
  EXPECT_EQ(mac_address_for(config->id), "02:6f:1c:2a:9e:4b");
  // Whitespace after the closing brace is accepted.
  EXPECT_TRUE(parse_vm_config(kConfigText + " \n\t"));
}

TEST(VmConfigFile, ReadingIsStrict) {
  // Replaces the first occurrence of from, which each case takes from the text so it is present.
  auto replace = [](std::string from, std::string to) {
    std::string text = kConfigText;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text, message_start;
  };
  // A missing, unknown or duplicate field, a negative value, 4294967296 (2^32), a wrong type,
  // trailing text and a non-object are each refused; only the start of the message is compared.
  for (const auto& c : std::initializer_list<Case>{
           {replace("  \"cpus\": 2,\n", ""), "missing field `cpus`"},
           {replace("\"cpus\": 2,", "\"cpus\": 2, \"extra\": true,"),
            "unknown field `extra`, expected"},
           {replace("\"cpus\": 2,", "\"cpus\": 2, \"cpus\": 3,"), "duplicate field `cpus`"},
           {replace("\"cpus\": 2,", "\"cpus\": -1,"), "invalid value for field `cpus`"},
           {replace("\"cpus\": 2,", "\"cpus\": 4294967296,"), "invalid value for field `cpus`"},
           {replace("\"name\": \"alpine\"", "\"name\": 5"), "invalid type for field `name`"},
           {kConfigText + " x", "[json.exception.parse_error"},
           {"[]", "invalid type"},
       }) {
    auto result = parse_vm_config(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_TRUE(result.error().message().starts_with(c.message_start)) << result.error().message();
  }
}

TEST(VmId, FreshIdsAreVersion4AndParse) {
  auto id = common::random_uuid();
  ASSERT_EQ(id.size(), 36u);
  // Version 4 puts '4' at index 14 and one of 8, 9, a or b at index 19 for the variant.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_TRUE(check_uuid(id));
  EXPECT_NE(common::random_uuid(), id);
  // One character short, and a non-hex character, are both rejected.
  EXPECT_FALSE(check_uuid("6f1c2a9e-4b21-4c3d-8e5f-0123456789a"));
  EXPECT_FALSE(check_uuid("6f1c2a9e-4b21-4c3d-8e5f-0123456789ag"));
}

}  // namespace
}  // namespace tarnel::daemon
