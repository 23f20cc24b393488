// Linux: the table of system calls that the layer makes (see Syscalls in
// internal.h), filled with the system's own functions, and the small
// adapters for the calls that have no plain C signature (variadic ones and
// raw system calls).
//
// The system calls that the layer makes and whose failure it handles go
// through this table, so that a test can make one of them fail and the
// layer's own rollback paths run. Each entry is a typed function pointer
// with the system's signature (or, for a variadic or raw system call, a
// fixed one): `real` is the system's, `call` the one in use. `call` is
// atomic (relaxed) because a test swaps it while threads of the layer may
// call it; the calls themselves stay plain: sys.pipe2(fds, O_CLOEXEC).
// Releases (close, munmap, shm_unlink, kill and the reaping waitpid) are
// not in the table: they cannot be rolled back, so their failure has no
// path to test. A kernel fallback joins the table as the entry's `real`.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/arch_linux.h"
#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"


namespace os::impl {

namespace {

int OpenAt(int directory, const char* name, int flags, mode_t mode) { return ::openat(directory, name, flags, mode); }

int FcntlInt(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

long Futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout, std::uint32_t bitset) {
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, bitset);
}

long FutexWaitv(futex_waitv* waiters, unsigned count, unsigned flags, const timespec* timeout, clockid_t clock) {
    return ::syscall(SYS_futex_waitv, waiters, count, flags, timeout, clock);
}

// Through syscall(): glibc's wrapper came in 2.36 (and the call in Linux 5.3).
int PidfdOpen(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

}  // namespace

// In the order of the members of Syscalls.
Syscalls sys = {
    OpenAt,     ::linkat,     ::fstat,   ::fchmod,    ::ftruncate,     ::mmap,     ::pipe2,
    FcntlInt,   Futex,        FutexWaitv, ::poll,     SpawnChild,      PidfdOpen,  ::waitid,
    ::epoll_create1, ::epoll_ctl, ::epoll_wait, ::pthread_create, ::socketpair, ::sendmsg,
};

void RestoreSyscalls() {
    sys.openat.Restore();
    sys.linkat.Restore();
    sys.fstat.Restore();
    sys.fchmod.Restore();
    sys.ftruncate.Restore();
    sys.mmap.Restore();
    sys.pipe2.Restore();
    sys.fcntl.Restore();
    sys.futex.Restore();
    sys.futexWaitv.Restore();
    sys.poll.Restore();
    sys.spawnChild.Restore();
    sys.pidfdOpen.Restore();
    sys.waitid.Restore();
    sys.epollCreate1.Restore();
    sys.epollCtl.Restore();
    sys.epollWait.Restore();
    sys.pthreadCreate.Restore();
    sys.socketpair.Restore();
    sys.sendmsg.Restore();
}

}  // namespace os::impl
