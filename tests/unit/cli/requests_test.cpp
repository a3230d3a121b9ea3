/*
 * Checks, command by command, the exact JSON line the client sends to a scripted daemon: the
 * protocol version, the method name and the params, with keys in sorted order and every default
 * filled in. Each case gets a reply the client accepts and must also exit with status 0, so a
 * request that goes out right but is then mishandled still fails. The exec cases sit apart because
 * exec's reply must carry an exit code.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/unit/cli/tarnel_program.hpp"

namespace tarnel::test {
namespace {

// One command line, given without the global --vm-root, and the request it must produce.
struct RequestCase {
  std::vector<std::string> args;
  std::string line;  // the request line the daemon must receive, newline not included
};

// A null result, which every command in the tables accepts with status 0.
const char* const result_reply = "{\"type\":\"result\",\"data\":null}\n";

// The params of a create given only an image: every list is present and empty, restart is "no",
// and stdin and tty are false.
const std::string default_create =
    R"("binds":[],"command":[],"env":[],"image":"alpine","ports":[],"restart":"no","stdin":false,"tty":false,"volumes":[])";

class RequestLines : public ScriptedDaemonTest {
 protected:
  // Runs each case in turn; on a mismatch it prints the arguments and the client's stderr next to
  // the difference.
  void expect_requests(const std::vector<RequestCase>& cases) {
    for (const auto& [args, line] : cases) {
      const auto sent = exchange(args, result_reply);
      EXPECT_EQ(sent.request, line) << ::testing::PrintToString(args) << "\n"
                                    << sent.run.stderr_text;
      EXPECT_EQ(sent.run.status, 0) << ::testing::PrintToString(args);
    }
  }
};

// The run case shows how options map: -p without a protocol gets tcp and its host address is not
// sent, a -v source starting with / becomes a bind with create_host_path, a named source stays a
// volume with :ro as read_only, env keeps the empty "B=", the restart policy goes as written, and
// every word after the image, --json too, belongs to the command.
TEST_F(RequestLines, ContainerCommandsSendTheirMethodAndSortedParams) {
  // Defaults seen below: list sends all true unless --running, stop sends a timeout of 10, kill
  // sends SIGKILL, remove sends force false and logs sends a tail of 200; the largest 32-bit
  // unsigned value, 4294967295, is taken as a tail. A -- lets the command start with a dash.
  expect_requests({
      {{"container", "create", "alpine"},
       R"({"version":1,"method":"container.create","params":{)" + default_create + "}}"},
      {{"container", "create", "-i", "-t", "alpine"},
       R"({"version":1,"method":"container.create","params":{"binds":[],"command":[],"env":[],"image":"alpine","ports":[],"restart":"no","stdin":true,"tty":true,"volumes":[]}})"},
      {{"container",    "run",
        "--name",       "web",
        "-e",           "A=1",
        "--env",        "B=",
        "-p",           "8080:80",
        "-p",           "127.0.0.1:9090:90/tcp",
        "-v",           "data:/var/lib/data:ro",
        "-v",           "/Users/me/src:/src",
        "--cpus",       "0.5",
        "--memory-mib", "512",
        "--restart",    "on-failure:+3",
        "nginx",        "ls",
        "-la",          "--json"},
       R"({"version":1,"method":"container.run","params":{"binds":[{"create_host_path":true,"read_only":false,"source":"/Users/me/src","target":"/src"}],"command":["ls","-la","--json"],"cpus":0.5,"env":["A=1","B="],"image":"nginx","memory_mib":512,"name":"web","ports":[{"container_port":80,"host_port":8080,"protocol":"tcp"},{"container_port":90,"host_port":9090,"protocol":"tcp"}],"restart":"on-failure:+3","stdin":false,"tty":false,"volumes":[{"read_only":true,"source":"data","target":"/var/lib/data"}]}})"},
      {{"container", "run", "alpine", "--", "-x"},
       R"({"version":1,"method":"container.run","params":{"binds":[],"command":["-x"],"env":[],"image":"alpine","ports":[],"restart":"no","stdin":false,"tty":false,"volumes":[]}})"},
      {{"container", "list"}, R"({"version":1,"method":"container.list","params":{"all":true}})"},
      {{"container", "ls", "-a"},
       R"({"version":1,"method":"container.list","params":{"all":true}})"},
      {{"container", "ps", "--running"},
       R"({"version":1,"method":"container.list","params":{"all":false}})"},
      {{"container", "inspect", "web"},
       R"({"version":1,"method":"container.inspect","params":{"id":"web"}})"},
      {{"container", "rename", "web", "api"},
       R"({"version":1,"method":"container.rename","params":{"id":"web","name":"api"}})"},
      {{"container", "start", "web"},
       R"({"version":1,"method":"container.start","params":{"id":"web"}})"},
      {{"container", "stop", "web"},
       R"({"version":1,"method":"container.stop","params":{"id":"web","timeout":10}})"},
      {{"container", "restart", "-t", "0", "web"},
       R"({"version":1,"method":"container.restart","params":{"id":"web","timeout":0}})"},
      {{"container", "kill", "web"},
       R"({"version":1,"method":"container.kill","params":{"id":"web","signal":"SIGKILL"}})"},
      {{"container", "kill", "-s", "SIGTERM", "web"},
       R"({"version":1,"method":"container.kill","params":{"id":"web","signal":"SIGTERM"}})"},
      {{"container", "pause", "web"},
       R"({"version":1,"method":"container.pause","params":{"id":"web"}})"},
      {{"container", "resume", "web"},
       R"({"version":1,"method":"container.resume","params":{"id":"web"}})"},
      {{"container", "remove", "web"},
       R"({"version":1,"method":"container.remove","params":{"force":false,"id":"web"}})"},
      {{"container", "rm", "-f", "web"},
       R"({"version":1,"method":"container.remove","params":{"force":true,"id":"web"}})"},
      {{"container", "logs", "web"},
       R"({"version":1,"method":"container.logs","params":{"follow":false,"id":"web","tail":200,"timestamps":false}})"},
      {{"container", "logs", "-f", "--tail", "4294967295", "-t", "web"},
       R"({"version":1,"method":"container.logs","params":{"follow":true,"id":"web","tail":4294967295,"timestamps":true}})"},
      {{"container", "wait", "web"},
       R"({"version":1,"method":"container.wait","params":{"id":"web"}})"},
      {{"container", "stats", "web"},
       R"({"version":1,"method":"container.stats","params":{"id":"web"}})"},
  });
}

TEST_F(RequestLines, ExecSendsOptionalMembersOnlyWhenGiven) {
  // exec's reply needs an exit code, so these run apart from the table above.
  const char* const exec_reply = "{\"type\":\"result\",\"data\":{\"exit_code\":0}}\n";
  // exec leaves out stdin, user and workdir unless they are given, while command and env are
  // always sent; the -e after cat is the command's own argument, not an env entry.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"container", "exec", "web", "sh", "-c", "exit 3"},
       R"({"version":1,"method":"container.exec","params":{"command":["sh","-c","exit 3"],"env":[],"id":"web"}})"},
      {{"container", "exec", "-e", "A=1", "-w", "/srv", "-u", "1000", "--stdin", "data\n", "web",
        "cat", "-n", "-e", "X=y"},
       R"({"version":1,"method":"container.exec","params":{"command":["cat","-n","-e","X=y"],"env":["A=1"],"id":"web","stdin":"data\n","user":"1000","workdir":"/srv"}})"},
  };
  for (const auto& [args, line] : cases) {
    // Each case runs against its own exchange, and status 0 shows the exit code of 0 was passed
    // through.
    const auto sent = exchange(args, exec_reply);
    EXPECT_EQ(sent.request, line) << sent.run.stderr_text;
    EXPECT_EQ(sent.run.status, 0);
  }
}

TEST_F(RequestLines, OtherGroupsSendTheirMethodAndParams) {
  // share configure sends its roots as written, relative ones too, whereas share add turns a
  // relative path absolute with "./" and the trailing slash removed, and share rm drops the
  // trailing slash. Some methods differ from the command: system info is runtime.info and
  // builder-log is system.builder_log.
  expect_requests({
      {{"share", "list"}, R"({"version":1,"method":"share.list","params":{}})"},
      {{"share", "configure", "/Users/me", "/tmp", "rel/dir"},
       R"({"version":1,"method":"share.configure","params":{"roots":["/Users/me","/tmp","rel/dir"]}})"},
      {{"share", "add", "/Users/me/src"},
       R"({"version":1,"method":"share.add","params":{"root":"/Users/me/src"}})"},
      // The daemon does not share the client's working directory: paths go as absolute ones.
      {{"share", "add", "rel/./dir/"},
       R"({"version":1,"method":"share.add","params":{"root":")" +
           (std::filesystem::current_path() / "rel/dir").string() + R"("}})"},
      {{"share", "rm", "/Users/me/src/"},
       R"({"version":1,"method":"share.remove","params":{"root":"/Users/me/src"}})"},
      {{"image", "pull", "alpine:3"},
       R"({"version":1,"method":"image.pull","params":{"image":"alpine:3"}})"},
      {{"image", "ls"}, R"({"version":1,"method":"image.list","params":{}})"},
      {{"image", "inspect", "alpine"},
       R"({"version":1,"method":"image.inspect","params":{"image":"alpine"}})"},
      {{"image", "rm", "-f", "alpine"},
       R"({"version":1,"method":"image.remove","params":{"force":true,"image":"alpine"}})"},
      {{"volume", "create", "data"},
       R"({"version":1,"method":"volume.create","params":{"name":"data"}})"},
      {{"volume", "ls"}, R"({"version":1,"method":"volume.list","params":{}})"},
      {{"volume", "inspect", "data"},
       R"({"version":1,"method":"volume.inspect","params":{"name":"data"}})"},
      {{"volume", "remove", "data"},
       R"({"version":1,"method":"volume.remove","params":{"name":"data"}})"},
      {{"system", "info"}, R"({"version":1,"method":"runtime.info","params":{}})"},
      {{"system", "builder-log"}, R"({"version":1,"method":"system.builder_log","params":{}})"},
      {{"system", "prune", "--force"}, R"({"version":1,"method":"system.prune","params":{}})"},
  });
}

TEST_F(RequestLines, GlobalOptionsMayFollowTheCommand) {
  // A --json after the command still sets JSON output: it never reaches the params, and the empty
  // result prints as "[]".
  const auto sent = exchange({"volume", "ls", "--json"}, "{\"type\":\"result\",\"data\":[]}\n");
  EXPECT_EQ(sent.request, R"({"version":1,"method":"volume.list","params":{}})");
  EXPECT_EQ(sent.run.stdout_text, "[]\n");
}

}  // namespace
}  // namespace tarnel::test
