// Worker processes: what each confinement lets a worker do, that a worker
// that dies, overruns or execs costs only its own request, and which of a
// worker's answers the service believes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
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

// What the request names, done in the worker; its result is the answer.
std::string probe(const std::string& request) {
  if (request == "open") return opened(::open("/", O_RDONLY | O_DIRECTORY));
  if (request == "thread") {
    std::string seen;
    std::thread([&seen] { seen = "ok"; }).join();
    return seen;
  }
  if (request == "fds") return attempt(::fcntl(4, F_GETFD));  // the parent's, closed
  // Its own priority lowered to the background's.
  if (request == "nice") return attempt(::setpriority(PRIO_PROCESS, 0, 10));
  if (request == "segv") {
    ::signal(SIGSEGV, SIG_DFL);  // AddressSanitizer's handler would exit instead
    ::raise(SIGSEGV);
  }
  if (request == "exec") ::execl("/bin/true", "true", nullptr);
  if (request == "two lines") return "a\nb";  // no answer a worker's own code gives
  if (request == "hang") std::this_thread::sleep_for(std::chrono::seconds(30));
  if (request == "hold") {  // the waiter and a helper, each on a core, hang
    TaskGroup group;
    for (int i = 0; i < 2; ++i) {
      group.spawn([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
    }
  }
  return "echo " + request;
}

// The task: does what the request's bytes name, in the worker.
WorkerTaskMaker probing_task() {
  return [] {
    return [](const AnalysisRequest& request) {
      return AnalysisAnswer{Status::kOk, probe(request.photo) + "\n", "", false, false};
    };
  };
}

// The worker of `slot` asked to do `what`: its answer without the line
// break, or "failed: " and why.
std::string ask(WorkerProcesses& workers, int slot, const std::string& what) {
  AnalysisRequest request;
  request.photo = what;
  const WorkerOutcome outcome = workers.run(slot, request);
  if (!outcome.answered) return "failed: " + outcome.message;
  return outcome.answer.text.substr(0, outcome.answer.text.size() - 1);
}

// The outcome of asking the worker of `slot` to do `what`.
WorkerOutcome outcome_of(WorkerProcesses& workers, int slot, const std::string& what) {
  AnalysisRequest request;
  request.photo = what;
  return workers.run(slot, request);
}

TEST(WorkerProcesses, EachConfinementAllowsWhatItsFrontEndNeeds) {
  // What is forbidden kills the worker: tests/confinement_test.cpp.
  struct Row {
    Confinement confinement;
    bool files;  // opens files (the batch's photos and images)
  };
  const Row rows[] = {
      {Confinement::kNone, true}, {Confinement::kFiles, true}, {Confinement::kStrict, false}};
  for (const Row& row : rows) {
    WorkerProcesses workers(
        probing_task(), {1, row.confinement, int64_t{1} << 30, 10, nullptr, "workers_test", ""});
    std::string error;
    ASSERT_TRUE(workers.start(error)) << error;
    const auto answer = [&](const std::string& request) { return ask(workers, 0, request); };
    const int confinement = static_cast<int>(row.confinement);
    if (row.files) {
      EXPECT_EQ(answer("open"), "ok") << confinement;
    }
    EXPECT_EQ(answer("thread"), "ok") << confinement;
    EXPECT_EQ(answer("fds"), std::to_string(EBADF)) << confinement;
    EXPECT_EQ(answer("nice"), "ok") << confinement;
    EXPECT_EQ(answer(std::string("a\0b", 3)), std::string("echo a\0b", 8)) << confinement;
  }
}

TEST(WorkerProcesses, AWorkerThatDiesOrOverrunsIsReplacedAndTheOtherSlotGoesOn) {
  WorkerProcesses workers(probing_task(), {2, Confinement::kStrict, int64_t{1} << 30, 0.5, nullptr,
                                           "workers_test", ""});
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
      {"two lines", "exit", "its worker process's answer made no sense"},
  };
  for (const Row& row : rows) {
    const pid_t before = workers.pid(0);
    const WorkerOutcome outcome = outcome_of(workers, 0, row.request);
    EXPECT_FALSE(outcome.answered) << row.request;
    EXPECT_EQ(outcome.reason, row.reason) << row.request;
    EXPECT_EQ(outcome.message, row.message) << row.request;
    EXPECT_NE(workers.pid(0), before) << row.request;
    EXPECT_EQ(ask(workers, 0, "x"), "echo x") << row.request;
  }
  // Killed while idle: replaced before the request is sent, which is answered.
  // The worker is this process's child; it is waited for, not reaped.
  const pid_t idle = workers.pid(0);
  ASSERT_EQ(::kill(idle, SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(idle), &ended, WEXITED | WNOWAIT), 0);
  const WorkerOutcome after = outcome_of(workers, 0, "y");
  EXPECT_EQ(after.answer.text, "echo y\n");
  EXPECT_EQ(after.idle_reason, "signal");
  EXPECT_EQ(workers.pid(1), other);
  EXPECT_EQ(ask(workers, 1, "z"), "echo z");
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
  WorkerProcesses workers(probing_task(), {1, Confinement::kStrict, int64_t{1} << 30, 3.0,
                                           give_back_cores_of, "workers_test", ""});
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
  const WorkerOutcome outcome = outcome_of(workers, 0, "hold");
  ended = true;
  watcher.join();
  EXPECT_TRUE(held) << "the worker's helper never took the last core";
  EXPECT_EQ(outcome.reason, "timeout");
  EXPECT_TRUE(core_free());
}

}  // namespace
