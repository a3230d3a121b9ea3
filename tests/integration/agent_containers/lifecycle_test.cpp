#include <gmock/gmock.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/durable_file.hpp"
#include "tests/integration/agent/agent_client.hpp"
#include "tests/integration/agent_containers/container_suite.hpp"
#include "tests/support/http_exchange.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using ContainerLifecycle = ContainerSuite;

json web_options(const std::string& name) {
  return {
      {"image", ContainerSuite::image()},
      {"name", name},
      {"command", {"/bin/busybox", "httpd", "-f", "-p", "80", "-h", "/www"}},
      {"ports", {{{"host_port", 8080}, {"container_port", 80}, {"protocol", "tcp"}}}},
      {"binds",
       {{{"source", ContainerSuite::shared_source()}, {"target", "/www"}, {"read_only", true}}}},
      {"volumes", {{{"source", "cache"}, {"target", "/data"}}}},
      {"networks", {{"bridge", {"www"}}}},
      {"memory_mib", 512},
      {"cpus", 0.5}};
}

// Neither containerd, the agent's state, the network namespaces nor the CNI address store and
// firewall hold anything of a removed container.
void expect_nothing_left(const std::string& id) {
  EXPECT_THAT(ContainerSuite::ctr_tasks(), Not(HasSubstr(id)));
  auto containers = ContainerSuite::containerd().ctr("tarnel", {"containers", "list", "--quiet"});
  ASSERT_TRUE(containers);
  EXPECT_THAT(containers->stdout_text, Not(HasSubstr(id)));
  auto snapshots = ContainerSuite::containerd().ctr("tarnel", {"snapshots", "list"});
  ASSERT_TRUE(snapshots);
  EXPECT_THAT(snapshots->stdout_text, Not(HasSubstr(id)));
  EXPECT_FALSE(fs::exists("/run/netns/tn-" + id));
  EXPECT_FALSE(fs::exists(ContainerSuite::root() / "containers" / id));
  EXPECT_EQ(ContainerSuite::allocations("bridge", id), 0u);
  auto rules = ContainerSuite::in_netns({"iptables-save"});
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_THAT(*rules, Not(HasSubstr(id)));
}

// The user's view of the whole life of a container: created from a loaded image, started with
// a published port and a host directory, reached on its address and through the port, an
// extra process run in it, stopped within its grace period and removed with nothing left.
TEST_F(ContainerLifecycle, RunServeExecStopAndRemoveWithoutTrace) {
  const json created = call("container.create", web_options("web"));
  ASSERT_TRUE(created.is_object());
  EXPECT_EQ(created["state"], "created");
  const std::string id = created["id"];
  EXPECT_EQ(call_error("container.create", web_options("web")), "container name already exists");
  EXPECT_EQ(call_error("volume.remove", {{"name", "cache"}}), "volume is in use by web");

  const json started = call("container.start", {{"id", "web"}});
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["command"], "/bin/busybox httpd -f -p 80 -h /www");
  EXPECT_EQ(call_error("container.start", {{"id", id.substr(0, 8)}}),
            "container is already running");

  const json inspected = call("container.inspect", {{"id", "web"}});
  EXPECT_EQ(inspected["HostConfig"]["Memory"], 536870912);
  const std::string address = inspected["NetworkSettings"]["Networks"]["bridge"]["IPAddress"];
  ASSERT_THAT(address, ::testing::StartsWith("10.89.0."));
  EXPECT_EQ(fetch("http://" + address + ":80/index.html"), index_page());
  // What the host's port forwarder connects to: the guest's own address at the host port.
  EXPECT_EQ(fetch("http://10.89.0.1:8080/index.html"), index_page());

  // The volume got the image's content on first use.
  EXPECT_EQ(*common::read_file(root() / "volumes" / "cache" / "_data" / "seed.txt"),
            "from the image\n");

  const auto events = rpc_events(
      socket(), {{"version", 1},
                 {"method", "container.exec"},
                 {"params",
                  {{"id", "web"},
                   {"command", {"/bin/sh", "-c", "cat /etc/hosts; echo oops >&2; exit 3"}},
                   {"env", {"A=1"}}}}});
  std::string out, err;
  for (const auto& event : events) {
    if (event["type"] == "stdout") out += event["data"].get<std::string>();
    if (event["type"] == "stderr") err += event["data"].get<std::string>();
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"], json({{"exit_code", 3}})) << events.back();
  EXPECT_THAT(out, HasSubstr("127.0.0.1 localhost\n::1 localhost\n"));
  EXPECT_THAT(out, HasSubstr(address + " " + id.substr(0, 12) + " web www\n"));
  EXPECT_EQ(err, "oops\n");

  const json stopped = call("container.stop", {{"id", "web"}, {"timeout", 5}});
  EXPECT_EQ(stopped["state"], "exited");
  EXPECT_EQ(call("container.wait", {{"id", "web"}, {"condition", "not-running"}})["exit_code"],
            stopped["exit_code"]);
  EXPECT_EQ(call("container.list", {{"all", false}}), json::array());

  EXPECT_EQ(call("container.remove", {{"id", "web"}}), id);
  EXPECT_EQ(call("container.wait", {{"id", id}, {"condition", "removed"}})["exit_code"],
            stopped["exit_code"]);
  EXPECT_EQ(call("container.list"), json::array());
  expect_nothing_left(id);
  EXPECT_EQ(call("volume.remove", {{"name", "cache"}}), "cache");
}

// A run that ended without container.stop (killed, or its process exited by itself) and is
// started again before the background pass followed it up: the new run is reachable through
// its port, holds one address, and its removal leaves nothing.
TEST_F(ContainerLifecycle, StartAfterAnExitNobodyFollowedUp) {
  json options = web_options("revived");
  options.erase("volumes");
  // Serves until told to quit through /quit; the flag of an earlier run is cleared.
  options["command"] = {"/bin/sh", "-c",
                        "/bin/busybox rm -f /quit; /bin/busybox httpd -p 80 -h /www; "
                        "until [ -e /quit ]; do sleep 1; done"};
  const std::string id = call("container.run", options)["id"];
  EXPECT_EQ(fetch("http://10.89.0.1:8080/index.html"), index_page());

  struct Ending {
    std::string name;
    std::function<void()> end_run;
    int exit_code;
  };
  const std::vector<Ending> endings{
      {"killed",
       [&] {
         call("container.kill", {{"id", id}, {"signal", "SIGKILL"}});
       },
       137},
      {"exited by itself",
       [&] {
         call("container.exec", {{"id", id}, {"command", {"/bin/sh", "-c", ": > /quit"}}});
       },
       0},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    ending.end_run();
    ASSERT_FALSE(HasFailure());  // the wait below would not end
    EXPECT_EQ(call("container.wait", {{"id", id}, {"condition", "not-running"}})["exit_code"],
              ending.exit_code);
    const json started = call("container.start", {{"id", id}});
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["state"], "running");
    EXPECT_EQ(fetch("http://10.89.0.1:8080/index.html"), index_page());
    EXPECT_EQ(allocations("bridge", id), 1u);
  }

  EXPECT_EQ(call("container.remove", {{"id", id}, {"force", true}}), id);
  expect_nothing_left(id);
}

// Refusals reach the client with the system's own texts.
TEST_F(ContainerLifecycle, RefusalsReachTheClientUnchanged) {
  EXPECT_EQ(call_error("container.create", {{"image", image()}, {"cpus", 1024.5}}),
            "invalid resource limit");
  EXPECT_EQ(call_error("container.create", {{"image", image()}, {"env", {"1A=b"}}}),
            "environment must be NAME=value");
  EXPECT_EQ(
      call_error("container.create",
                 {{"image", image()}, {"binds", {{{"source", "/elsewhere"}, {"target", "/x"}}}}}),
      "invalid bind source: host path /elsewhere is not shared; share a directory that holds it "
      "with `tarnel share "
      "add DIR`, then restart tarneld");
  EXPECT_EQ(call_error("container.stop", {{"id", "x"}, {"timeout", 301}}),
            "timeout must be 0..300 seconds");
  EXPECT_EQ(call_error("container.inspect", {{"id", "nothing-here"}}),
            "No such container: nothing-here");

  const json sleeper = call("container.run", {{"image", image()}});
  const std::string id = sleeper["id"];
  EXPECT_EQ(sleeper["name"], "tarnel-" + id.substr(0, 12));
  EXPECT_EQ(call_error("container.kill", {{"id", id}, {"signal", "SIGFOO"}}), "unsupported signal");
  EXPECT_EQ(call_error("container.wait", {{"id", id}, {"condition", "sometime"}}),
            "unsupported wait condition");
  EXPECT_EQ(call_error("container.exec", {{"id", id}}), "exec command is required");
  EXPECT_EQ(call_error("container.remove", {{"id", id}}), "container is running");
  EXPECT_EQ(call_error("network.connect", {{"name", "bridge"}, {"container", id}}),
            "changing networks of a running container is not supported; recreate or stop it first");
  call("network.create", {{"name", "backend"}});
  EXPECT_EQ(call("container.kill", {{"id", id}})["id"], id);
  EXPECT_EQ(call("container.wait", {{"id", id}, {"condition", "not-running"}})["exit_code"], 137);
  EXPECT_EQ(
      call("network.connect", {{"name", "backend"}, {"container", id}, {"aliases", {"db"}}})["id"],
      id);
  EXPECT_EQ(call_error("network.remove", {{"name", "backend"}}), "network is in use");
  const json members = call("network.inspect", {{"name", "backend"}})["Containers"];
  EXPECT_TRUE(members.contains(id)) << members;
  EXPECT_EQ(call("container.remove", {{"id", id}, {"force", true}}), id);
  EXPECT_EQ(call("network.remove", {{"name", "backend"}}), "backend");
}

// The process killed from outside: the exit is recorded and announced, and the policy starts it
// again; a failing health check turns the container unhealthy.
TEST_F(ContainerLifecycle, RestartPolicyAndHealthChecks) {
  const json looper =
      call("container.run", {{"image", image()}, {"name", "looper"}, {"restart", "always"}});
  const std::string id = looper["id"];
  const std::string tasks = ctr_tasks();
  std::istringstream lines(tasks);
  std::string pid;
  for (std::string task, task_pid, status; lines >> task >> task_pid >> status;) {
    if (task == id) pid = task_pid;
  }
  ASSERT_FALSE(pid.empty()) << tasks;
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    const json inspected = call("container.inspect", {{"id", "looper"}});
    return inspected["RestartCount"] == 1 && inspected["State"]["Status"] == "running";
  }));
  const json inspected = call("container.inspect", {{"id", "looper"}});
  EXPECT_EQ(inspected["State"]["ExitCode"], 137);
  EXPECT_THAT(agent_log_text(), HasSubstr("action=die"));

  const json sick =
      call("container.run",
           {{"image", image()},
            {"name", "sick"},
            {"healthcheck",
             {{"test", {"CMD-SHELL", "exit 1"}}, {"interval", 100'000'000}, {"retries", 2}}}});
  EXPECT_TRUE(eventually([&] {
    return call("container.inspect", {{"id", "sick"}})["State"]["Health"]["Status"] == "unhealthy";
  }));
  EXPECT_GE(call("container.inspect", {{"id", "sick"}})["State"]["Health"]["FailingStreak"], 2);
  EXPECT_THAT(agent_log_text(), HasSubstr("health_status: unhealthy"));
  call("container.remove", {{"id", "looper"}, {"force", true}});
  call("container.remove", {{"id", "sick"}, {"force", true}});
}

// The standard output of a command run through the agent's API, and its last event.
struct CommandRun {
  std::string out;
  json last;
};

CommandRun run_command(const std::string& container, const json& params) {
  json full = params;
  full["id"] = container;
  const auto events = rpc_events(ContainerSuite::socket(),
                                 {{"version", 1}, {"method", "container.exec"}, {"params", full}});
  CommandRun run;
  for (const auto& event : events) {
    if (event["type"] == "stdout") run.out += event["data"].get<std::string>();
  }
  if (!events.empty()) run.last = events.back();
  return run;
}

// How many processes of the container have `command` line.
std::size_t count_processes(const std::string& container, const std::string& command) {
  const std::string listing = run_command(container, {{"command", {"/bin/busybox", "ps"}}}).out;
  std::size_t count = 0;
  for (auto at = listing.find(command); at != std::string::npos;
       at = listing.find(command, at + command.size())) {
    ++count;
  }
  return count;
}

// Processes the agent runs in a container on its own account: a command gets its input, and
// neither a command whose caller has gone nor a health probe past its time limit is left running.
TEST_F(ContainerLifecycle, ExtraProcessesTakeInputAndEndWithTheirCaller) {
  call("container.run", {{"image", image()},
                         {"name", "host"},
                         {"command", {"sleep", "1000"}},
                         {"healthcheck",
                          {{"test", {"CMD", "sleep", "77"}},
                           {"interval", 100'000'000},
                           {"timeout", 300'000'000},
                           {"retries", 1}}}});
  const auto fed = run_command("host", {{"command", {"cat"}}, {"stdin", "fed through\n"}});
  EXPECT_EQ(fed.out, "fed through\n");
  EXPECT_EQ(fed.last["data"], json({{"exit_code", 0}})) << fed.last;

  {
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket caller(io);
    caller.connect(socket().string());
    const json request{{"version", 1},
                       {"method", "container.exec"},
                       {"params", {{"id", "host"}, {"command", {"sleep", "88"}}}}};
    boost::asio::write(caller, boost::asio::buffer(rpc_post(request.dump() + "\n")));
    EXPECT_TRUE(eventually([] { return count_processes("host", "sleep 88") == 1; }));
  }
  EXPECT_TRUE(eventually([] { return count_processes("host", "sleep 88") == 0; }));

  EXPECT_TRUE(eventually([&] {
    return call("container.inspect", {{"id", "host"}})["State"]["Health"]["Status"] == "unhealthy";
  }));
  // A probe starts every pass; ones that outlived their limit would pile up.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LE(count_processes("host", "sleep 77"), 1u);
  call("container.remove", {{"id", "host"}, {"force", true}});
}

// An exit is handled as soon as containerd reports it, but a container that fails at once is
// restarted about once a reconciliation pass (2 s), not as fast as it can fail.
TEST_F(ContainerLifecycle, AContainerThatFailsAtOnceIsNotRestartedInATightLoop) {
  const std::string id =
      call("container.run",
           {{"image", image()}, {"command", {"sh", "-c", "exit 1"}}, {"restart", "always"}})["id"];
  const auto restarts = [&] {
    return call("container.inspect", {{"id", id}})["RestartCount"].get<int>();
  };
  ASSERT_TRUE(eventually([&] { return restarts() >= 1; }));
  const int first = restarts();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_LE(restarts() - first, 4);
  call("container.remove", {{"id", id}, {"force", true}});
}

// A process given time to stop holds nothing up: other calls are answered meanwhile, and stops
// side by side take about one grace period, not one each. The shell, as PID 1, ignores SIGTERM,
// so every stop lasts its whole grace period.
TEST_F(ContainerLifecycle, StopsGiveTheirGracePeriodsSideBySide) {
  using Clock = std::chrono::steady_clock;
  constexpr int grace = 3;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(
        call("container.run", {{"image", image()}, {"command", {"sh", "-c", "sleep 1000"}}})["id"]);
  }
  const auto began = Clock::now();
  std::atomic<int> stopped = 0;
  std::vector<std::jthread> stops;
  for (const auto& id : ids) {
    stops.emplace_back([&, id] {
      call("container.stop", {{"id", id}, {"timeout", grace}});
      ++stopped;
    });
  }
  // Answered while all three are within their grace period.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(call("container.list", {{"all", true}}).size(), 3u);
  EXPECT_EQ(stopped, 0);
  stops.clear();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  EXPECT_GE(took.count(), grace);
  EXPECT_LT(took.count(), 2 * grace);
  for (const auto& id : ids) {
    const json inspected = call("container.inspect", {{"id", id}});
    EXPECT_EQ(inspected["State"]["Status"], "exited");
    EXPECT_EQ(inspected["State"]["ExitCode"], 137);
    call("container.remove", {{"id", id}});
  }
}

// What a container's process writes is in its log, by stream; a follower gets what comes later
// and ends with the process.
TEST_F(ContainerLifecycle, OutputReachesTheLogAndFollowersSeeItEnd) {
  const std::string id = call(
      "container.run",
      {{"image", image()},
       {"command", {"/bin/sh", "-c", "echo hello; echo problem >&2; sleep 1; echo later"}}})["id"];
  const auto events = rpc_events(
      socket(),
      {{"version", 1}, {"method", "container.logs"}, {"params", {{"id", id}, {"follow", true}}}});
  std::string out, err;
  for (const auto& event : events) {
    if (event["type"] == "stdout") out += event["data"].get<std::string>();
    if (event["type"] == "stderr") err += event["data"].get<std::string>();
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "result") << events.back();
  EXPECT_EQ(out, "hello\nlater\n");
  EXPECT_EQ(err, "problem\n");
  EXPECT_EQ(call("container.wait", {{"id", id}, {"condition", "not-running"}})["exit_code"], 0);
  EXPECT_EQ(call("container.remove", {{"id", id}}), id);
}

}  // namespace
}  // namespace tarnel::test
