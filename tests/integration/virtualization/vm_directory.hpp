#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarnel::test {

// The key the seed of make_vm_directory authorizes for `alpine`.
inline constexpr std::string_view sandbox_authorized_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIByZ1xPCJtcHkOL7cjqJ2gvp8xQ9QnZqS8cZJqvKqxdM test";

// A VM directory as `tarneld vm create` leaves it with the built-in blank disk: a sparse
// disk.raw of `disk_size` bytes holding only a GPT with one partition, and a seed.iso whose
// documents are JSON (user-data behind its #cloud-config line) with the user `alpine` and a
// doas rule. Throws when a file cannot be made.
void make_vm_directory(const std::filesystem::path& directory, std::uint64_t disk_size);

}  // namespace tarnel::test
