// Linux: which of the kernel's newer interfaces this kernel has. The layer
// runs on Linux 3.10 and later; where a kernel lacks an interface that it
// would use (all of them came after 3.10), it takes its fallback. Each is
// probed once, at the first question, with a call that changes nothing, and
// the answer is kept for the life of the process.
//
//   pidfd       pidfd_open (5.3) and waitid(P_PIDFD) (5.4). Without: no
//               reaper thread and no pidfd; each process gets a watcher thread
//               that waits for its end by its pid (waitid P_PID with WNOWAIT,
//               so the status stays readable) and then signals the record's
//               endedWord, which waits sleep on (process.cpp, wait.cpp).
//   futexWaitv  futex_waitv (5.16). Without: a wait over several words sleeps
//               on one word of the process that every local change bumps, or
//               on its first shared word for at most a millisecond at a time
//               (futex.cpp).
//   closeRange  close_range (5.9). Without: the child closes its descriptors
//               from 3 up by the list in /proc/self/fd, or every one up to its
//               limit when /proc is missing (spawn_child.cpp).
//
// A kernel that lacks a call answers ENOSYS; so does a seccomp filter that
// refuses it (container runtimes refuse calls newer than they know), which
// is why the probe asks the kernel and never looks at its version.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os/arch_linux.h"
#include "os/linux/internal.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace os::impl {

namespace {

// pidfd_open (5.3) and waitid(P_PIDFD) (5.4), which the layer uses together.
// Our own pid gives a pidfd; waitid on it fails with ECHILD (we are not our
// own child) where P_PIDFD is known, EINVAL where it is not.
bool ProbePidfd() {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0) return false;
    siginfo_t info{};
    const bool waitable = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                                 WEXITED | WNOHANG | WNOWAIT) != 0 &&
                          errno == ECHILD;
    close(pidfd);
    return waitable;
}

// futex_waitv (5.16) with no futexes: EINVAL where it exists.
bool ProbeFutexWaitv() { return syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, 0) != 0 && errno != ENOSYS; }

// close_range (5.9) of the one descriptor that no process can have open.
bool ProbeCloseRange() { return syscall(SYS_close_range, ~0u, ~0u, 0) == 0; }

KernelInterfaces Probe() {
    const int saved = errno;
    KernelInterfaces kernel;
    kernel.pidfd = ProbePidfd();
    kernel.futexWaitv = ProbeFutexWaitv();
    kernel.closeRange = ProbeCloseRange();
    errno = saved;
    return kernel;
}

}  // namespace

const KernelInterfaces& Kernel() {
    static const KernelInterfaces kernel = Probe();  // thread-safe, once
    return kernel;
}

}  // namespace os::impl
