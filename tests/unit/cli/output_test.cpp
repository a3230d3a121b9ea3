/*
 * Runs the built client against a scripted daemon and checks the exact stdout, stderr and exit
 * status for each way a reply can be shown: tables, pretty JSON, passed-through streams, JSON
 * event lines, error events and broken or oversized replies. Most tests go through the fixture's
 * exchange, which pairs a command line with the reply lines the daemon sends and gives back the
 * finished run. The last few start the program themselves, under a shell that redirects its output
 * to /dev/full or under script so that stdin is a terminal.
 */
#include <gtest/gtest.h>

#include "api/rpc.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/unit/cli/tarnel_program.hpp"

namespace tarnel::test {
namespace {

using Output = ScriptedDaemonTest;

// Joins the pieces with a newline after each one, the form the daemon's reply lines take; an empty
// list gives an empty string.
std::string lines(std::initializer_list<std::string_view> each) {
  std::string joined;
  for (const auto line : each) (joined += line) += '\n';
  return joined;
}

// All three checks are EXPECTs, so a run that differs in output, error text and status reports
// every mismatch, not just the first.
void expect_run(const common::CompletedProcess& run, int status, const std::string& out,
                const std::string& err) {
  EXPECT_EQ(run.stdout_text, out);
  EXPECT_EQ(run.stderr_text, err);
  EXPECT_EQ(run.status, status);
}

TEST_F(Output, ListsAreTables) {
  // Tabs and newlines in a cell become spaces, the second row's capitalised members (ID, Names,
  // Image, Status) fill the same columns, an empty ports array prints as [] and a null one as -.
  const auto listed = exchange(
      {"container", "list"},
      lines(
          {R"j({"type":"result","data":[{"id":"c1","name":"we\tb\nx","image":"nginx","state":"running","ports":[]},{"ID":"c2","Names":"ünï","Image":"alpine","Status":"Exited (0)","Ports":null}]})j"}));
  // Widths count characters, not bytes: ünï is padded as three wide, so under NAME, which is six
  // wide for "we b x", it gets five spaces.
  expect_run(listed.run, 0,
             "ID  NAME    IMAGE   STATE       PORTS\n"
             "c1  we b x  nginx   running     []\n"
             "c2  ünï     alpine  Exited (0)  -\n",
             "");

  // An empty list still prints the header, each column as wide as its title plus the two-space
  // gap.
  const auto empty = exchange({"container", "ls"}, lines({R"({"type":"result","data":[]})"}));
  expect_run(empty.run, 0, "ID  NAME  IMAGE  STATE  PORTS\n", "");
}

TEST_F(Output, JsonFlagPrintsResultsAsPrettyJson) {
  // The stderr event's data goes to stderr as it is, with no newline added; the result is
  // pretty-printed with its keys sorted, so b comes before id.
  const auto listed = exchange({"--json", "container", "list"},
                               lines({R"({"type":"stderr","data":"note"})",
                                      R"({"type":"result","data":[{"id":"c1","b":[1]}]})"}));
  expect_run(listed.run, 0, "[\n  {\n    \"b\": [\n      1\n    ],\n    \"id\": \"c1\"\n  }\n]\n",
             "note");
}

TEST_F(Output, StreamingCommandsPassOutputThroughOrPrintEvents) {
  // The same four events feed both runs; the stderr event lists its keys in the other order, which
  // the client must accept.
  const auto reply = lines(
      {R"({"type":"stdout","data":"line 1\n"})", R"({"data":"warn\n","type":"stderr"})",
       R"({"type":"stdout","data":"line 2\u001b\n"})", R"({"type":"result","data":{"lines":2}})"});
  const auto plain = exchange({"container", "logs", "-f", "web"}, reply);
  // Without --json, stdout and stderr data pass through byte for byte, the escape character
  // included, and a logs result prints nothing.
  expect_run(plain.run, 0, "line 1\nline 2\x1b\n", "warn\n");

  // With --json every event, stderr ones too, is printed to stdout as one compact line with sorted
  // keys, and stderr stays empty.
  const auto events = exchange({"--json", "container", "logs", "-f", "web"}, reply);
  expect_run(
      events.run, 0,
      lines({R"({"data":"line 1\n","type":"stdout"})", R"({"data":"warn\n","type":"stderr"})",
             R"({"data":"line 2\u001b\n","type":"stdout"})",
             R"({"data":{"lines":2},"type":"result"})"}),
      "");
}

// An error event gives status 1 and a message of the form "tarnel: code: message" on stderr, after
// any output that came before it.
TEST_F(Output, ErrorEventsFailWithTheirCodeAndMessage) {
  const auto reply =
      lines({R"({"type":"stdout","data":"pulling\n"})",
             R"({"type":"error","code":"runtime_error","message":"no such image"})"});
  const auto plain = exchange({"image", "pull", "nope"}, reply);
  expect_run(plain.run, 1, "pulling\n", "tarnel: runtime_error: no such image\n");

  // A --json placed after the arguments still counts; the error event is printed as a JSON line on
  // stdout and the message still goes to stderr.
  const auto events = exchange({"image", "pull", "nope", "--json"}, reply);
  expect_run(events.run, 1,
             lines({R"({"data":"pulling\n","type":"stdout"})",
                    R"({"code":"runtime_error","message":"no such image","type":"error"})"}),
             "tarnel: runtime_error: no such image\n");
}

TEST_F(Output, PlainResultsStringsAndJson) {
  // A wait result shows its exit_code, or - when it has none; a string result prints on its own
  // line; other results print as pretty JSON.
  expect_run(exchange({"container", "wait", "web"},
                      lines({R"({"type":"result","data":{"exit_code":137}})"}))
                 .run,
             0, "137\n", "");
  expect_run(exchange({"container", "wait", "web"}, lines({R"({"type":"result","data":{}})"})).run,
             0, "-\n", "");
  expect_run(
      exchange({"container", "start", "web"}, lines({R"({"type":"result","data":"web"})"})).run, 0,
      "web\n", "");
  expect_run(
      exchange({"system", "info"}, lines({R"({"type":"result","data":{"ready":true}})"})).run, 0,
      "{\n  \"ready\": true\n}\n", "");
}

TEST_F(Output, ExecExitsWithTheCommandsStatus) {
  // The reply's exit_code, not the command line's "exit 3", sets the status: 0 to 255 pass through
  // and 300, out of range, becomes 1.
  const std::pair<std::string, int> statuses[] = {{"0", 0}, {"3", 3}, {"255", 255}, {"300", 1}};
  for (const auto& [exit_code, status] : statuses) {
    const auto run =
        exchange({"container", "exec", "web", "sh", "-c", "exit 3"},
                 lines({R"({"type":"stdout","data":"out"})",
                        R"({"type":"result","data":{"exit_code":)" + exit_code + "}}"}))
            .run;
    expect_run(run, status, "out", "");
  }
  // A negative exit code is refused as invalid, with status 1 and nothing on stdout.
  const auto invalid = exchange({"container", "exec", "web", "true"},
                                lines({R"({"type":"result","data":{"exit_code":-1}})"}));
  expect_run(invalid.run, 1, "", "tarnel: daemon returned an invalid exec exit code\n");
}

TEST_F(Output, BrokenReplyStreamsFail) {
  const std::string early = "tarnel: Daemon stream ended before completion: incomplete response\n";
  // An empty reply, a stream with no result, and a result line without its final newline all end
  // as incomplete; output already received, here "a", is still printed first.
  expect_run(exchange({"container", "list"}, "").run, 1, "", early);
  expect_run(exchange({"container", "logs", "web"}, lines({R"({"type":"stdout","data":"a"})"})).run,
             1, "a", early);
  expect_run(exchange({"container", "list"}, R"({"type":"result","data":[])").run, 1, "", early);

  // Two JSON values on one line. The expected message is taken from api::decode_event itself, so
  // the client must report the decoder's own error text.
  const std::string trailing = R"({"type":"result","data":1} {"type":"result","data":2})";
  const auto decoded = api::decode_event(trailing);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().message().starts_with("trailing characters"));
  expect_run(exchange({"container", "list"}, trailing + "\n").run, 1, "",
             "tarnel: Invalid daemon response: " + decoded.error().message() + "\n");

  const std::string oversized =
      R"({"type":"stdout","data":")" + std::string(1'048'576, 'x') + "\"}\n";
  expect_run(exchange({"container", "list"}, oversized).run, 1, "",
             "tarnel: Daemon stream ended before completion: frame exceeds limit\n");
}

TEST_F(Output, FailedWritesAndOversizedRequestsAreReported) {
  ScriptedServer daemon(socket_path(), lines({R"({"type":"stdout","data":"x"})",
                                              R"({"type":"result","data":null})"}));
  const auto full =
      run_command({"/bin/sh", "-c", "exec \"$0\" --vm-root \"$1\" container logs web >/dev/full",
                   TARNEL_PATH, root_.path().string()});
  ASSERT_TRUE(full) << full.error().message();
  expect_run(*full, 1, "", "tarnel: No space left on device (os error 28)\n");

  // Refused before any connection is made.
  const auto huge = run_tarnel(
      with_root({"share", "configure", std::string(70'000, 'a'), std::string(70'000, 'b')}));
  // Two 70,000-byte roots make a request of more than 140,000 bytes, above 128 KiB (131,072
  // bytes).
  expect_run(huge, 1, "", "tarnel: Request exceeds 128 KiB\n");
  // Only the /dev/full run reached the daemon; the oversized request added none.
  EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST_F(Output, WithoutADaemonTheClientSaysHowToStartIt) {
  // No daemon is started here, so the socket under the root does not exist and connecting fails
  // with ENOENT (os error 2).
  const auto run = run_tarnel(with_root({"container", "list"}));
  expect_run(run, 1, "",
             "tarnel: Cannot connect to tarneld at " + (root_ / "tarneld.sock").string() +
                 ": No such file or directory (os error 2). Open Tarnel or start tarneld.\n");
}

TEST_F(Output, PruneWithoutForceNeedsATerminal) {
  // exchange gives the client a stdin that is not a terminal, so prune without --force fails and
  // no request is sent.
  const auto sent = exchange({"system", "prune"}, "");
  EXPECT_FALSE(sent.request);
  expect_run(sent.run, 1, "",
             "tarnel: system prune requires --force when stdin is not a terminal\n");
}

// `script` gives tarnel a terminal as its standard input and passes our input on to it.
TEST_F(Output, PruneAsksOnATerminal) {
  const std::string prompt =
      "Delete stopped containers and unused images? Named volumes will be preserved. [y/N] ";
  const std::string command =
      std::string(TARNEL_PATH) + " --vm-root " + root_.path().string() + " system prune";
  // Answers are trimmed and case-insensitive: " Yes " and "y" proceed, while "n", an empty line
  // and "yess" cancel.
  const std::pair<std::string, bool> answers[] = {
      {" Yes \n", true}, {"y\n", true}, {"n\n", false}, {"\n", false}, {"yess\n", false}};
  for (const auto& [answer, proceeds] : answers) {
    // A fresh daemon each round, so each round's requests are counted on their own.
    ScriptedServer daemon(socket_path(), "{\"type\":\"result\",\"data\":{\"deleted\":[]}}\n");
    // script -qec runs the command quietly under a pseudo-terminal, writes its log to /dev/null
    // and passes answer on as typed input; the terminal's output, prompt included, comes back as
    // stdout.
    const auto run = run_command({"/usr/bin/script", "-qec", command, "/dev/null"},
                                 std::chrono::seconds(30), answer);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_NE(run->stdout_text.find(prompt), std::string::npos) << run->stdout_text;
    if (proceeds) {
      // A confirmed prune sends system.prune with empty params.
      EXPECT_EQ(daemon.requests(),
                std::vector<std::string>{R"({"version":1,"method":"system.prune","params":{}})"});
      EXPECT_EQ(run->status, 0) << run->stdout_text;
    } else {
      EXPECT_TRUE(daemon.requests().empty());
      // The cancel message is written to the terminal, so it shows in script's stdout rather than
      // its stderr.
      EXPECT_NE(run->stdout_text.find("tarnel: Prune cancelled"), std::string::npos);
      EXPECT_EQ(run->status, 1);
    }
  }
}

}  // namespace
}  // namespace tarnel::test
