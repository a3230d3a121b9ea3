/*
 * Checks the method catalogue. Namespace entries end in a dot and cover names that have no entry
 * of their own. The tests also check that names are unique, that a name missing from the catalogue
 * is fatal, and which requests escape the daemon's time limit.
 */
#include "api/methods.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarnel::api {
namespace {

using nlohmann::json;

TEST(MethodCatalogue, ANamespaceEntryCoversOnlyNamesWithoutTheirOwn) {
  ASSERT_NE(find_method("network.create"), nullptr);
  EXPECT_EQ(find_method("network.create")->name, "network.");
  EXPECT_EQ(find_method("image.pull")->name, "image.pull");
  for (const char* name : {"network", "image.", "image.pul", "container", "nodot", ""}) {
    EXPECT_EQ(find_method(name), nullptr) << name;
  }
}

TEST(MethodCatalogue, EachNameHasOneEntry) {
  std::set<std::string_view> names;
  // insert returns false for a repeated name, so each duplicate fails one expectation.
  for (const auto& method : method_catalogue()) EXPECT_TRUE(names.insert(method.name).second);
}

TEST(MethodCatalogue, AnUnknownNameInTheProgramStopsIt) {
  // known_method ends the process with this message. EXPECT_DEATH runs it in a child process and
  // matches the text against its stderr.
  EXPECT_DEATH(known_method("container.teleport"),
               "method container.teleport is missing from the method catalogue");
}

// Calls that wait in the guest without end are not cut off by the daemon's limit; a follow of
// any other type than true leaves the limit on.
TEST(MethodCatalogue, OnlyWaitsAndFollowedLogsRunWithoutLimit) {
  // Only a boolean true follow on container.logs lifts the limit. container.wait is unlimited
  // whatever its params, and the same follow on any other method changes nothing.
  struct Case {
    std::string method;
    std::optional<json> params;
    bool unlimited;
  } cases[] = {
      {"container.wait", std::nullopt, true},
      {"container.wait", json{{"id", "c1"}}, true},
      {"container.logs", json{{"follow", true}}, true},
      {"container.logs", json{{"follow", false}}, false},
      {"container.logs", json{{"follow", "true"}}, false},
      {"container.logs", json{{"follow", 1}}, false},
      {"container.logs", json::array({true}), false},
      {"container.logs", std::nullopt, false},
      {"container.list", json{{"follow", true}}, false},
      {"image.pull", std::nullopt, false},
      {"unknown.method", json{{"follow", true}}, false},
  };
  for (const auto& c : cases) {
    const Request request{.method = c.method, .params = c.params};
    EXPECT_EQ(runs_without_limit(request), c.unlimited)
        << c.method << " " << (c.params ? c.params->dump() : "none");
  }
}

}  // namespace
}  // namespace tarnel::api
