// docs/docker-compatibility.md lists the Docker API routes the agent serves: this keeps the
// page and the agent's route table the same list.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "guest-agent/docker/docker_route.hpp"

namespace tarnel::agent::docker {
namespace {

// The first cell of each row of the page's route table: "| `GET /containers/json` | ...".
std::set<std::string> documented_routes() {
  std::ifstream page(TARNEL_SOURCE_DIR "/docs/docker-compatibility.md");
  EXPECT_TRUE(page.is_open());
  const std::regex row(R"(^\| `((GET|HEAD|POST|PUT|DELETE) /[^`]*)` \|)");
  std::set<std::string> routes;
  std::smatch match;
  for (std::string line; std::getline(page, line);) {
    if (std::regex_search(line, match, row)) routes.insert(match[1]);
  }
  return routes;
}

TEST(DockerCompatibilityPage, ListsExactlyTheRoutesTheAgentServes) {
  boost::asio::io_context io;
  common::AsyncMutex lock(io.get_executor());
  MethodTable methods(lock);
  DockerRoute adapter(methods, std::make_shared<DockerEvents>(), nullptr);
  const auto served = adapter.routes().served();
  std::set<std::string> expected(served.begin(), served.end());
  // Served beside the agent's image store, which this test runs without.
  expected.insert("POST /images/load");
  expected.insert("POST /build");
  expected.insert("POST /build/prune");
  EXPECT_EQ(documented_routes(), expected);
}

}  // namespace
}  // namespace tarnel::agent::docker
