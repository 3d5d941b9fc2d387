// The analysis workers of faceprobe-serve: a fixed number of threads, each
// with its own slot (the worker process it hands photos to), taking jobs from one bounded queue, in
// order, each only once its memory fits in what the jobs in flight leave of the budget (small jobs
// may pass a large one that waits for memory). Jobs in the background never hold every worker: they
// run on all but one, so that an ordinary job always finds one; with a single worker, they have it
// only while no ordinary job waits. The threads that hand jobs over never wait for one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class AnalysisQueue {
 public:
  // Called with the thread's slot, 0 to jobs - 1.
  using Job = std::function<void(int slot)>;

  // `jobs` threads; at most `queue` jobs wait while
  // every worker is busy; the jobs running hold at most `memory_budget`
  // bytes. `on_queue_change` hears the number waiting.
  AnalysisQueue(int jobs, int queue, int64_t memory_budget,
                std::function<void(int)> on_queue_change);
  // Runs every job handed over, then joins the workers.
  ~AnalysisQueue();
  AnalysisQueue(const AnalysisQueue&) = delete;
  AnalysisQueue& operator=(const AnalysisQueue&) = delete;

  // False at once, the job dropped, when the queue is full. A job that holds
  // `cost` bytes (no more than the budget) starts once they fit. It runs
  // with a core claimed for its analysis, so that the face search's helpers
  // keep to the cores no worker is using; a job in the `background` claims
  // none, and waits while it would leave no worker to the ordinary jobs.
  bool submit(Job job, int64_t cost, bool background = false);

 private:
  struct Pending {
    Job job;
    int64_t cost;
    bool background;
  };
  void run_slot(int slot);
  int ordinary_waiting() const;
  int background_room() const;
  bool startable(size_t& chosen) const;
  void report_queue();

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Pending> pending_;
  int busy_ = 0;
  int busy_in_background_ = 0;
  int64_t held_ = 0;  // by the jobs running
  bool stopping_ = false;
  const int jobs_;
  const int queue_;
  const int64_t budget_;
  std::function<void(int)> on_queue_change_;
  std::vector<std::thread> threads_;
};
