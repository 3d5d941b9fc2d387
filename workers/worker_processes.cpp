#include "workers/worker_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "cores/cpu_count.h"
#include "workers/channel.h"

namespace {

// A photo's answer: its JSON, with a normalised image in base64, or its line.
constexpr uint64_t kMostAnswerBytes = uint64_t{64} << 20;

// Workers and their helper finish what they do when the service or batch
// is told to stop, and end when their channel closes.
void ignore_stop_signals() {
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(s, SIG_IGN);
}

std::string ended_how(int status, std::string& reason) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* abbreviation = ::sigabbrev_np(number);
    reason = "signal";
    return "its worker process ended on signal " + std::to_string(number) +
           (abbreviation ? std::string(" (SIG") + abbreviation + ")" : "");
  }
  reason = "exit";
  return "its worker process exited with status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

int64_t worker_address_space(int64_t max_pixels) {
  if (max_pixels > (int64_t{1} << 36)) return 0;  // no limit worth the name
  const int64_t cores = usable_cpus();
  return 2 * ((int64_t{16} << 20) + 20 * max_pixels) + (int64_t{1} << 30) +
         cores * (int64_t{72} << 20);
}

WorkerProcesses::WorkerProcesses(WorkerTaskMaker make_task, WorkerSettings settings)
    : make_task_(std::move(make_task)), settings_(settings), slots_(settings.count) {}

WorkerProcesses::~WorkerProcesses() {
  if (control_ >= 0) ::close(control_);
  for (Slot& slot : slots_) {
    if (slot.fd < 0) continue;
    ::close(slot.fd);
    ::kill(slot.pid, SIGKILL);
    ::waitpid(slot.pid, nullptr, 0);
    remove_folder_of(slot.pid);
  }
  if (helper_ > 0) ::waitpid(helper_, nullptr, 0);
}

bool WorkerProcesses::start(std::string& error) {
  // Workers are orphaned by the helper's short-lived middle process: they
  // become this process's children, so that it learns how each one ended.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    error = std::string("cannot adopt worker processes: ") + std::strerror(errno);
    return false;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    error = std::string("cannot make a channel: ") + std::strerror(errno);
    return false;
  }
  helper_ = ::fork();
  if (helper_ < 0) {
    error = std::string("cannot fork: ") + std::strerror(errno);
    return false;
  }
  if (helper_ == 0) {
    ::close(ends[0]);
    fork_workers(ends[1]);
  }
  ::close(ends[1]);
  control_ = ends[0];
  // Every worker asked for before any is waited for: they start together.
  std::vector<int> channels;
  for (size_t i = 0; i < slots_.size(); ++i) {
    channels.push_back(request_worker(error));
    if (channels.back() < 0) return false;
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!greet(slots_[i], channels[i], error)) return false;
  }
  return true;
}

void WorkerProcesses::fork_workers(int control) {
  ::prctl(PR_SET_NAME, "faceprobe-fork", 0, 0, 0);
  ignore_stop_signals();
  // Holds nothing of the parent's (its standard output, a table, a socket).
  std::string error;
  if (!confine_worker(control, Confinement::kNone, 0, error)) ::_exit(1);
  for (;;) {
    const int channel = receive_descriptor(control);
    if (channel < 0) ::_exit(0);
    // The middle process ends only once this one has closed its copy of
    // the channel, and the worker greets only once the middle has ended: so
    // a worker that dies after its greeting is seen to, its channel ended.
    int released[2];
    if (::pipe2(released, O_CLOEXEC) != 0) {
      ::close(channel);  // the front end hears that the worker did not start
      continue;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::close(control);
      ::close(released[1]);
      const pid_t self = ::getpid();
      if (::fork() == 0) {
        ::close(released[0]);
        serve_requests(channel, self);
      }
      char byte;
      while (::read(released[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(channel);
    ::close(released[0]);
    ::close(released[1]);
    if (middle > 0) ::waitpid(middle, nullptr, 0);
  }
}

void WorkerProcesses::serve_requests(int channel, pid_t middle) {
  ::prctl(PR_SET_NAME, "faceprobe-work", 0, 0, 0);
  // Not ready before the front end has adopted it: until then only the
  // middle process could learn how it ended, and the front end's waitpid
  // would find no such child.
  while (::getppid() == middle) ::usleep(100);
  WorkerTask task = make_task_();
  std::string error;
  if (!make_own_folder(error) ||
      !confine_worker(channel, settings_.confinement, settings_.address_space, error)) {
    send_frame(channel, refusal(error));
    ::_exit(1);
  }
  if (!send_frame(channel, greeting(::getpid()))) ::_exit(0);
  std::string message;
  AnalysisRequest request;
  // The parent's stdio buffers were copied by the fork: _exit, never exit.
  while (receive_frame(channel, message, nullptr) == Received::kFrame) {
    if (!decode_request(message, request)) ::_exit(1);
    if (!send_frame(channel, encode_answer(task(request)))) ::_exit(0);
  }
  ::_exit(0);
}

bool WorkerProcesses::make_own_folder(std::string& error) const {
  if (settings_.temporary_root.empty()) return true;
  const std::string own = settings_.temporary_root + "/" + std::to_string(::getpid());
  if (::mkdir(own.c_str(), 0700) == 0 && ::setenv("OPENCV_TEMP_PATH", own.c_str(), 1) == 0) {
    return true;
  }
  error = "cannot make the folder " + own + ": " + std::strerror(errno);
  return false;
}

void WorkerProcesses::remove_folder_of(pid_t pid) const {
  if (settings_.temporary_root.empty() || pid <= 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(settings_.temporary_root) / std::to_string(pid),
                              ignored);
}

int WorkerProcesses::request_worker(std::string& error) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = std::string("cannot make a channel: ") + std::strerror(errno);
    return -1;
  }
  bool sent;
  {
    std::lock_guard<std::mutex> hold(control_lock_);
    sent = send_descriptor(control_, ends[1]);
  }
  ::close(ends[1]);
  if (sent) return ends[0];
  ::close(ends[0]);
  error = "the process that starts workers has ended";
  return -1;
}

bool WorkerProcesses::greet(Slot& slot, int channel, std::string& error) {
  std::string hello;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  pid_t pid = 0;
  if (receive_frame(channel, hello, &deadline) != Received::kFrame ||
      !read_greeting(hello, pid, error)) {
    ::close(channel);
    if (error.empty()) error = "a worker did not start";
    return false;
  }
  // The worker names itself: the pair's credentials are this process's.
  slot.fd = channel;
  slot.pid = pid;
  return true;
}

bool WorkerProcesses::spawn(Slot& slot, std::string& error) {
  const int channel = request_worker(error);
  return channel >= 0 && greet(slot, channel, error);
}

WorkerOutcome WorkerProcesses::run(int slot_index, const AnalysisRequest& request) {
  WorkerOutcome outcome = ask(slot_index, request);
  if (!outcome.answered) {
    const std::string subject = request.photo_path.empty() ? "an upload" : request.photo_path;
    // Slots fail at once when a photo kills each worker; std::cerr is no
    // place for two threads at a time.
    static std::mutex telling;
    std::lock_guard<std::mutex> hold(telling);
    std::cerr << settings_.program + ": " + subject + " was not analysed: " + outcome.message + "\n"
              << std::flush;
  }
  return outcome;
}

WorkerOutcome WorkerProcesses::ask(int slot_index, const AnalysisRequest& request) {
  Slot& slot = slots_[static_cast<size_t>(slot_index)];
  WorkerOutcome outcome;
  // An idle worker sends nothing: a readable channel means it has ended
  // (killed from outside, the OOM killer), and the request goes to another.
  pollfd idle{slot.fd, POLLIN, 0};
  if (slot.fd >= 0 && ::poll(&idle, 1, 0) > 0) outcome.idle_reason = fail(slot, false).reason;
  std::string error;
  if (slot.fd < 0 && !spawn(slot, error)) {
    outcome.reason = "start";
    outcome.message = "no worker process could be started: " + error;
    return outcome;
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(settings_.timeout_seconds));
  Received got = Received::kEnded;
  std::string answer;
  ++slot.requests;
  // A worker is not trusted with the parent's memory: its answer is bounded.
  if (send_frame(slot.fd, encode_request(request))) {
    got = receive_frame(slot.fd, answer, &deadline, kMostAnswerBytes);
  }
  if (got == Received::kFrame && decode_answer(answer, outcome.answer)) {
    outcome.answered = true;
    return outcome;
  }
  if (got == Received::kFrame) {
    fail(slot, false);
    outcome.reason = "exit";
    outcome.message = "its worker process's answer made no sense";
    spawn(slot, error);
    return outcome;
  }
  const std::string idle_reason = outcome.idle_reason;
  outcome = fail(slot, got == Received::kTimedOut);
  outcome.idle_reason = idle_reason;
  spawn(slot, error);
  return outcome;
}

WorkerOutcome WorkerProcesses::fail(Slot& slot, bool timed_out) {
  WorkerOutcome outcome;
  ::close(slot.fd);
  // A worker that closed its channel but lives on is ended too.
  ::kill(slot.pid, SIGKILL);
  int status = 0;
  const bool reaped = ::waitpid(slot.pid, &status, 0) == slot.pid;
  remove_folder_of(slot.pid);
  if (reaped && settings_.ended) settings_.ended(slot.pid);
  if (timed_out) {
    outcome.reason = "timeout";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", settings_.timeout_seconds);
    outcome.message = std::string("the analysis took more than ") + seconds +
                      " s; its worker process was stopped";
  } else if (reaped) {
    outcome.message = ended_how(status, outcome.reason);
  } else {
    outcome.reason = "exit";
    outcome.message = "its worker process ended";
  }
  slot = Slot{};
  return outcome;
}

void WorkerProcesses::discard(int slot) {
  Slot& worker = slots_[static_cast<size_t>(slot)];
  if (worker.fd >= 0) fail(worker, false);
  std::string error;
  spawn(worker, error);  // or the slot's next request tries again
}

bool WorkerProcesses::spent(int slot) const {
  const int bound = settings_.photos_per_worker;
  return bound > 0 && slots_[static_cast<size_t>(slot)].requests >= bound;
}

pid_t WorkerProcesses::pid(int slot) const { return slots_[static_cast<size_t>(slot)].pid; }

bool WorkerProcesses::can_replace() {
  std::lock_guard<std::mutex> hold(control_lock_);
  if (helper_ > 0 && ::waitpid(helper_, nullptr, WNOHANG) == helper_) helper_ = 0;
  return helper_ > 0;
}
