#include "cores/task_pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cores/cpu_count.h"

namespace {

// The cores each process's helpers hold, so that those of a process that
// died holding some can be given back.
struct Holder {
  std::atomic<pid_t> pid{0};  // 0: free
  std::atomic<int> cores{0};
};

// The cores in use, by analysing threads' claims and by helpers running a
// task, in this process and every worker process forked from it; the
// helpers, in any of them, waiting for one to be given back; and what each
// process's helpers hold.
struct SharedCores {
  std::atomic<int> in_use{0};  // also the futex word the waiting helpers sleep on
  std::atomic<int> waiting{0};
  Holder holders[2 * kMostWorkers + 1];
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is an int");

// In a page that processes forked from this one share: made before main,
// so before any worker process is forked.
SharedCores* shared_cores() {
  void* page = ::mmap(nullptr, sizeof(SharedCores), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return new SharedCores;  // this process alone
  return new (page) SharedCores;
}

SharedCores* const cores_shared = shared_cores();
std::atomic<int>* const cores_in_use = &cores_shared->in_use;

// This process's entry among the holders; null when all are taken, and its
// helpers' cores then cannot be given back should it die.
Holder* own_holder() {
  const pid_t self = ::getpid();
  for (Holder& holder : cores_shared->holders) {
    if (holder.pid.load() == self) return &holder;
  }
  for (Holder& holder : cores_shared->holders) {
    pid_t free = 0;
    if (holder.pid.compare_exchange_strong(free, self)) return &holder;
  }
  return nullptr;
}

void wake_waiting_helpers() {
  if (cores_shared->waiting.load() > 0) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(cores_in_use), FUTEX_WAKE, INT32_MAX, nullptr,
              nullptr, 0);
  }
}

// Gives a core back, waking the helpers of every process that wait for one.
void release_core() {
  cores_in_use->fetch_sub(1);
  wake_waiting_helpers();
}

// Sleeps until a core may have been given back: woken by release_core in
// any process, or after a while should a wake be lost to a process that
// died holding a core.
void wait_for_core(int cores) {
  cores_shared->waiting.fetch_add(1);
  const int busy = cores_in_use->load();
  if (busy >= cores) {
    const timespec most{0, 100 * 1000 * 1000};
    ::syscall(SYS_futex, reinterpret_cast<int*>(cores_in_use), FUTEX_WAIT, busy, &most, nullptr, 0);
  }
  cores_shared->waiting.fetch_sub(1);
}

// Set for good by run_in_background: this process's analyses then take only
// what the others leave of the cores.
std::atomic<bool> in_background{false};

// The calling thread's own priority; a thread may lower it, never raise it
// again, without privileges.
void lower_own_priority() { ::setpriority(PRIO_PROCESS, 0, kBackgroundNice); }

}  // namespace

struct TaskPool {
  std::mutex mutex;
  std::condition_variable work;     // helpers wait here for a task and a free core
  std::vector<TaskGroup*> groups;   // groups whose tasks may still wait
  const int cores = usable_cpus();  // this process may run on
  int helpers = 0;                  // helper threads started

  // Never destroyed: helpers wait on it until the process ends.
  static TaskPool& shared() {
    static TaskPool* pool = new TaskPool;
    return *pool;
  }

  TaskGroup* next_group() const {
    for (TaskGroup* group : groups) {
      if (!group->tasks_.empty()) return group;
    }
    return nullptr;
  }

  // Called with the mutex held. A machine that cannot start a thread still
  // finishes every group: its waiter runs the tasks.
  void start_helpers() {
    while (helpers < cores - 1) {
      try {
        std::thread([this] { help(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      ++helpers;
    }
  }

  // A core for a helper's task, when one is in use by nobody; counted, so
  // that the caller gives it back. In the background a helper runs at once,
  // uncounted: the scheduler gives it only the time others leave.
  bool take_core(bool& counted) const {
    counted = !in_background.load();
    if (!counted) return true;
    int busy = cores_in_use->load();
    while (busy < cores) {
      if (cores_in_use->compare_exchange_weak(busy, busy + 1)) {
        if (Holder* holder = own_holder()) holder->cores.fetch_add(1);
        return true;
      }
    }
    return false;
  }

  void help() {
    bool lowered = false;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      TaskGroup* group = next_group();
      if (!group) {
        work.wait(lock);
        continue;
      }
      if (!lowered && in_background.load()) {
        lower_own_priority();
        lowered = true;
      }
      bool counted = false;
      if (!take_core(counted)) {
        // A core given back in another process is not notified through
        // this process's condition variable.
        lock.unlock();
        wait_for_core(cores);
        lock.lock();
        continue;
      }
      std::function<void()> task = std::move(group->tasks_.front());
      group->tasks_.pop_front();
      ++group->running_;
      lock.unlock();
      group->run_one(task);
      if (counted) {
        if (Holder* holder = own_holder()) holder->cores.fetch_sub(1);
        release_core();
      }
      lock.lock();
      if (--group->running_ == 0 && group->tasks_.empty()) group->settled_.notify_all();
    }
  }
};

void TaskGroup::spawn(std::function<void()> task) {
  TaskPool& pool = TaskPool::shared();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (failure_) return;
  waited_ = false;
  tasks_.push_back(std::move(task));
  if (std::find(pool.groups.begin(), pool.groups.end(), this) == pool.groups.end()) {
    pool.groups.push_back(this);
  }
  pool.start_helpers();
  pool.work.notify_one();
  settled_.notify_all();
}

void TaskGroup::run_one(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    std::lock_guard<std::mutex> lock(TaskPool::shared().mutex);
    if (!failure_) failure_ = std::current_exception();
    tasks_.clear();
  }
}

void TaskGroup::wait() {
  TaskPool& pool = TaskPool::shared();
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;
      lock.unlock();
      run_one(task);
      lock.lock();
      --running_;
    } else if (running_ == 0) {
      break;
    } else {
      settled_.wait(lock);
    }
  }
  pool.groups.erase(std::remove(pool.groups.begin(), pool.groups.end(), this), pool.groups.end());
  waited_ = true;
  std::exception_ptr failure = failure_;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

TaskGroup::~TaskGroup() {
  if (waited_) return;
  try {
    wait();
  } catch (...) {
    // Only an unwinding caller leaves a group unwaited; its own exception
    // is the one that matters.
  }
}

bool core_free() {
  TaskPool& pool = TaskPool::shared();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.start_helpers();
  return pool.helpers > 0 && (in_background.load() || cores_in_use->load() < pool.cores);
}

void give_back_cores_of(pid_t pid) {
  for (Holder& holder : cores_shared->holders) {
    if (holder.pid.load() != pid) continue;
    const int held = holder.cores.exchange(0);
    holder.pid.store(0);
    if (held == 0) return;
    cores_in_use->fetch_sub(held);
    wake_waiting_helpers();
    return;
  }
}

void run_in_background() {
  lower_own_priority();
  in_background.store(true);
}

CoreClaim::CoreClaim() { cores_in_use->fetch_add(1); }

CoreClaim::~CoreClaim() {
  release_core();
  TaskPool& pool = TaskPool::shared();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.work.notify_all();
}
