/*
 * Converts content descriptors between the agent's plain struct and containerd's generated
 * protobuf message, field by field, so the other wrappers can put descriptors into requests and
 * read them back from responses.
 */
#include "guest-agent/containerd/descriptor.hpp"

#include <github.com/containerd/containerd/api/types/descriptor.pb.h>

namespace tarnel::agent::containerd {

void to_proto(const Descriptor& descriptor, ::containerd::types::Descriptor& proto) {
  proto.set_media_type(descriptor.media_type);
  proto.set_digest(descriptor.digest);
  proto.set_size(descriptor.size);
  // Protobuf's map insert skips keys already present, so annotations already in `proto` keep their
  // values.
  proto.mutable_annotations()->insert(descriptor.annotations.begin(), descriptor.annotations.end());
}

Descriptor from_proto(const ::containerd::types::Descriptor& proto) {
  return Descriptor{proto.media_type(),
                    proto.digest(),
                    proto.size(),
                    {proto.annotations().begin(), proto.annotations().end()}};
}

}  // namespace tarnel::agent::containerd
