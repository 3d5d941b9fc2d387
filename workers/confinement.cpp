#include "workers/confinement.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

constexpr int kChannelFd = 3;

// Descriptors 0 and 1 read nothing and write nowhere; the channel is 3 and
// nothing lies above it.
bool keep_only_channel(int& channel, std::string& error) {
  if (channel != kChannelFd) {
    if (::dup2(channel, kChannelFd) < 0) {
      error = std::string("cannot move the channel: ") + std::strerror(errno);
      return false;
    }
    ::close(channel);
    channel = kChannelFd;
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd : {0, 1}) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  if (null > kChannelFd) ::close(null);
  if (::close_range(kChannelFd + 1, ~0U, 0) == 0) return true;
  // Kernels before 5.9: every descriptor the limit allows.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t top = files.rlim_cur == RLIM_INFINITY ? 65536 : files.rlim_cur;
  for (rlim_t fd = kChannelFd + 1; fd < top; ++fd) ::close(static_cast<int>(fd));
  return true;
}

// The bytes of address space this process has mapped now; 0 when /proc
// cannot tell (a root without it).
int64_t mapped_now() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  if (!(statm >> pages)) return 0;
  return pages * ::sysconf(_SC_PAGESIZE);
}

bool hold_address_space(int64_t address_space, std::string& error) {
  const rlimit no_core{0, 0};  // a crash leaves no core file behind
  ::setrlimit(RLIMIT_CORE, &no_core);
  const int64_t now = mapped_now();
  if (address_space <= 0 || now == 0) return true;
  const rlim_t limit = static_cast<rlim_t>(now + address_space);
  const rlimit space{limit, limit};
  if (::setrlimit(RLIMIT_AS, &space) == 0) return true;
  error = std::string("cannot limit the address space: ") + std::strerror(errno);
  return false;
}

// What a strict worker needs to read its channel, decode and analyse a
// photo on threads of its own, and answer: memory, threads, time, signals to
// itself. Opening files, sockets and the rest fail with EPERM.
const int kStrictAllowed[] = {
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendmsg),
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendto),
    SCMP_SYS(close),
    SCMP_SYS(fstat),
    SCMP_SYS(lseek),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(mprotect),
    SCMP_SYS(brk),
    SCMP_SYS(madvise),
    SCMP_SYS(futex),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(getrandom),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(tgkill),
    SCMP_SYS(getrlimit),
    SCMP_SYS(fcntl),
    // A pipe reaches nothing outside the process; the sanitizers' runtime
    // writes memory into one to learn whether it is readable.
    SCMP_SYS(pipe2),
};

// Never, under any confinement: a new program, or reaching into another
// process.
bool add_refusals(scmp_filter_ctx filter, bool allow_by_default) {
  bool ok = seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(execve), 0) == 0 &&
            seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(execveat), 0) == 0;
  if (!allow_by_default) return ok;
  for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
                   SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(ptrace),
                   SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(kill)}) {
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
  }
  return ok;
}

bool add_strict_allowances(scmp_filter_ctx filter) {
  bool ok = true;
  for (int call : kStrictAllowed) ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
  // Threads only (the face search's helpers), never a new process; glibc
  // falls back from clone3 to clone, whose flags the filter can read.
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // A thread may set its own nice value within 0 to 19 (analyses in the
  // background), never another's, never a negative one.
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(setpriority), 3,
                              SCMP_A0_32(SCMP_CMP_EQ, PRIO_PROCESS), SCMP_A1_32(SCMP_CMP_EQ, 0),
                              SCMP_A2_32(SCMP_CMP_LE, 19)) == 0;
  return ok;
}

bool load_filter(Confinement confinement, std::string& error) {
  const bool strict = confinement == Confinement::kStrict;
  scmp_filter_ctx filter = seccomp_init(strict ? SCMP_ACT_ERRNO(EPERM) : SCMP_ACT_ALLOW);
  if (!filter) {
    error = "cannot make a system-call filter";
    return false;
  }
  const bool made = add_refusals(filter, !strict) && (!strict || add_strict_allowances(filter));
  const int loaded = made ? seccomp_load(filter) : -EINVAL;
  seccomp_release(filter);
  if (loaded == 0) return true;
  error =
      std::string("the kernel refused the system-call filter (seccomp): ") + std::strerror(-loaded);
  return false;
}

}  // namespace

bool confine_worker(int& channel, Confinement confinement, int64_t address_space,
                    std::string& error) {
  if (!keep_only_channel(channel, error)) return false;
  if (confinement == Confinement::kNone) return true;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    error = std::string("cannot refuse new privileges: ") + std::strerror(errno);
    return false;
  }
  return hold_address_space(address_space, error) && load_filter(confinement, error);
}
