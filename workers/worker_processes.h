// Analyses in processes of their own. A helper process is forked while this
// process still has one thread, just after the data files are loaded; it
// forks each worker, so that every worker starts with the models' pages
// shared, not copied, and none is forked from a process whose other threads
// may hold locks. Each worker confines itself before its first request,
// then answers requests one at a time over its channel (a socketpair). A
// worker that dies or overruns its time costs only the request it had; the
// next request of its slot gets a new worker. With a bound on the photos a
// worker sees, the caller replaces each one that is spent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "workers/confinement.h"
#include "workers/protocol.h"

struct WorkerSettings {
  int count = 1;  // slots, each used by one caller thread at a time
  Confinement confinement = Confinement::kStrict;
  int64_t address_space = 0;  // bytes a worker may map beyond its start; 0: no limit
  double timeout_seconds = 60;
  // Called with each worker process that has ended, once it is dead.
  std::function<void(pid_t)> ended;
  // Names the program in the line a request that was not analysed leaves
  // on standard error.
  std::string program;
  // Where each worker makes a private folder, named after its pid, for
  // OpenCV's temporary files (OPENCV_TEMP_PATH); it is removed with what it
  // holds once the worker has ended, killed in mid-decode too. "": none.
  std::string temporary_root;
  // Requests a worker is sent before it is spent (see spent()); 0: no bound.
  int photos_per_worker = 0;
};

// The address space a worker is allowed for photos of up to `max_pixels`:
// twice the most such a photo holds while it is analysed (16 MiB and 20
// bytes a pixel), and 1 GiB with 72 MiB a core for the threads' stacks and
// heaps.
int64_t worker_address_space(int64_t max_pixels);

// Runs in a worker: one photo's request in, its answer out.
using WorkerTask = std::function<AnalysisAnswer(const AnalysisRequest& request)>;
// Runs once in each worker before it is confined (files may still be opened
// then) and makes its task.
using WorkerTaskMaker = std::function<WorkerTask()>;

struct WorkerOutcome {
  bool answered = false;
  AnalysisAnswer answer;
  // When not answered: "signal", "exit" (an answer that made no sense
  // too), "timeout" or "start", and what happened, in words.
  std::string reason;
  std::string message;
  // The reason, as above, when the slot's worker had ended while idle and
  // was replaced before the request was sent; "" otherwise.
  std::string idle_reason;
};

class WorkerProcesses {
 public:
  WorkerProcesses(WorkerTaskMaker make_task, WorkerSettings settings);
  // Ends every worker and the helper that forks them.
  ~WorkerProcesses();
  WorkerProcesses(const WorkerProcesses&) = delete;
  WorkerProcesses& operator=(const WorkerProcesses&) = delete;

  // Forks the helper and starts every worker; call while this process has
  // one thread. False with `error` when a worker could not start or confine
  // itself (a kernel without seccomp, for one).
  bool start(std::string& error);
  // Runs `request` in the worker of `slot` and waits for its answer, at most
  // the timeout. A worker that ends, overruns or answers what no worker
  // answers is ended and replaced, and a line on standard error says that
  // the photo (or "an upload") was not analysed and why.
  WorkerOutcome run(int slot, const AnalysisRequest& request);
  // Whether the worker of `slot` has been sent photos_per_worker requests:
  // its caller then discards it once the answer is passed on.
  bool spent(int slot) const;
  // Ends the worker of `slot` (it ran in the background, or is spent) and
  // starts its replacement, which the next request gets.
  void discard(int slot);
  // The worker process of `slot`; 0 while it has none.
  pid_t pid(int slot) const;
  // Whether a worker that ends can still be replaced: false for good once
  // the helper that forks them has ended (it cannot be forked again from a
  // process with threads).
  bool can_replace();

 private:
  struct Slot {
    int fd = -1;
    pid_t pid = 0;
    int requests = 0;  // sent to this worker
  };
  // The channel of a new worker the helper is asked to fork; -1 on failure.
  int request_worker(std::string& error);
  // Waits for that worker's word that it is ready and confined.
  bool greet(Slot& slot, int channel, std::string& error);
  bool spawn(Slot& slot, std::string& error);
  WorkerOutcome ask(int slot, const AnalysisRequest& request);
  WorkerOutcome fail(Slot& slot, bool timed_out);
  // Removes the private folder of the worker `pid`, which has ended.
  void remove_folder_of(pid_t pid) const;
  // Makes this worker's private folder before it is confined; false on failure.
  bool make_own_folder(std::string& error) const;
  [[noreturn]] void fork_workers(int control);
  [[noreturn]] void serve_requests(int channel, pid_t middle);

  WorkerTaskMaker make_task_;
  const WorkerSettings settings_;
  std::vector<Slot> slots_;
  std::mutex control_lock_;  // guards the helper's channel and pid
  int control_ = -1;
  pid_t helper_ = 0;  // 0 once it has ended and been waited for
};
