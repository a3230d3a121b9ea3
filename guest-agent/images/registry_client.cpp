/*
 * Talks to an image registry over HTTP with libcurl through one curl handle kept in State.
 * manifest, blob and small_blob each build a sink for the response body and call fetch. fetch
 * calls get, and on a 401 with a challenge it gets an anonymous bearer token through authenticate
 * and repeats the request once. Bodies stream chunk by chunk into the sink, with sizes and digests
 * checked on the way, while non-2xx bodies are kept for error text. curl's progress callback polls
 * the stop token, so a stop aborts a transfer in flight.
 */
#include "guest-agent/images/registry_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <map>
#include <optional>

#include "common/json_members.hpp"
#include "common/sha256.hpp"
#include "guest-agent/images/media_types.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::images {
namespace {

using common::fail;
using common::Result;

// 4 MiB cap on manifests and on blobs read whole into memory.
constexpr std::int64_t manifest_limit = 4 * 1024 * 1024;
// Caps how much of a non-2xx body is kept for the error message.
constexpr std::size_t error_body_limit = 64 * 1024;

using Sink = std::function<Result<void>(std::string_view)>;

// References name Docker Hub as docker.io, but its registry API is served from a different host.
std::string registry_host(const Reference& reference) {
  return reference.domain == "docker.io" ? "registry-1.docker.io" : reference.domain;
}

// Strips a port and IPv6 brackets: "[::1]:5000" -> "::1", "localhost:5000" -> "localhost".
std::string bare_host(std::string_view host) {
  if (host.starts_with('[')) return std::string(host.substr(1, host.find(']') - 1));
  return std::string(host.substr(0, host.find(':')));
}

// The pieces of a `WWW-Authenticate: Bearer realm="...",service="...",scope="..."` challenge:
// each name="value" pair. Read by hand, since a header may be long and std::regex recurses once
// per character of a value.
std::optional<std::map<std::string, std::string>> bearer_challenge(const std::string& header) {
  // The prefix is compared case-insensitively; a header that is shorter or uses another scheme
  // gives no challenge.
  constexpr std::size_t start = 7;  // after "Bearer "
  if (header.size() < start || strncasecmp(header.c_str(), "Bearer ", start) != 0) {
    return std::nullopt;
  }
  std::map<std::string, std::string> parameters;
  for (std::size_t at = start;;) {
    const auto equals = header.find("=\"", at);
    if (equals == std::string::npos) break;
    const auto close = header.find('"', equals + 2);
    if (close == std::string::npos) break;
    auto name = equals;
    while (name > at && std::isalpha(static_cast<unsigned char>(header[name - 1]))) --name;
    if (name < equals) {
      parameters[header.substr(name, equals - name)] =
          header.substr(equals + 2, close - equals - 2);
    }
    at = close + 1;
  }
  // Without a realm there is nowhere to ask for a token.
  if (!parameters.contains("realm")) return std::nullopt;
  return parameters;
}

// The first message of a registry's JSON error body, when it has one.
std::string registry_message(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  // Only the first entry of the errors array is used; anything else gives empty text, and the
  // caller then leaves out the detail.
  if (!parsed.is_object() || !parsed["errors"].is_array() || parsed["errors"].empty()) return {};
  return common::text_member(parsed["errors"][0], "message");
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const auto bare = bare_host(host);
  if (bare == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // For IPv6, only ::1 is loopback.
  return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct RegistryClient::State {
  Reference reference;
  std::stop_token stop;
  std::string host;
  std::string protocols;  // what curl may speak, also after redirects
  std::string base;       // <scheme>://<host>/v2/<repository>
  std::string token;
  // One handle per client, reused for every request; curl_easy_reset clears options between
  // requests but keeps the handle's open connections.
  CURL* curl = curl_easy_init();

  ~State() { curl_easy_cleanup(curl); }

  // Per-request results, filled in by the callbacks and returned by get.
  struct Exchange {
    const Sink* sink = nullptr;
    long status = 0;
    std::string content_type;
    std::string challenge;
    std::string error_body;
    std::optional<common::Error> sink_error;
    CURL* curl = nullptr;
  };

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    // Every response in a chain of redirects starts over.
    if (line.starts_with("HTTP/")) exchange.content_type.clear(), exchange.challenge.clear();
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string value(line.substr(colon + 1));
      // Trims leading blanks and trailing blanks and line ends so the stored values compare
      // exactly.
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t\r\n") + 1);
      if (strcasecmp(name.c_str(), "Content-Type") == 0) exchange.content_type = value;
      if (strcasecmp(name.c_str(), "WWW-Authenticate") == 0) exchange.challenge = value;
    }
    // Returning the full length tells curl the header line was accepted.
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view chunk(data, size * count);
    // The status is read once, on the first body chunk, when the headers have already arrived.
    if (exchange.status == 0)
      curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &exchange.status);
    if (exchange.status < 200 || exchange.status >= 300) {
      // A chunk is appended while the kept text is under the limit, so it can end at most one
      // chunk past it.
      if (exchange.error_body.size() < error_body_limit) exchange.error_body.append(chunk);
      return chunk.size();
    }
    // A sink failure is saved so get reports it instead of curl's generic write error.
    if (auto taken = (*exchange.sink)(chunk); !taken) {
      exchange.sink_error = taken.error();
      return 0;  // makes curl stop with a write error
    }
    return chunk.size();
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes curl abort the transfer; get then reports the cancellation.
    return static_cast<State*>(user)->stop.stop_requested() ? 1 : 0;
  }

  // One GET; the body of a 2xx answer goes to `sink`, anything else is kept for the error.
  Result<Exchange> get(const std::string& url, const std::string& accept, bool with_token,
                       const Sink& sink) {
    Exchange exchange;
    exchange.sink = &sink;
    exchange.curl = curl;
    // Clears every option left from the previous request, so each one is set afresh below.
    curl_easy_reset(curl);
    curl_slist* headers = nullptr;
    if (!accept.empty()) headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
    if (with_token && !token.empty()) {
      headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The first URL and every redirect are limited to the client's protocols, so an HTTPS registry
    // cannot redirect to plain HTTP.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that stalls for a minute is given up.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // Lets curl hand the write callback up to 512 KiB at a time.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "tarnel-agent");
    // Stops curl from using signals, which is needed when several threads run transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &State::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    // Progress callbacks are off by default; turning them on lets on_progress poll the stop token.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &State::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    const auto code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    // Cancellation is checked first, then a sink error, then curl's own code, so the most specific
    // cause is reported.
    if (stop.stop_requested()) return fail("pull cancelled");
    if (exchange.sink_error) return std::unexpected(*exchange.sink_error);
    if (code != CURLE_OK) return fail("registry " + host + ": " + curl_easy_strerror(code));
    // Read again here because an answer with no body, such as an empty 401, never reached on_body.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
    return exchange;
  }

  // Fetches an anonymous token as the registry's challenge describes.
  Result<void> authenticate(const std::string& challenge) {
    auto parameters = bearer_challenge(challenge);
    // Only Bearer challenges that carry a realm are handled; any other scheme fails.
    if (!parameters) return fail("registry " + host + " asks for authentication we cannot give");
    std::string url = (*parameters)["realm"];
    std::string query;
    const auto add = [&](const std::string& name, const std::string& value) {
      // Each value is URL-escaped before it goes into the query.
      char* escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
      query += (query.empty() ? "" : "&") + name + "=" + escaped;
      curl_free(escaped);
    };
    if (parameters->contains("service")) add("service", (*parameters)["service"]);
    // Without a scope in the challenge, pull access to this repository is requested, for example
    // repository:library/busybox:pull.
    add("scope", parameters->contains("scope") ? (*parameters)["scope"]
                                               : "repository:" + reference.repository + ":pull");
    // The realm may already carry a query, in which case the parameters are joined with &.
    url += (url.find('?') == std::string::npos ? "?" : "&") + query;
    std::string body;
    const Sink collect = [&body](std::string_view chunk) -> Result<void> {
      // Token answers are capped at 1 MiB.
      if (body.size() + chunk.size() > 1024 * 1024) return fail("token answer too large");
      body.append(chunk);
      return {};
    };
    // The token request itself is sent without the Authorization header.
    auto exchange = get(url, "application/json", false, collect);
    if (!exchange) return std::unexpected(exchange.error());
    if (exchange->status != 200) {
      return fail("registry " + host + " refused a token (HTTP " +
                  std::to_string(exchange->status) + ")");
    }
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    // Reads token when present, otherwise access_token.
    const auto field = parsed.is_object() && parsed.contains("token") ? "token" : "access_token";
    if (!parsed.is_object() || !parsed.contains(field) || !parsed[field].is_string()) {
      return fail("registry " + host + " sent no token");
    }
    // The token is kept and sent with every later request of this client.
    token = parsed[field].get<std::string>();
    return {};
  }

  // A GET that authenticates once when challenged. `what` names the object in errors.
  Result<Exchange> fetch(const std::string& path, const std::string& accept, const Sink& sink,
                         const std::string& what) {
    auto exchange = get(base + path, accept, true, sink);
    // Only one retry is made: a second 401 falls through to the HTTP error below. A 401 body went
    // to error_body, not the sink, so the retry does not feed the sink twice.
    if (exchange && exchange->status == 401 && !exchange->challenge.empty()) {
      if (auto authenticated = authenticate(exchange->challenge); !authenticated) {
        return std::unexpected(authenticated.error());
      }
      exchange = get(base + path, accept, true, sink);
    }
    if (!exchange) return exchange;
    // 404 gets its own message naming the object.
    if (exchange->status == 404) return fail(what + " not found");
    if (exchange->status < 200 || exchange->status >= 300) {
      const auto detail = registry_message(exchange->error_body);
      return fail("registry " + host + " answered HTTP " + std::to_string(exchange->status) +
                  " for " + what + (detail.empty() ? "" : ": " + detail));
    }
    return exchange;
  }
};

RegistryClient::RegistryClient(const Reference& reference, std::stop_token stop)
    : state_(std::make_unique<State>()) {
  state_->reference = reference;
  state_->stop = std::move(stop);
  state_->host = registry_host(reference);
  // Plain HTTP is allowed only for loopback hosts; every other registry is reached over HTTPS,
  // redirects included.
  const bool plain = is_loopback_host(state_->host);
  state_->protocols = plain ? "http,https" : "https";
  state_->base = (plain ? "http://" : "https://") + state_->host + "/v2/" + reference.repository;
}

// Defaulted here, where State is a complete type, as the unique_ptr member requires.
RegistryClient::RegistryClient(RegistryClient&&) noexcept = default;
RegistryClient::~RegistryClient() = default;

// Fetches by tag or digest and accepts index and manifest types in both OCI and Docker form.
Result<FetchedManifest> RegistryClient::manifest(std::string_view object) {
  FetchedManifest fetched;
  const Sink collect = [&fetched](std::string_view chunk) -> Result<void> {
    // A body above 4 MiB fails mid-transfer.
    if (static_cast<std::int64_t>(fetched.body.size() + chunk.size()) > manifest_limit) {
      return fail("manifest too large");
    }
    fetched.body.append(chunk);
    return {};
  };
  const std::string accept = std::string(media_types::oci_index) + ", " +
                             media_types::docker_manifest_list + ", " + media_types::oci_manifest +
                             ", " + media_types::docker_manifest;
  auto exchange = state_->fetch("/manifests/" + std::string(object), accept, collect,
                                "image " + state_->reference.name());
  if (!exchange) return std::unexpected(exchange.error());
  fetched.digest = common::Sha256::of(fetched.body);
  // Only a request by digest can be checked; for a tag, the computed digest is simply returned.
  if (is_digest(object) && fetched.digest != object) {
    return fail("manifest " + std::string(object) + " does not match its digest");
  }
  // The body says what it is when the registry's header is vague.
  auto parsed = nlohmann::json::parse(fetched.body, nullptr, false);
  fetched.media_type = common::text_member(parsed, "mediaType");
  if (fetched.media_type.empty()) {
    // Drops header parameters, so "application/json; charset=utf-8" becomes "application/json".
    fetched.media_type = exchange->content_type.substr(0, exchange->content_type.find(';'));
  }
  return fetched;
}

Result<void> RegistryClient::blob(std::string_view digest, std::int64_t size, const Sink& sink) {
  common::Sha256 hash;
  std::int64_t received = 0;
  const Sink checked = [&](std::string_view chunk) -> Result<void> {
    // Counting before hashing stops an oversized blob at the chunk that passes its size, before
    // the sink sees that chunk.
    received += static_cast<std::int64_t>(chunk.size());
    if (received > size)
      return fail("blob " + std::string(digest) + " is larger than its descriptor says");
    hash.update(chunk);
    return sink(chunk);
  };
  auto exchange =
      state_->fetch("/blobs/" + std::string(digest), "", checked, "blob " + std::string(digest));
  if (!exchange) return std::unexpected(exchange.error());
  // After the transfer, the byte count must equal the descriptor's size exactly and the content
  // hash must equal its digest, so a short body fails here.
  if (received != size || hash.digest() != digest) {
    return fail("blob " + std::string(digest) + " does not match its digest");
  }
  return {};
}

Result<std::string> RegistryClient::small_blob(std::string_view digest, std::int64_t size) {
  // Refused before any request when the descriptor already says it is over 4 MiB; blob's size
  // check keeps the actual body within that size.
  if (size > manifest_limit) return fail("blob " + std::string(digest) + " is too large");
  std::string body;
  auto fetched = blob(digest, size, [&body](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  });
  if (!fetched) return std::unexpected(fetched.error());
  return body;
}

}  // namespace tarnel::agent::images
