// What a confined worker may not do: each forbidden call kills it with
// SIGSYS, under the service's confinement and the batch's, and a worker
// started as root keeps no capability.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "workers/worker_processes.h"

namespace {

// "ok" when the call succeeded, else its errno.
std::string attempt(long result) { return result >= 0 ? "ok" : "errno " + std::to_string(errno); }

// Maps one private anonymous read-write page. The PROT_EXEC cases below start from it, so the
// filter sees only the later change to executable, and the plain mmap row expects this mapping to
// be allowed.
void* writable_page() {
  return ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Each call a worker makes when asked, by name. Those on another process
// aim at the worker's parent, this test: signal 0 and reads, which would
// harm nothing were they let through.
const std::map<std::string, std::function<long()>>& calls() {
  // Built once on first use and kept for the process's life. calling_task looks a call up with
  // at(), so a request naming no entry throws std::out_of_range instead of making any call.
  static const std::map<std::string, std::function<long()>> table = {
      {"io_uring_setup",
       [] {
         // Zeroed parameters and a single entry make a well-formed setup request, so the call's
         // outcome rests on the confinement and not on bad arguments.
         io_uring_params params{};
         return ::syscall(SYS_io_uring_setup, 1, &params);
       }},
      {"pidfd_open", [] { return ::syscall(SYS_pidfd_open, ::getppid(), 0); }},
      {"pidfd_getfd", [] { return ::syscall(SYS_pidfd_getfd, 0, 0, 0); }},
      {"ptrace", [] { return ::ptrace(PTRACE_PEEKDATA, ::getppid(), nullptr, nullptr); }},
      {"process_vm_readv",
       [] {
         // The one byte is both the local destination and the remote source address, which is read
         // in the parent's address space.
         char byte = 0;
         iovec mine{&byte, 1}, theirs{&byte, 1};
         return ::process_vm_readv(::getppid(), &mine, 1, &theirs, 1, 0);
       }},
      {"kill parent", [] { return long{::kill(::getppid(), 0)}; }},
      {"tgkill parent", [] { return ::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0); }},
      {"tkill parent", [] { return ::syscall(SYS_tkill, ::getppid(), 0); }},
      {"kill self", [] { return long{::kill(::getpid(), 0)}; }},
      {"tgkill self", [] { return ::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0); }},
      {"setpriority raising", [] { return long{::setpriority(PRIO_PROCESS, 0, -5)}; }},
      {"setpriority of another", [] { return long{::setpriority(PRIO_PROCESS, ::getppid(), 19)}; }},
      {"setpriority lowering", [] { return long{::setpriority(PRIO_PROCESS, 0, 10)}; }},
      {"mmap PROT_EXEC",
       [] {
         void* page =
             ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         // A failed mmap returns MAP_FAILED rather than a negative number, so it becomes -1 for
         // attempt() to read errno. A mapped page becomes 0 and stays mapped.
         return page == MAP_FAILED ? -1L : 0L;
       }},
      {"mmap", [] { return writable_page() == MAP_FAILED ? -1L : 0L; }},
      {"mprotect PROT_EXEC",
       [] { return long{::mprotect(writable_page(), 4096, PROT_READ | PROT_EXEC)}; }},
      {"pkey_mprotect PROT_EXEC",
       [] {
         // A key of -1 makes pkey_mprotect behave like mprotect, so this row differs from the one
         // above only in which system call asks for execution.
         return ::syscall(SYS_pkey_mprotect, writable_page(), 4096, PROT_READ | PROT_EXEC, -1);
       }},
      {"socket", [] { return long{::socket(AF_INET, SOCK_STREAM, 0)}; }},
      {"fork",
       [] {
         // The child leaves at once through _exit, skipping the parent's exit handlers and stdio
         // buffers. The parent returns the child's pid, positive on success, and does not wait for
         // it.
         const pid_t child = ::fork();
         if (child == 0) ::_exit(0);
         return long{child};
       }},
      {"execve", [] { return long{::execl("/bin/true", "true", nullptr)}; }},
      {"unshare", [] { return long{::unshare(CLONE_NEWUSER)}; }},
      {"mount", [] { return long{::mount("none", "/", "tmpfs", 0, nullptr)}; }},
      {"open", [] { return long{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; }},
      {"prlimit64 of parent",
       [] {
         // Only reads the parent's open-file limit: the new limit is null and the old one is
         // copied out.
         rlimit files{};
         return long{::prlimit(::getppid(), RLIMIT_NOFILE, nullptr, &files)};
       }},
      {"getrlimit",
       [] {
         // The worker's own limit, expected to succeed under both confinements, where the same
         // query aimed at the parent is expected to kill.
         rlimit files{};
         return long{::getrlimit(RLIMIT_NOFILE, &files)};
       }},
      {"fcntl F_SETOWN", [] { return long{::fcntl(2, F_SETOWN, ::getppid())}; }},
      {"fcntl F_SETSIG", [] { return long{::fcntl(2, F_SETSIG, SIGKILL)}; }},
      {"fcntl F_SETFL O_ASYNC",
       [] { return long{::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_ASYNC)}; }},
      {"fcntl F_SETFD", [] { return long{::fcntl(2, F_SETFD, FD_CLOEXEC)}; }},
  };
  return table;
}

// Each call of the maker yields a fresh handler. The handler runs the call named by the request's
// photo field and answers kOk with that call's outcome and a newline, which the test strips again.
WorkerTaskMaker calling_task() {
  return [] {
    return [](const AnalysisRequest& request) {
      // A call the confinement forbids ends the worker before it returns, so no answer comes back,
      // and the outcome's message tells how the worker ended.
      const std::string result = attempt(calls().at(request.photo)()) + "\n";
      return AnalysisAnswer{Status::kOk, result, "", false, false};
    };
  };
}

// The settings are the same but for the confinement, so the test's two passes differ only in it.
WorkerSettings settings_for(Confinement confinement) {
  return {1, confinement, int64_t{1} << 30, 10, nullptr, "confinement_test", ""};
}

// Runs all rows one after another on worker 0 under each confinement. The rows that follow a kill
// still expect their own outcomes, so each run must find a working worker again.
TEST(Confinement, EachForbiddenCallKillsTheWorkerBySigsys) {
  // What each call ends in: "killed" (SIGSYS), "ok" or the errno it fails with.
  struct Row {
    // Must match a key of calls() exactly, or at() throws inside the worker.
    const char* call;
    const char* strict;  // under the service's confinement
    const char* files;   // under the batch's
  };
  // Only the open row differs between the two: the service's confinement refuses it with errno 13,
  // while the batch's lets it through.
  const Row rows[] = {
      {"io_uring_setup", "killed", "killed"},
      {"pidfd_open", "killed", "killed"},
      {"pidfd_getfd", "killed", "killed"},
      {"ptrace", "killed", "killed"},
      {"process_vm_readv", "killed", "killed"},
      {"kill parent", "killed", "killed"},
      {"tgkill parent", "killed", "killed"},
      {"tkill parent", "killed", "killed"},
      {"kill self", "ok", "ok"},
      {"tgkill self", "ok", "ok"},
      {"setpriority raising", "killed", "killed"},
      {"setpriority of another", "killed", "killed"},
      {"setpriority lowering", "ok", "ok"},
      {"mmap PROT_EXEC", "killed", "killed"},
      {"mmap", "ok", "ok"},
      {"mprotect PROT_EXEC", "killed", "killed"},
      {"pkey_mprotect PROT_EXEC", "killed", "killed"},
      {"socket", "killed", "killed"},
      {"fork", "killed", "killed"},
      {"execve", "killed", "killed"},
      {"unshare", "killed", "killed"},
      {"mount", "killed", "killed"},
      {"open", "errno 13", "ok"},  // EACCES: a library may look for a file
      {"prlimit64 of parent", "killed", "killed"},
      {"getrlimit", "ok", "ok"},
      {"fcntl F_SETOWN", "killed", "killed"},
      {"fcntl F_SETSIG", "killed", "killed"},
      {"fcntl F_SETFL O_ASYNC", "killed", "killed"},
      {"fcntl F_SETFD", "ok", "ok"},
  };
  for (Confinement confinement : {Confinement::kStrict, Confinement::kFiles}) {
    const bool strict = confinement == Confinement::kStrict;
    WorkerProcesses workers(calling_task(), settings_for(confinement));
    std::string error;
    // A start failure stops this test with the error text rather than running every row against no
    // worker.
    ASSERT_TRUE(workers.start(error)) << error;
    for (const Row& row : rows) {
      AnalysisRequest request;
      request.photo = row.call;
      const WorkerOutcome outcome = workers.run(0, request);
      const std::string expected = strict ? row.strict : row.files;
      // An answer loses its trailing newline, so "ok\n" compares as "ok". Otherwise only the exact
      // SIGSYS message maps to "killed", and any other ending is compared as it stands, so it
      // fails with its own words.
      const std::string seen =
          outcome.answered ? outcome.answer.text.substr(0, outcome.answer.text.size() - 1)
          : outcome.message == "its worker process ended on signal 31 (SIGSYS)" ? "killed"
                                                                                : outcome.message;
      // Labels a failure with the call and with which confinement was in force.
      EXPECT_EQ(seen, expected) << row.call << (strict ? " (service)" : " (batch)");
    }
  }
}

// The fields of /proc/PID/status, by name.
std::map<std::string, std::string> status_fields(pid_t pid) {
  // Splits each line at its first colon and skips the spaces and tabs after it, so
  // "CapEff:\t0000000000000000" maps CapEff to the sixteen digits. A line with no colon is
  // skipped, and a missing file leaves the map empty.
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

TEST(Confinement, AWorkerStartedAsRootKeepsNoCapability) {
  // A worker started by an unprivileged user holds no capabilities to begin with, so the check
  // would prove nothing.
  if (::geteuid() != 0) GTEST_SKIP() << "only root has capabilities to drop";
  for (Confinement confinement : {Confinement::kStrict, Confinement::kFiles}) {
    WorkerProcesses workers(calling_task(), settings_for(confinement));
    std::string error;
    ASSERT_TRUE(workers.start(error)) << error;
    // Read straight after start, before any request, so the status shows what the confinement
    // leaves from the outset.
    auto fields = status_fields(workers.pid(0));
    ASSERT_FALSE(fields.empty());
    // All five sets must be empty. A clear effective set alone would still let the permitted set
    // raise it again, and the bounding and ambient sets govern what later programs could gain.
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      EXPECT_EQ(fields[set], "0000000000000000")
          << set << ", confinement " << static_cast<int>(confinement);
    }
    // NoNewPrivs 1 stops execve from granting privileges. Seccomp 2 is the kernel's code for
    // filter mode, as opposed to 0 (off) and 1 (strict).
    EXPECT_EQ(fields["NoNewPrivs"], "1");
    EXPECT_EQ(fields["Seccomp"], "2");
  }
}

}  // namespace
