// The task pool the face search runs its helpers on: nested tasks, the
// cores the workers hold, and errors carried back to the waiter.
#include "cores/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(TaskGroup, RunsNestedTasksKeepsToFreeCoresAndRethrows) {
  std::atomic<int> ran{0};
  TaskGroup group;
  for (int i = 0; i < 8; ++i) {
    group.spawn([&] {
      ++ran;
      group.spawn([&] { ++ran; });
    });
  }
  group.wait();
  EXPECT_EQ(ran, 16);

  {
    // Workers holding more cores than there are: the waiter runs every task.
    std::vector<std::unique_ptr<CoreClaim>> claims;
    for (int i = 0; i < 1024; ++i) claims.push_back(std::make_unique<CoreClaim>());
    std::mutex lock;
    std::set<std::thread::id> threads;
    TaskGroup alone;
    for (int i = 0; i < 32; ++i) {
      alone.spawn([&] {
        std::lock_guard<std::mutex> hold(lock);
        threads.insert(std::this_thread::get_id());
      });
    }
    alone.wait();
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }

  TaskGroup failing;
  for (int i = 0; i < 4; ++i) failing.spawn([] { throw std::bad_alloc(); });
  EXPECT_THROW(failing.wait(), std::bad_alloc);
}

}  // namespace
