#include "guest-agent/images/reference.hpp"

#include <regex>

namespace tarnel::agent::images {
namespace {

// Docker's reference grammar, in pieces. std::regex backtracks, so every piece has one way to
// match a text: a separator of "-*" would let a run of letters split anywhere, and a name that
// fails late (a capital at the end) would take exponential time.
const std::string component = "[a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*";
const std::string domain_part = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
const std::string domain = domain_part + "(?:\\." + domain_part + ")*(?::[0-9]+)?";
const std::string tag = "[\\w][\\w.-]{0,127}";

bool looks_like_domain(std::string_view first) {
  return first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
         first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
}

}  // namespace

bool is_digest(std::string_view text) {
  static const std::regex pattern("sha256:[a-f0-9]{64}");
  return std::regex_match(text.begin(), text.end(), pattern);
}

std::string Reference::locator() const { return domain + "/" + repository; }

std::string Reference::name() const {
  std::string result = locator();
  if (!tag.empty()) result += ":" + tag;
  if (!digest.empty()) result += "@" + digest;
  return result;
}

common::Result<Reference> parse_reference(std::string_view text) {
  static const std::regex whole("^(?:(" + domain + ")/)?(" + component + "(?:/" + component +
                                ")*)(?::(" + tag + "))?(?:@(sha256:[a-f0-9]{64}))?$");
  const auto invalid = [] { return common::fail("invalid image reference"); };
  if (text.empty() || text.size() > 1024) return invalid();

  // A first path part that cannot be a domain belongs to the repository ("library/x").
  std::string input(text);
  const auto slash = input.find('/');
  const bool has_domain = slash != std::string::npos && looks_like_domain(input.substr(0, slash));
  std::smatch match;
  const std::string subject = has_domain ? input : "docker.io/" + input;
  if (!std::regex_match(subject, match, whole) || !match[1].matched) return invalid();

  Reference reference;
  reference.domain = match[1].str();
  reference.repository = match[2].str();
  reference.tag = match[3].str();
  reference.digest = match[4].str();
  if (reference.domain == "index.docker.io") reference.domain = "docker.io";
  if (reference.domain == "docker.io" && reference.repository.find('/') == std::string::npos) {
    reference.repository = "library/" + reference.repository;
  }
  if (reference.locator().size() > 255) return invalid();
  if (reference.tag.empty() && reference.digest.empty()) reference.tag = "latest";
  return reference;
}

}  // namespace tarnel::agent::images
