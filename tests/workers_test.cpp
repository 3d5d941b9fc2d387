// Worker processes: what each confinement lets a worker do, that a worker
// that dies, overruns or execs costs only its own request, and which of a
// worker's answers the service believes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cores/task_pool.h"
#include "tests/support.h"
#include "workers/worker_processes.h"

namespace {

// "ok" when the call succeeded, else the name of its errno.
std::string attempt(int result) {
  if (result >= 0) return "ok";
  return errno == EPERM ? "EPERM" : std::to_string(errno);
}

// The same for a call that gives a descriptor, which is closed again.
std::string opened(int fd) {
  const std::string result = attempt(fd);
  if (fd >= 0) ::close(fd);
  return result;
}

// The sockets process `pid` holds; -1 when they cannot be seen.
int sockets_held(pid_t pid) {
  std::error_code error;
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    if (!unreadable && target.string().rfind("socket:", 0) == 0) ++sockets;
  }
  return error ? -1 : sockets;
}

// The task: does what the request names, in the worker.
WorkerTaskMaker probing_task() {
  return [] {
    return [](const std::string& request) -> std::string {
      if (request == "open") return opened(::open("/", O_RDONLY | O_DIRECTORY));
      if (request == "socket") return opened(::socket(AF_INET, SOCK_STREAM, 0));
      if (request == "thread") {
        std::string seen;
        std::thread([&seen] { seen = "ok"; }).join();
        return seen;
      }
      if (request == "fds") return attempt(::fcntl(4, F_GETFD));  // the parent's, closed
      // Priorities: its own lowered to the background's, raised, another's.
      if (request == "nice") return attempt(::setpriority(PRIO_PROCESS, 0, 10));
      if (request == "unnice") return attempt(::setpriority(PRIO_PROCESS, 0, -1));
      if (request.rfind("nice ", 0) == 0) {
        return attempt(::setpriority(PRIO_PROCESS, std::stoi(request.substr(5)), 19));
      }
      if (request == "segv") {
        ::signal(SIGSEGV, SIG_DFL);  // AddressSanitizer's handler would exit instead
        ::raise(SIGSEGV);
      }
      if (request == "exec") ::execl("/bin/true", "true", nullptr);
      // A worker that overruns is the thing under test: these sleeps outlast
      // every timeout the tests give, and the worker is stopped long before.
      if (request == "hang") std::this_thread::sleep_for(std::chrono::seconds(30));
      if (request == "hold") {  // the waiter and a helper, each on a core, hang
        TaskGroup group;
        for (int i = 0; i < 2; ++i) {
          group.spawn([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
        }
      }
      return "echo " + request;
    };
  };
}

TEST(WorkerProcesses, EachConfinementAllowsWhatItsFrontEndNeedsAndNoMore) {
  struct Row {
    Confinement confinement;
    const char* open;
    const char* socket;
    bool strict;  // raising its priority, or touching another's, refused
  };
  const Row rows[] = {
      {Confinement::kNone, "ok", "ok", false},
      {Confinement::kFiles, "ok", "EPERM", false},
      {Confinement::kStrict, "EPERM", "EPERM", true},
  };
  for (const Row& row : rows) {
    WorkerProcesses workers(probing_task(), {1, row.confinement, int64_t{1} << 30, 10, nullptr});
    std::string error;
    ASSERT_TRUE(workers.start(error)) << error;
    const auto answer = [&](const std::string& request) {
      const WorkerOutcome outcome = workers.run(0, request);
      return outcome.answered ? outcome.answer : "failed: " + outcome.message;
    };
    const int confinement = static_cast<int>(row.confinement);
    EXPECT_EQ(answer("open"), row.open) << confinement;
    EXPECT_EQ(answer("socket"), row.socket) << confinement;
    EXPECT_EQ(answer("thread"), "ok") << confinement;
    EXPECT_EQ(answer("fds"), std::to_string(EBADF)) << confinement;
    EXPECT_EQ(answer("nice"), "ok") << confinement;
    if (row.strict) {
      EXPECT_EQ(answer("unnice"), "EPERM");
      EXPECT_EQ(answer("nice " + std::to_string(::getpid())), "EPERM");
    }
    EXPECT_EQ(answer(std::string("a\0b", 3)), std::string("echo a\0b", 8)) << confinement;
  }
}

TEST(WorkerProcesses, AWorkerThatDiesOrOverrunsIsReplacedAndTheOtherSlotGoesOn) {
  WorkerProcesses workers(probing_task(),
                          {2, Confinement::kStrict, int64_t{1} << 30, 0.5, nullptr});
  std::string error;
  ASSERT_TRUE(workers.start(error)) << error;
  const pid_t other = workers.pid(1);
  struct Row {
    const char* request;
    const char* reason;
    const char* message;
  };
  const Row rows[] = {
      {"segv", "signal", "its worker process ended on signal 11 (SIGSEGV)"},
      {"exec", "signal", "its worker process ended on signal 31 (SIGSYS)"},
      {"hang", "timeout", "the analysis took more than 0.5 s; its worker process was stopped"},
  };
  for (const Row& row : rows) {
    const pid_t before = workers.pid(0);
    const WorkerOutcome outcome = workers.run(0, row.request);
    EXPECT_FALSE(outcome.answered) << row.request;
    EXPECT_EQ(outcome.reason, row.reason) << row.request;
    EXPECT_EQ(outcome.message, row.message) << row.request;
    EXPECT_NE(workers.pid(0), before) << row.request;
    EXPECT_EQ(workers.run(0, "x").answer, "echo x") << row.request;
  }
  // Killed while idle: replaced before the request is sent, which is answered.
  // The worker is this process's child; it is waited for, not reaped. Until
  // the helper that forked it has closed its copy of the worker's channel
  // (a moment after the fork, longer under load), the channel would not end
  // with the worker: the helper is waited for first.
  const pid_t helper = child_named(::getpid(), "faceprobe-fork");
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(wait_until([&] { return sockets_held(helper) == 1; }))
      << "the helper still holds a worker's channel";
  const pid_t idle = workers.pid(0);
  ASSERT_EQ(::kill(idle, SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(idle), &ended, WEXITED | WNOWAIT), 0);
  const WorkerOutcome after = workers.run(0, "y");
  EXPECT_EQ(after.answer, "echo y");
  EXPECT_EQ(after.idle_reason, "signal");
  EXPECT_EQ(workers.pid(1), other);
  EXPECT_EQ(workers.run(1, "z").answer, "echo z");
}

// A worker killed while its helper holds a core gives that core back: a
// lone photo after it still has every core.
TEST(WorkerProcesses, TheCoresOfAWorkersHelpersAreGivenBackWhenItEnds) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int cores = CPU_COUNT(&set);
  if (cores < 2) GTEST_SKIP() << "helpers need a second core";
  // The timeout leaves the helper, even under AddressSanitizer, time to claim
  // its core before the worker is stopped.
  WorkerProcesses workers(probing_task(),
                          {1, Confinement::kStrict, int64_t{1} << 30, 3.0, give_back_cores_of});
  std::string error;
  ASSERT_TRUE(workers.start(error)) << error;
  std::vector<std::unique_ptr<CoreClaim>> claims;
  for (int i = 0; i + 1 < cores; ++i) claims.push_back(std::make_unique<CoreClaim>());
  // Looks for the helper's claim while the worker runs, every 5 ms.
  std::atomic<bool> held{false}, ended{false};
  std::thread watcher([&] {
    wait_until([&] { return ended || (held = !core_free()); }, std::chrono::seconds(60),
               std::chrono::milliseconds(5));
  });
  const WorkerOutcome outcome = workers.run(0, "hold");
  ended = true;
  watcher.join();
  EXPECT_TRUE(held) << "the worker's helper never took the last core";
  EXPECT_EQ(outcome.reason, "timeout");
  EXPECT_TRUE(core_free());
}

}  // namespace
