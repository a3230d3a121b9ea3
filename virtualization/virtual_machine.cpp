/*
 * Wraps the C bridge's VM handle in a move-only owner. Each fallible call gets a zero-filled
 * 2048-byte buffer that the bridge fills with a message on failure, and that message becomes the
 * returned error. Strings are checked before they cross: the path for UTF-8, and every argument
 * for embedded NULs.
 */
#include "virtualization/virtual_machine.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "virtualization/bridge_text.hpp"

namespace tarnel::vz {
namespace {

// The size of the zero-filled buffer every fallible bridge call gets.
constexpr std::size_t message_size = 2048;
using MessageBuffer = std::array<char, message_size>;

common::Error message_error(const MessageBuffer& buffer) {
  // strnlen bounds the message even when the bridge fills the whole buffer without a terminator.
  // Invalid UTF-8 is replaced rather than rejected.
  return common::Error(utf8_replacing_invalid(
      std::string_view(buffer.data(), strnlen(buffer.data(), buffer.size()))));
}

// A C string must not carry a NUL of its own, or the backend would see a shorter value.
common::Result<std::string> c_string(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos) {
    return common::fail("nul byte found in provided data at position: " + std::to_string(at));
  }
  return std::string(text);
}

}  // namespace

common::Result<VirtualMachine> VirtualMachine::create(const std::filesystem::path& directory,
                                                      std::uint32_t cpus,
                                                      std::uint64_t memory_bytes,
                                                      std::string_view mac_address,
                                                      std::string_view shares_json) {
  if (!is_utf8(directory.native())) return common::fail("VM path must be UTF-8");
  auto c_directory = c_string(directory.native());
  if (!c_directory) return std::unexpected(c_directory.error());
  auto c_mac = c_string(mac_address);
  if (!c_mac) return std::unexpected(c_mac.error());
  auto c_shares = c_string(shares_json);
  if (!c_shares) return std::unexpected(c_shares.error());

  MessageBuffer message{};
  tarnel_vm_handle handle =
      tarnel_vm_create(c_directory->c_str(), cpus, memory_bytes, c_mac->c_str(), c_shares->c_str(),
                       message.data(), message.size());
  // A null handle means failure, and the buffer then holds the message.
  if (handle == nullptr) return std::unexpected(message_error(message));
  return VirtualMachine(handle);
}

VirtualMachine::VirtualMachine(VirtualMachine&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

VirtualMachine& VirtualMachine::operator=(VirtualMachine&& other) noexcept {
  // Without this check, self-assignment would destroy the handle it is meant to keep.
  if (this != &other) {
    // Releases the handle this object holds before taking over the other's.
    destroy();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

VirtualMachine::~VirtualMachine() { destroy(); }

common::Result<VmState> VirtualMachine::state() const {
  MessageBuffer message{};
  std::int32_t code = tarnel_vm_state(handle_, message.data(), message.size());
  // Any code outside the stopped-to-stopping range is an error report; codes in range map straight
  // onto VmState by value.
  if (code < TARNEL_VM_STOPPED || code > TARNEL_VM_STOPPING) {
    return std::unexpected(message_error(message));
  }
  return static_cast<VmState>(code);
}

common::Result<void> VirtualMachine::request_stop() {
  MessageBuffer message{};
  // The bridge returns 0 on failure.
  if (tarnel_vm_request_stop(handle_, message.data(), message.size()) == 0) {
    return std::unexpected(message_error(message));
  }
  return {};
}

void VirtualMachine::start() { tarnel_vm_start(handle_); }

void VirtualMachine::force_stop() { tarnel_vm_force_stop(handle_); }

std::string_view VirtualMachine::read_metrics(std::span<char> buffer) {
  // The bridge returns how many bytes it wrote. The view points into the caller's buffer and lasts
  // only as long as that buffer.
  std::size_t length = tarnel_vm_read_metrics(handle_, buffer.data(), buffer.size());
  return {buffer.data(), length};
}

void VirtualMachine::destroy() {
  // handle_ is cleared before the bridge call, so calling destroy again does nothing.
  if (handle_ != nullptr) tarnel_vm_destroy(std::exchange(handle_, nullptr));
}

}  // namespace tarnel::vz
