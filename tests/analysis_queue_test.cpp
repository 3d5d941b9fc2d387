// faceprobe-serve's worker pool: the memory budget and the jobs in the
// background decide when a job starts.
#include "serve/analysis_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

// Jobs of given costs: each records its start, "A" or " A" after the first,
// and holds its worker and its memory until released.
class Jobs {
 public:
  explicit Jobs(AnalysisQueue& pool) : pool_(pool) {}
  void submit(const std::string& name, int64_t cost, bool background = false) {
    auto release = std::make_shared<std::promise<void>>();
    releases_[name] = release;
    ASSERT_TRUE(pool_.submit(
        [this, name, done = release->get_future().share()](int) {
          {
            std::lock_guard<std::mutex> hold(lock_);
            started_ += (count_++ ? " " : "") + name;
          }
          changed_.notify_all();
          done.wait();
        },
        cost, background));
  }
  void release(const std::string& name) { releases_.at(name)->set_value(); }
  // What has started once `count` jobs have, waiting up to 60 s.
  std::string started(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::seconds(60), [&] { return count_ >= count; });
    return started_;
  }

 private:
  AnalysisQueue& pool_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string started_;
  size_t count_ = 0;
  std::map<std::string, std::shared_ptr<std::promise<void>>> releases_;
};

TEST(AnalysisQueue, JobsStartWhenTheirMemoryFitsAndSmallOnesPassALargeOne) {
  AnalysisQueue pool(2, 8, 100, [](int) {});
  Jobs jobs(pool);
  jobs.submit("A", 80);
  EXPECT_EQ(jobs.started(1), "A");
  jobs.submit("B", 50);  // the first waiting: 80 + 50 do not fit
  jobs.submit("D", 30);  // fits, but more than a worker's share of the 50 B leaves
  jobs.submit("C", 10);  // fits and is small: passes B
  EXPECT_EQ(jobs.started(2), "A C");
  jobs.release("C");
  jobs.release("A");  // B's memory is free: B, then D beside it
  EXPECT_EQ(jobs.started(4), "A C B D");
  jobs.release("B");
  jobs.release("D");
  jobs.submit("E", 500);  // more than the budget: held to it, and runs alone
  EXPECT_EQ(jobs.started(5), "A C B D E");
  jobs.release("E");
}

// Large photos (L, in the background) and ordinary ones (S), each costing a
// tenth of the budget: what has started after each step, "+X" handing X
// over, "-X" ending it.
struct BackgroundCase {
  const char* what;
  int jobs;
  std::vector<std::pair<std::string, std::string>> steps;
};

const BackgroundCase kBackgroundCases[] = {
    {"two workers: the large ones keep to one, the other stays for the ordinary ones",
     2,
     {{"+L1", "L1"},
      {"+L2", "L1"},
      {"+L3", "L1"},
      {"+S1", "L1 S1"},
      {"+S2", "L1 S1"},
      {"-S1", "L1 S1 S2"},
      {"-L1", "L1 S1 S2 L2"},
      {"-S2", "L1 S1 S2 L2"},
      {"+S3", "L1 S1 S2 L2 S3"},
      {"-S3", "L1 S1 S2 L2 S3"},
      {"-L2", "L1 S1 S2 L2 S3 L3"},
      {"-L3", "L1 S1 S2 L2 S3 L3"}}},
    {"one worker: the large ones have it while no ordinary one waits",
     1,
     {{"+L1", "L1"},
      {"+S1", "L1"},
      {"+L2", "L1"},
      {"+S2", "L1"},
      {"-L1", "L1 S1"},
      {"-S1", "L1 S1 S2"},
      {"-S2", "L1 S1 S2 L2"},
      {"-L2", "L1 S1 S2 L2"}}},
    {"three workers: the large ones take two, in their turn",
     3,
     {{"+L1", "L1"},
      {"+L2", "L1 L2"},
      {"+L3", "L1 L2"},
      {"+S1", "L1 L2 S1"},
      {"+S2", "L1 L2 S1"},
      {"-L1", "L1 L2 S1 L3"},
      {"-S1", "L1 L2 S1 L3 S2"},
      {"-L2", "L1 L2 S1 L3 S2"},
      {"-L3", "L1 L2 S1 L3 S2"},
      {"-S2", "L1 L2 S1 L3 S2"}}},
};

TEST(AnalysisQueue, LargePhotosNeverHoldEveryWorker) {
  for (const BackgroundCase& test : kBackgroundCases) {
    SCOPED_TRACE(test.what);
    AnalysisQueue pool(test.jobs, 8, 100, [](int) {});
    Jobs jobs(pool);
    for (const auto& [step, started] : test.steps) {
      const std::string name = step.substr(1);
      if (step[0] == '+') {
        jobs.submit(name, 10, name[0] == 'L');
      } else {
        jobs.release(name);
      }
      EXPECT_EQ(jobs.started((started.size() + 1) / 3), started) << "after " << step;
    }
  }
}

}  // namespace
