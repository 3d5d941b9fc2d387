// Helper threads the process shares, so that one image's face search can
// use the cores that no analysis is using: all of them after the first for a
// single photo, none while every batch or service worker is busy. The count
// of cores in use is shared with every process forked from this one (the
// front ends' worker processes), each of which has helpers of its own.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>

// Tasks spawned together and waited for together. The thread that waits
// runs the group's tasks itself; helpers join in while cores are free, so a
// group finishes even when no helper ever does.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // May be called from within one of the group's tasks.
  void spawn(std::function<void()> task);
  // Returns when every task has run, rethrowing the first exception one
  // raised. Tasks not yet started when one fails are skipped.
  void wait();

 private:
  friend struct TaskPool;
  void run_one(std::function<void()>& task);

  std::deque<std::function<void()>> tasks_;
  int running_ = 0;
  bool waited_ = false;
  std::exception_ptr failure_;
  std::condition_variable settled_;
};

// The most worker processes a front end may run at once (--jobs). The
// shared page has room for each of them, and as many again for the
// replacements that start while a dead worker is reaped, to record what
// their helpers hold.
inline constexpr int kMostWorkers = 1024;

// True when a helper could start a task now: some core is held by no
// analysis and used by no helper (in the background: always).
bool core_free();

// Gives back the cores that the helpers of `pid`, a worker process that has
// ended, held when it ended; call it once the process is dead.
void give_back_cores_of(pid_t pid);

// The nice value of analyses in the background.
inline constexpr int kBackgroundNice = 10;

// From now on, for good, this process analyses in the background: the
// calling thread, and each helper before its next task, at kBackgroundNice,
// with no core counted as theirs. Other processes' analyses then keep every
// core they would have without it, and this one takes the time they leave.
// Call it in a worker process that holds no CoreClaim.
void run_in_background();

// Held by a thread while it analyses photos: helpers only run tasks on the
// cores that no holder is using.
class CoreClaim {
 public:
  CoreClaim();
  ~CoreClaim();
  CoreClaim(const CoreClaim&) = delete;
  CoreClaim& operator=(const CoreClaim&) = delete;
};
