#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::agent::images {

// An image reference in the form registries and Docker clients use, normalised the way Docker
// does it: "busybox" is "docker.io/library/busybox:latest".
struct Reference {
  std::string domain;      // "docker.io", "127.0.0.1:5000"
  std::string repository;  // path within the registry: "library/busybox"
  std::string tag;         // empty when only a digest is given
  std::string digest;      // "sha256:<hex>", or empty

  // The normalised full name: domain/repository, then ":tag" and/or "@digest".
  std::string name() const;
  // domain/repository, without tag or digest.
  std::string locator() const;
  // What to ask the registry for: the digest when there is one, else the tag.
  std::string object() const { return digest.empty() ? tag : digest; }
};

// Fails with "invalid image reference" for anything Docker would not accept.
common::Result<Reference> parse_reference(std::string_view text);

// True for a "sha256:<64 hex digits>" digest.
bool is_digest(std::string_view text);

}  // namespace tarnel::agent::images
