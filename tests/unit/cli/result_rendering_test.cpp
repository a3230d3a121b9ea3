/*
 * Tests render_result and success_status directly on JSON values, with no process or socket: table
 * layout for the container, image and volume lists, plain output for single results, and how an
 * exec result becomes the exit status.
 */
#include "cli/result_rendering.hpp"

#include <gtest/gtest.h>

namespace tarnel::cli {
namespace {

using nlohmann::json;

// Each control character, tab, newline, carriage return and escape alike, becomes a space, hence
// the two spaces before "[31m"; a row that is not an object shows - in every column, and
// non-string scalars print as their JSON text.
TEST(ResultTable, PadsColumnsToTheWidestCellInScalarValues) {
  const auto rows = json::parse(R"([
    {"id": "c1", "name": "café", "image": "nginx", "state": "running", "ports": [{"host_port": 8080}]},
    {"ID": "c2", "Names": "tab\there\nline\r\u001b[31m", "Image": null, "Status": "Exited"},
    "not an object",
    {"id": 7, "state": true}
  ])");
  EXPECT_EQ(render_result("container.list", rows),
            "ID  NAME                 IMAGE  STATE    PORTS\n"
            "c1  café                 nginx  running  [{\"host_port\":8080}]\n"
            "c2  tab here line  [31m  -      Exited   -\n"
            "-   -                    -      -        -\n"
            "7   -                    -      true     -\n");
}

// The STATE column reads state first, then State, then Status: row one has all three and shows c,
// row two has the last two and shows e.
TEST(ResultTable, PrefersTheFirstMemberListedForAColumn) {
  const auto rows = json::parse(
      R"([{"State": "a", "Status": "b", "state": "c"}, {"Status": "d", "State": "e"}])");
  EXPECT_EQ(render_result("container.list", rows),
            "ID  NAME  IMAGE  STATE  PORTS\n"
            "-   -     -      c      -\n"
            "-   -     -      e      -\n");
}

TEST(ResultTable, ImageAndVolumeListsHaveTheirOwnColumns) {
  EXPECT_EQ(
      render_result("image.list",
                    json::parse(R"([{"reference": "alpine:3", "ID": "sha256:1", "size": 7}])")),
      "IMAGE     ID        SIZE (BYTES)\n"
      "alpine:3  sha256:1  7\n");
  // An empty list prints only the header.
  EXPECT_EQ(render_result("volume.list", json::array()), "NAME  MOUNTPOINT\n");
}

TEST(ResultTable, AnythingButAnArrayIsShownAsJson) {
  // A non-array result for a list method falls back to pretty JSON instead of a table.
  EXPECT_EQ(render_result("container.list", json{{"a", 1}}), "{\n  \"a\": 1\n}\n");
}

// Unlike a table cell, a standalone string keeps its tab. exec and a null logs result print
// nothing, and other results print as pretty JSON with sorted keys.
TEST(PlainResult, WaitShowsTheExitCodeAndStringsStandAlone) {
  EXPECT_EQ(render_result("container.wait", json{{"exit_code", 137}}), "137\n");
  EXPECT_EQ(render_result("container.wait", json{{"status", "gone"}}), "-\n");
  EXPECT_EQ(render_result("container.wait", json{{"exit_code", nullptr}}), "-\n");
  EXPECT_EQ(render_result("container.start", json("web\tone")), "web\tone\n");
  EXPECT_EQ(render_result("container.exec", json{{"exit_code", 0}}), "");
  EXPECT_EQ(render_result("container.logs", nullptr), "");
  EXPECT_EQ(render_result("volume.inspect", json{{"b", {1, 2}}, {"a", nullptr}}),
            "{\n  \"a\": null,\n  \"b\": [\n    1,\n    2\n  ]\n}\n");
}

// Exit codes 0 to 255 pass through and larger ones become 1; a negative, a float, a string, a
// missing member and a non-object result are errors; methods other than exec succeed with 0
// whatever the result holds.
TEST(ExitStatus, ExecPassesTheCommandStatusThrough) {
  EXPECT_EQ(success_status("container.exec", json{{"exit_code", 3}}).value(), 3);
  EXPECT_EQ(success_status("container.exec", json{{"exit_code", 255}}).value(), 255);
  EXPECT_EQ(success_status("container.exec", json{{"exit_code", 300}}).value(), 1);
  for (const auto& bad : {json{{"exit_code", -1}}, json{{"exit_code", 3.0}},
                          json{{"exit_code", "3"}}, json::object(), json(3)}) {
    const auto status = success_status("container.exec", bad);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().message(), "daemon returned an invalid exec exit code");
  }
  EXPECT_EQ(success_status("container.wait", json{{"exit_code", 3}}).value(), 0);
}

}  // namespace
}  // namespace tarnel::cli
