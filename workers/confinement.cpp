#include "workers/confinement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// A worker started as root keeps no capability: none effective, permitted,
// inheritable or ambient, and none in the bounding set (that drop needs
// CAP_SETPCAP, so it comes first). glibc has no wrapper for capget/capset.
bool drop_capabilities(std::string& error) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) {
    error = std::string("cannot read the capabilities: ") + std::strerror(errno);
    return false;
  }
  const bool may_drop_bounding = caps[0].effective & (1U << CAP_SETPCAP);
  for (int cap = 0; may_drop_bounding && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      error = std::string("cannot drop a capability: ") + std::strerror(errno);
      return false;
    }
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);  // EINVAL before Linux 4.3
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) {
    error = std::string("cannot drop the capabilities: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Which confined workers a call is allowed to.
enum class Scope {
  kEvery,   // the service's and the batch's
  kFiles,   // the batch's only: it reads the caller's photos and writes images
  kStrict,  // the service's only
};

// What a call's arguments must be for it to be allowed.
enum class Check {
  kAny,
  kThread,         // clone: CLONE_THREAD set, a thread and never a new process
  kNotExecutable,  // mmap, mprotect, pkey_mprotect: no PROT_EXEC (argument 2)
  kSelf,           // kill, tgkill, tkill: the worker's own pid (argument 0)
  kLowerPriority,  // setpriority: its own thread, to its nice value now or a lower priority
  kNoSuchCall,     // fails with ENOSYS, so that glibc falls back to an older call
  kNoAccess,       // fails with EACCES: a library that looks for an optional file goes on
  kDescriptor,     // newfstatat: AT_EMPTY_PATH (glibc's fstat); a path fails with EACCES
  kOwnLimits,      // prlimit64: its own limits (pid 0 or its own): another's could be lowered
  kPlainFcntl,     // fcntl: descriptor flags, duplicates and locks; never an owner to signal
};

struct Allowance {
  int call;
  Scope scope;  // kStrict: for the service's workers only
  Check check;
};

// The policy: every call a confined worker may make, found by running the
// front ends on the test photos under this filter (and strace -f). Any other
// call kills the worker (SIGSYS): io_uring, pidfd_open and pidfd_getfd,
// ptrace, process_vm_*, sockets, execve, unshare, mount and the rest. The
// libraries a worker would load later (TBB's allocator) are loaded before it
// is confined: mapping their code needs PROT_EXEC.
const Allowance kPolicy[] = {
    // Its channel (a socketpair) and standard error.
    {SCMP_SYS(read), Scope::kEvery, Check::kAny},
    {SCMP_SYS(write), Scope::kEvery, Check::kAny},
    {SCMP_SYS(readv), Scope::kEvery, Check::kAny},
    {SCMP_SYS(writev), Scope::kEvery, Check::kAny},
    {SCMP_SYS(recvmsg), Scope::kEvery, Check::kAny},
    {SCMP_SYS(sendmsg), Scope::kEvery, Check::kAny},
    {SCMP_SYS(recvfrom), Scope::kEvery, Check::kAny},
    {SCMP_SYS(sendto), Scope::kEvery, Check::kAny},
    {SCMP_SYS(ppoll), Scope::kEvery, Check::kAny},
    {SCMP_SYS(poll), Scope::kEvery, Check::kAny},
    {SCMP_SYS(close), Scope::kEvery, Check::kAny},
    {SCMP_SYS(fstat), Scope::kEvery, Check::kAny},
    {SCMP_SYS(lseek), Scope::kEvery, Check::kAny},
    {SCMP_SYS(fcntl), Scope::kEvery, Check::kPlainFcntl},
    // A pipe reaches nothing outside the process; the sanitizers' runtime
    // writes memory into one to learn whether it is readable.
    {SCMP_SYS(pipe2), Scope::kEvery, Check::kAny},
    // Memory: glibc's malloc, the decoders' buffers, thread stacks.
    {SCMP_SYS(mmap), Scope::kEvery, Check::kNotExecutable},
    {SCMP_SYS(mprotect), Scope::kEvery, Check::kNotExecutable},
    {SCMP_SYS(pkey_mprotect), Scope::kEvery, Check::kNotExecutable},
    {SCMP_SYS(munmap), Scope::kEvery, Check::kAny},
    {SCMP_SYS(mremap), Scope::kEvery, Check::kAny},
    {SCMP_SYS(brk), Scope::kEvery, Check::kAny},
    {SCMP_SYS(madvise), Scope::kEvery, Check::kAny},
    {SCMP_SYS(getrlimit), Scope::kEvery, Check::kAny},
    {SCMP_SYS(sysinfo), Scope::kEvery, Check::kAny},          // sysconf's memory size (libtiff)
    {SCMP_SYS(prlimit64), Scope::kEvery, Check::kOwnLimits},  // glibc's getrlimit
    // Threads: the face search's helpers.
    {SCMP_SYS(clone), Scope::kEvery, Check::kThread},
    {SCMP_SYS(clone3), Scope::kEvery, Check::kNoSuchCall},  // its flags are out of reach
    {SCMP_SYS(futex), Scope::kEvery, Check::kAny},
    {SCMP_SYS(set_robust_list), Scope::kEvery, Check::kAny},
    {SCMP_SYS(rseq), Scope::kEvery, Check::kAny},
    {SCMP_SYS(sched_yield), Scope::kEvery, Check::kAny},
    {SCMP_SYS(sched_getaffinity), Scope::kEvery, Check::kAny},
    {SCMP_SYS(getpid), Scope::kEvery, Check::kAny},
    {SCMP_SYS(gettid), Scope::kEvery, Check::kAny},
    {SCMP_SYS(getppid), Scope::kEvery, Check::kAny},
    {SCMP_SYS(exit), Scope::kEvery, Check::kAny},
    {SCMP_SYS(exit_group), Scope::kEvery, Check::kAny},
    // Time and randomness.
    {SCMP_SYS(clock_gettime), Scope::kEvery, Check::kAny},
    {SCMP_SYS(clock_getres), Scope::kEvery, Check::kAny},
    {SCMP_SYS(gettimeofday), Scope::kEvery, Check::kAny},
    {SCMP_SYS(clock_nanosleep), Scope::kEvery, Check::kAny},
    {SCMP_SYS(nanosleep), Scope::kEvery, Check::kAny},
    {SCMP_SYS(getrandom), Scope::kEvery, Check::kAny},
    // Signals, to itself only.
    {SCMP_SYS(rt_sigprocmask), Scope::kEvery, Check::kAny},
    {SCMP_SYS(rt_sigreturn), Scope::kEvery, Check::kAny},
    {SCMP_SYS(rt_sigaction), Scope::kEvery, Check::kAny},
    {SCMP_SYS(sigaltstack), Scope::kEvery, Check::kAny},
    {SCMP_SYS(restart_syscall), Scope::kEvery, Check::kAny},
    {SCMP_SYS(kill), Scope::kEvery, Check::kSelf},
    {SCMP_SYS(tgkill), Scope::kEvery, Check::kSelf},
    {SCMP_SYS(tkill), Scope::kEvery, Check::kSelf},
    // Priority: an analysis in the background lowers its own, for good.
    {SCMP_SYS(getpriority), Scope::kEvery, Check::kAny},
    {SCMP_SYS(setpriority), Scope::kEvery, Check::kLowerPriority},
    // The service's workers open no file; as in OpenSSH's filter, trying
    // fails rather than kills (TBB looks for an optional library, OpenCV
    // for GDAL's plugins).
    {SCMP_SYS(openat), Scope::kStrict, Check::kNoAccess},
    {SCMP_SYS(newfstatat), Scope::kStrict, Check::kDescriptor},
    {SCMP_SYS(open), Scope::kStrict, Check::kNoAccess},
    {SCMP_SYS(statx), Scope::kStrict, Check::kNoAccess},
    {SCMP_SYS(faccessat), Scope::kStrict, Check::kNoAccess},
    {SCMP_SYS(faccessat2), Scope::kStrict, Check::kNoAccess},
    {SCMP_SYS(readlinkat), Scope::kStrict, Check::kNoAccess},
    {SCMP_SYS(readlink), Scope::kStrict, Check::kNoAccess},
    // The batch's files: its photo read, its images written beside a
    // temporary name and renamed into place.
    {SCMP_SYS(openat), Scope::kFiles, Check::kAny},
    // The sanitizers' runtime opens and reads links by the older calls.
    {SCMP_SYS(open), Scope::kFiles, Check::kAny},
    {SCMP_SYS(readlink), Scope::kFiles, Check::kAny},
    {SCMP_SYS(newfstatat), Scope::kFiles, Check::kAny},
    {SCMP_SYS(statx), Scope::kFiles, Check::kAny},
    {SCMP_SYS(pread64), Scope::kFiles, Check::kAny},
    {SCMP_SYS(getdents64), Scope::kFiles, Check::kAny},
    {SCMP_SYS(faccessat), Scope::kFiles, Check::kAny},
    {SCMP_SYS(faccessat2), Scope::kFiles, Check::kAny},
    {SCMP_SYS(renameat), Scope::kFiles, Check::kAny},
    {SCMP_SYS(renameat2), Scope::kFiles, Check::kAny},
    {SCMP_SYS(rename), Scope::kFiles, Check::kAny},
    {SCMP_SYS(unlink), Scope::kFiles, Check::kAny},
    {SCMP_SYS(unlinkat), Scope::kFiles, Check::kAny},
    {SCMP_SYS(ftruncate), Scope::kFiles, Check::kAny},
    {SCMP_SYS(fsync), Scope::kFiles, Check::kAny},
    {SCMP_SYS(fchmod), Scope::kFiles, Check::kAny},
    {SCMP_SYS(umask), Scope::kFiles, Check::kAny},
    // OpenCV's imread looks for GDAL's plugins, which asks the kernel's name.
    {SCMP_SYS(uname), Scope::kFiles, Check::kAny},
};

constexpr int kLowestPriority = 19;  // the highest nice value

// The fcntl commands a worker may give. Not F_SETOWN, F_SETOWN_EX or
// F_SETSIG (the kernel would signal the owner named, the service say, when
// the channel turns readable), nor leases and notifications; F_SETFL only
// without O_ASYNC, which turns that signalling on.
constexpr int kPlainFcntlCommands[] = {
    F_DUPFD,  F_DUPFD_CLOEXEC, F_GETFD,     F_SETFD,      F_GETFL,     F_GETLK,      F_SETLK,
    F_SETLKW, F_OFD_GETLK,     F_OFD_SETLK, F_OFD_SETLKW, F_GET_SEALS, F_GETPIPE_SZ,
};

bool add_allowance(scmp_filter_ctx filter, const Allowance& allowed, pid_t self, int nice_now) {
  const int call = allowed.call;
  switch (allowed.check) {
    case Check::kAny:
      return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    case Check::kThread:
      return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
    case Check::kNotExecutable:
      return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
    case Check::kSelf:
      return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                              SCMP_A0_32(SCMP_CMP_EQ, static_cast<uint32_t>(self))) == 0;
    case Check::kLowerPriority: {
      // One rule a value: the filter compares without a sign, and a nice
      // value may be negative.
      bool ok = true;
      for (int nice = nice_now; nice <= kLowestPriority; ++nice) {
        ok = ok &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 3,
                              SCMP_A0_32(SCMP_CMP_EQ, PRIO_PROCESS), SCMP_A1_32(SCMP_CMP_EQ, 0),
                              SCMP_A2_32(SCMP_CMP_EQ, static_cast<uint32_t>(nice))) == 0;
      }
      return ok;
    }
    case Check::kNoSuchCall:
      return seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0) == 0;
    case Check::kDescriptor:  // a path fails as opening it would
      return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                              SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)) == 0 &&
             seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 1,
                              SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0)) == 0;
    case Check::kNoAccess:
      return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 0) == 0;
    case Check::kOwnLimits:
      return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0_32(SCMP_CMP_EQ, 0)) == 0 &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                              SCMP_A0_32(SCMP_CMP_EQ, static_cast<uint32_t>(self))) == 0;
    case Check::kPlainFcntl: {
      bool ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 2, SCMP_A1_32(SCMP_CMP_EQ, F_SETFL),
                                 SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)) == 0;
      for (int command : kPlainFcntlCommands) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                                    SCMP_A1_32(SCMP_CMP_EQ, static_cast<uint32_t>(command))) == 0;
      }
      return ok;
    }
  }
  return false;
}

bool load_filter(Confinement confinement, std::string& error) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!filter) {
    error = "cannot make a system-call filter";
    return false;
  }
  // A call of another architecture's numbering (int 0x80) is not let by.
  bool made = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
  const pid_t self = ::getpid();
  errno = 0;
  const int nice_now = ::getpriority(PRIO_PROCESS, 0);
  made = made && errno == 0;
  for (const Allowance& allowed : kPolicy) {
    if ((allowed.scope == Scope::kFiles && confinement != Confinement::kFiles) ||
        (allowed.scope == Scope::kStrict && confinement != Confinement::kStrict)) {
      continue;
    }
    made = made && add_allowance(filter, allowed, self, nice_now);
  }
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
  if (!drop_capabilities(error)) return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    error = std::string("cannot refuse new privileges: ") + std::strerror(errno);
    return false;
  }
  return hold_address_space(address_space, error) && load_filter(confinement, error);
}
