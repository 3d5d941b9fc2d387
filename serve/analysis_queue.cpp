#include "serve/analysis_queue.h"

#include <algorithm>

#include "cores/task_pool.h"

AnalysisQueue::AnalysisQueue(int jobs, int queue, int64_t memory_budget,
                             std::function<void(int)> on_queue_change)
    : jobs_(jobs),
      queue_(queue),
      budget_(memory_budget),
      on_queue_change_(std::move(on_queue_change)) {
  for (int i = 0; i < jobs; ++i) threads_.emplace_back([this, i] { run_slot(i); });
}

AnalysisQueue::~AnalysisQueue() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

int AnalysisQueue::ordinary_waiting() const {
  return static_cast<int>(std::count_if(pending_.begin(), pending_.end(),
                                        [](const Pending& job) { return !job.background; }));
}

// How many more workers the jobs in the background may take: all but one,
// which stays for the ordinary jobs; with a single worker, that one while no
// ordinary job waits, so that an ordinary job waits for one in the background
// at most, and those take the time the ordinary ones leave.
int AnalysisQueue::background_room() const {
  if (jobs_ > 1) return jobs_ - 1 - busy_in_background_;
  return ordinary_waiting() == 0 ? 1 - busy_in_background_ : 0;
}

// The jobs waiting beyond the idle workers that may take them (called with
// the lock held).
void AnalysisQueue::report_queue() {
  const int idle = jobs_ - busy_;
  const int ordinary = ordinary_waiting();
  const int background = static_cast<int>(pending_.size()) - ordinary;
  const int ordinary_start = std::min(ordinary, idle);
  const int background_start =
      std::max(0, std::min({background, idle - ordinary_start, background_room()}));
  on_queue_change_(static_cast<int>(pending_.size()) - ordinary_start - background_start);
}

// The first job waiting that may start (see background_room) starts once its
// memory is free. While it waits for memory, a job behind it may start if it
// fits and is small: at most a worker's share of what the first leaves of the
// budget, so that the small ones running together never keep the first from
// its memory once the larger ones before it end, and a large photo holds no
// small one back.
bool AnalysisQueue::startable(size_t& chosen) const {
  const bool background = background_room() > 0;
  const Pending* first = nullptr;
  for (size_t i = 0; i < pending_.size(); ++i) {
    const Pending& job = pending_[i];
    if (job.background && !background) continue;
    if (!first) first = &job;
    if (held_ + job.cost > budget_) continue;
    if (first == &job || job.cost <= (budget_ - first->cost) / jobs_) {
      chosen = i;
      return true;
    }
  }
  return false;
}

bool AnalysisQueue::submit(Job job, int64_t cost, bool background) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Idle workers take a job at once; beyond them, `queue_` may wait.
    if (static_cast<int>(pending_.size()) + busy_ >= jobs_ + queue_) return false;
    pending_.push_back({std::move(job), std::min(cost, budget_), background});
    report_queue();
  }
  ready_.notify_all();
  return true;
}

void AnalysisQueue::run_slot(int slot) {
  for (;;) {
    Pending next;
    {
      std::unique_lock<std::mutex> hold(lock_);
      size_t chosen = 0;
      ready_.wait(hold, [&] { return (stopping_ && pending_.empty()) || startable(chosen); });
      if (pending_.empty()) return;
      next = std::move(pending_[chosen]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(chosen));
      ++busy_;
      if (next.background) ++busy_in_background_;
      held_ += next.cost;
      report_queue();
    }
    if (next.background) {
      next.job(slot);
    } else {
      const CoreClaim core;
      next.job(slot);
    }
    std::lock_guard<std::mutex> hold(lock_);
    --busy_;
    if (next.background) --busy_in_background_;
    held_ -= next.cost;
    report_queue();
    ready_.notify_all();
  }
}
