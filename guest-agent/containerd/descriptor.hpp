#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace containerd::types {
class Descriptor;
}

namespace tarnel::agent::containerd {

// A content descriptor: what a blob is, its digest and its size.
struct Descriptor {
  std::string media_type;
  std::string digest;
  std::int64_t size = 0;
  std::map<std::string, std::string> annotations;
};

void to_proto(const Descriptor& descriptor, ::containerd::types::Descriptor& proto);
Descriptor from_proto(const ::containerd::types::Descriptor& proto);

}  // namespace tarnel::agent::containerd
