#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest-agent/containerd/client.hpp"

namespace tarnel::agent::containerd::content {

using Labels = std::map<std::string, std::string>;

struct Info {
  std::string digest;
  std::int64_t size = 0;
  Labels labels;
};

// Empty when the store does not hold the blob.
Result<std::optional<Info>> info(const Client& client, std::string_view digest);
// Sets (or, with an empty value, clears) the given labels and leaves the others alone.
Result<void> update_labels(const Client& client, std::string_view digest, const Labels& labels);
Result<void> remove(const Client& client, std::string_view digest);

// Streams a blob to `sink` in chunks as containerd sends them.
Result<void> read(const Client& client, std::string_view digest,
                  const std::function<Result<void>(std::string_view)>& sink);
// A whole blob in memory, for the small JSON documents (manifests, indexes, configurations);
// larger blobs are refused.
Result<std::string> read_small(const Client& client, std::string_view digest,
                               std::int64_t limit = 16 * 1024 * 1024);

// A write reference of its own for one writer of `what`: containerd lets one writer at a time
// hold a reference, and concurrent pulls of the same layer must not trip over each other.
std::string ingest_ref(std::string_view what);

// The write references of the ingests in progress (or left by a writer that died).
Result<std::vector<std::string>> ingest_refs(const Client& client);
// Drops an ingest and its partial data; one that is already gone counts as dropped.
Result<void> abort_ingest(const Client& client, const std::string& ref);

// One blob being written into the content store. Data goes out in the order written; the blob
// appears in the store only at commit, and a writer dropped before its commit is aborted.
class Writer {
 public:
  // Empty when the store already holds `expected`. `total` may be 0 when unknown; `expected` may
  // be empty when the digest is only known at the end.
  static Result<std::optional<Writer>> open(const Client& client, std::string ref,
                                            std::int64_t total, std::string expected);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  Result<void> write(std::string_view data);
  std::int64_t offset() const;
  // True when containerd holds the blob already (under another namespace): no data needs to be
  // written, only the commit that makes it this namespace's too.
  bool complete() const;
  // Seals the blob; containerd checks size and digest. Returns the digest. A blob that another
  // writer committed meanwhile counts as written.
  Result<std::string> commit(std::int64_t total, std::string expected, const Labels& labels = {});

 private:
  struct Stream;
  explicit Writer(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;
};

// Writes a blob held in memory (manifests, configurations) under the given labels.
Result<void> write_blob(const Client& client, std::string_view data, const std::string& digest,
                        const Labels& labels = {});

}  // namespace tarnel::agent::containerd::content
