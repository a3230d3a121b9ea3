/*
 * Reads stored images from containerd's content store and finds image records by name or id, with
 * an RFC 3339 time parser alongside. load_image follows a record's target through an index, if
 * there is one, to this platform's manifest and then to the configuration, adding up sizes on the
 * way. find_image tries the text as a reference first and falls back to matching digest prefixes.
 */
#include "guest-agent/images/stored_image.hpp"

#include <algorithm>
#include <ctime>
#include <regex>

#include "guest-agent/containerd/content.hpp"
#include "guest-agent/images/media_types.hpp"
#include "guest-agent/images/reference.hpp"

namespace tarnel::agent::images {
namespace content = containerd::content;

common::Result<StoredImage> load_image(const containerd::Client& client,
                                       const containerd::images::Image& record) {
  StoredImage image;
  image.record = record;
  Descriptor manifest_descriptor = record.target;
  image.size = 0;
  // For an index, its body is read and the entry for own_platform is chosen; the index's own size
  // also counts toward the total.
  if (media_types::is_index(record.target.media_type)) {
    auto index = content::read_small(client, record.target.digest);
    if (!index) return std::unexpected(index.error());
    auto chosen = select_platform(*index, own_platform());
    if (!chosen) return std::unexpected(chosen.error());
    manifest_descriptor = *chosen;
    image.size += record.target.size;
  }
  auto manifest_body = content::read_small(client, manifest_descriptor.digest);
  if (!manifest_body) return std::unexpected(manifest_body.error());
  auto manifest = parse_manifest(*manifest_body);
  if (!manifest) return std::unexpected(manifest.error());
  auto config_body = content::read_small(client, manifest->config.digest);
  if (!config_body) return std::unexpected(config_body.error());
  auto config = parse_config(*config_body);
  if (!config) return std::unexpected(config.error());
  // For example, index 500 + manifest 1,000 + configuration 2,000 + layers of 10,000 and 20,000
  // bytes gives 33,500.
  image.size += manifest_descriptor.size + manifest->config.size;
  for (const auto& layer : manifest->layers) image.size += layer.size;
  image.manifest_descriptor = std::move(manifest_descriptor);
  image.manifest = std::move(*manifest);
  image.config = std::move(*config);
  return image;
}

common::Result<std::optional<containerd::images::Image>> find_image(
    const containerd::Client& client, std::string_view text) {
  if (auto reference = parse_reference(text)) {
    auto named = containerd::images::get(client, reference->name());
    // Returns at once on an error or a match; only a clean miss, or text that is no reference,
    // goes on to the id lookup.
    if (!named || *named) return named;
  }
  static const std::regex id_pattern("(sha256:)?[a-f0-9]{12,64}");
  if (!std::regex_match(text.begin(), text.end(), id_pattern)) {
    return std::optional<containerd::images::Image>();
  }
  const auto hex = text.starts_with("sha256:") ? text.substr(7) : text;
  auto all = containerd::images::list(client);
  if (!all) return std::unexpected(all.error());
  for (auto& image : *all) {
    // compare(7, ...) skips "sha256:" in the stored digest, so the hex text must match its start;
    // the first image in list order that matches is returned.
    if (image.target.digest.compare(7, hex.size(), hex) == 0) return std::move(image);
  }
  return std::optional<containerd::images::Image>();
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  // The fraction of a second does not count and may have any number of digits. It is dropped by
  // hand: std::regex recurses once per repetition, and a long run would overflow the stack.
  constexpr std::size_t fraction_at = 19;  // after "YYYY-MM-DDTHH:MM:SS"
  std::string whole(text);
  if (whole.size() > fraction_at && whole[fraction_at] == '.') {
    // find_first_not_of gives npos when the digits run to the end, and min clamps it. For
    // "2024-01-02T03:04:05.123Z" the dot is at 19, end is 23, and four characters are erased,
    // leaving "…05Z". A dot with no digits after it is rejected.
    const auto end = std::min(whole.find_first_not_of("0123456789", fraction_at + 1), whole.size());
    if (end == fraction_at + 1) return std::nullopt;
    whole.erase(fraction_at, end - fraction_at);
  }
  static const std::regex pattern(
      R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  std::smatch match;
  if (!std::regex_match(whole, match, pattern)) return std::nullopt;
  std::tm time{};
  time.tm_year = std::stoi(match[1]) - 1900;
  time.tm_mon = std::stoi(match[2]) - 1;
  time.tm_mday = std::stoi(match[3]);
  time.tm_hour = std::stoi(match[4]);
  time.tm_min = std::stoi(match[5]);
  time.tm_sec = std::stoi(match[6]);
  // timegm reads the fields as UTC. The offset is then undone: "+02:00" is 7200 seconds ahead of
  // UTC, so 7200 is subtracted, while a "-" offset is added.
  std::int64_t seconds = ::timegm(&time);
  if (!match[7].matched) {
    const std::int64_t offset = std::stoi(match[9]) * 3600 + std::stoi(match[10]) * 60;
    seconds += match[8] == "+" ? -offset : offset;
  }
  return seconds;
}

}  // namespace tarnel::agent::images
