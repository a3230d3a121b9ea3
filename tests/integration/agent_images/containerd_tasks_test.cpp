/*
 * Drives one task through containerd from start to finish with the agent's client. It pulls the
 * pushed busybox image, has ctr create a container, and builds a task on the container's overlayfs
 * snapshot. It then starts the task and waits on it, and checks that the exit reaches three
 * listeners: wait, the /tasks/exit event stream and the ExitWatch callback. Finally it reads the
 * task's output file and removes the task, the container and the snapshot, leaving no task listed.
 */
#include <github.com/containerd/containerd/api/services/containers/v1/containers.pb.h>
#include <github.com/containerd/containerd/api/services/events/v1/events.pb.h>
#include <github.com/containerd/containerd/api/services/tasks/v1/tasks.pb.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "guest-agent/containerd/containers.hpp"
#include "guest-agent/containerd/events.hpp"
#include "guest-agent/containerd/snapshots.hpp"
#include "guest-agent/containerd/task_exits.hpp"
#include "guest-agent/containerd/tasks.hpp"
#include "guest-agent/images/image_methods.hpp"
#include "tests/integration/agent_images/image_suite.hpp"

namespace tarnel::agent::containerd {
namespace {

using ContainerdTasks = images::ImageSuite;

// A task made through our client runs the image's command, reports its exit through wait and
// through the event stream, and is cleaned up again.
TEST_F(ContainerdTasks, RunWaitAndObserveAnExit) {
  // The pull also unpacks the image, so ctr can create a container from it next.
  ASSERT_TRUE(images::image_pull(*client_, pushed_name(), [](std::string) {}));
  const std::string id = "task-test";
  auto created = containerd_->ctr("tarnel", {"containers", "create", pushed_name(), id});
  ASSERT_TRUE(created && created->status == 0) << (created ? created->stderr_text : "");
  auto container = containers::get(*client_, id);
  ASSERT_TRUE(container && *container);
  EXPECT_EQ((*container)->image(), pushed_name());

  std::promise<std::string> exit_topic;
  // The subscription runs on its own thread, and the jthread's stop token ends it when the test
  // returns, since the jthread destructor requests stop and joins.
  std::jthread watcher([&](std::stop_token stop) {
    bool delivered = false;
    (void)events::subscribe(
        *client_, {"topic==\"/tasks/exit\""},
        [&](const events::Envelope& envelope) {
          // Only the first envelope sets the promise, because setting a promise's value twice
          // throws.
          if (!delivered) exit_topic.set_value(envelope.topic());
          delivered = true;
          return false;
        },
        stop);
    // If the stream ends without an exit event, an empty topic still fulfils the promise, so the
    // check below fails on the topic rather than on a timeout.
    if (!delivered) exit_topic.set_value("");
  });

  // The runtime's exit watch hears of it too: this is the container's own process.
  std::promise<bool> watched;
  // call_once guards the promise in the same way, in case the watch's callback runs more than
  // once.
  std::once_flag once;
  const ExitWatch exits(*client_, [&](bool container_process) {
    std::call_once(once, [&] { watched.set_value(container_process); });
  });

  test::TempDir io;
  // The task's rootfs is made of the overlayfs mounts for the snapshot key recorded in the
  // container that ctr created.
  auto mounts = snapshots::mounts(*client_, "overlayfs", (*container)->snapshot_key());
  ASSERT_TRUE(mounts) << mounts.error().message();
  tasks::api::CreateTaskRequest request;
  request.set_container_id(id);
  *request.mutable_rootfs() = *mounts;
  request.set_stdout("file://" + (io / "out").string());
  request.set_stderr("file://" + (io / "out").string());
  auto pid = tasks::create(*client_, request);
  ASSERT_TRUE(pid) << pid.error().message();
  auto task = tasks::get(*client_, id);
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->status(), ::containerd::v1::types::CREATED);

  std::promise<Result<tasks::Exit>> waited;
  // The waiter starts before tasks::start, so the wait is in place before the process can exit.
  std::jthread waiter(
      [&](std::stop_token stop) { waited.set_value(tasks::wait(*client_, id, {}, stop)); });
  ASSERT_TRUE(tasks::start(*client_, id));
  // get blocks until the waiter thread stores its result.
  auto exit = waited.get_future().get();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->status, 0u);
  auto topic = exit_topic.get_future();
  // The event and the watch arrive on their own, so each gets up to 30 seconds before the test
  // fails.
  ASSERT_EQ(topic.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(topic.get(), "/tasks/exit");
  auto heard = watched.get_future();
  ASSERT_EQ(heard.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(heard.get());

  std::ifstream out(io / "out");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "hello from busybox\n");
  // The first removal yields the exit record with status 0, and a second removal yields an empty
  // value rather than an error.
  auto removed = tasks::remove(*client_, id);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->status, 0u);
  auto again = tasks::remove(*client_, id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a task that is gone is not an error";
  ASSERT_TRUE(containers::remove(*client_, id));
  // The snapshot key comes from the container record read earlier, so it stays usable after the
  // container is deleted.
  ASSERT_TRUE(snapshots::remove(*client_, "overlayfs", (*container)->snapshot_key()));
  auto listed = tasks::list(*client_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace tarnel::agent::containerd
