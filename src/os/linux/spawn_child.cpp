// Linux: the start of a child process, from the clone to its exec.
//
// The child is made by clone(CLONE_VM | CLONE_VFORK), as glibc's own
// posix_spawn makes it: it runs in the parent's memory, on a stack of its
// own, while the parent's calling thread sleeps until the child has called
// execve or exited. It reads the plan that the parent prepared (ChildPlan in
// internal.h) and writes only the plan's `error`. It uses system calls
// alone: no lock, no allocation and no errno of its own. Everything here runs
// with every signal blocked until just before the exec, and every handler is
// reset first, so no handler of the parent (the JVM's) ever runs in the
// child, where it would act on the parent's memory.
//
// The steps, each failing the start with its errno: signal dispositions to
// their defaults; a new session when asked; the standard descriptors; the
// working directory; every descriptor from 3 up closed; an empty signal
// mask; execve.
//
// This file is built without sanitizer instrumentation: the child runs
// code of the parent's memory on a stack that no sanitizer knows of.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "os/child_linux.h"
#include "os/linux/internal.h"

// glibc's own name of clone (clone is its weak alias, on every glibc). The
// spawn calls it by this name because a sanitizer's clone interceptor
// takes the child for a fork's child and marks its state so, in memory
// that a CLONE_VM child shares with the parent.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace os::impl {

namespace {

constexpr std::size_t childStackSize = 64 * 1024;
using child::kernelSigsetSize;
constexpr std::uint64_t allSignals = ~0ull;

using child::Arg;
using child::Sys;

int Failed(ChildPlan& plan, long negativeErrno) {
    plan.error.store(static_cast<int>(-negativeErrno), std::memory_order_relaxed);
    return 127;  // the exit status of a child that never ran its program; the parent reaps it
}

long SetStandardDescriptor(int fd, int source) {
    if (source == ChildPlan::keepStandard) return 0;
    if (source == ChildPlan::nullStandard) {
        const long opened = arch::OpenFile("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0 || opened == fd) return opened < 0 ? opened : 0;
        const long moved = arch::MoveDescriptor(static_cast<int>(opened), fd);
        Sys(SYS_close, opened);
        return moved < 0 ? moved : 0;
    }
    // Sources are 3 or above (CreatePipe keeps them there), so no move here
    // clobbers the source of another, nor meets itself.
    const long moved = arch::MoveDescriptor(source, fd);
    return moved < 0 ? moved : 0;
}

// The child, on its own stack; every signal is blocked on entry.
int RunChild(void* argument) {
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    child::ResetSignalDispositions();
    long done = plan.newSession ? Sys(SYS_setsid) : 0;
    if (done < 0) return Failed(plan, done);
    for (int fd = 0; fd < 3; fd++) {
        done = SetStandardDescriptor(fd, plan.standard[fd]);
        if (done < 0) return Failed(plan, done);
    }
    if (plan.directory != nullptr) {
        done = Sys(SYS_chdir, Arg(plan.directory));
        if (done < 0) return Failed(plan, done);
    }
    // The fourth descriptor is 10 or above, so the move never meets itself
    // (and so always clears close-on-exec).
    unsigned firstClosed = 3;
    if (plan.fourthDescriptor >= 0) {
        done = arch::MoveDescriptor(plan.fourthDescriptor, 3);
        if (done < 0) return Failed(plan, done);
        firstClosed = 4;
    }
    child::CloseDescriptorsFrom(firstClosed, plan.closeRange, plan.scratch.data(), plan.scratch.size());
    child::ClearSignalMask();
    done = Sys(SYS_execve, Arg(plan.program), Arg(plan.argv), Arg(plan.envp));
    return Failed(plan, done);
}

}  // namespace

// Runs on the caller's thread. The mask is blocked with the raw call, which,
// unlike pthread_sigmask, blocks glibc's own two signals too.
int SpawnChild(ChildPlan* plan, pid_t* pid) {
    void* stack = mmap(nullptr, childStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return errno;
    plan->error.store(0, std::memory_order_relaxed);
    std::uint64_t previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &allSignals, &previous, kernelSigsetSize);
    const pid_t child = __clone(RunChild, static_cast<char*>(stack) + childStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              plan);
    const int cloneError = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, kernelSigsetSize);
    munmap(stack, childStackSize);
    if (child < 0) return cloneError;
    // CLONE_VFORK: the child has exec'd or exited by now, so `error` is final.
    const int error = plan->error.load(std::memory_order_relaxed);
    if (error != 0) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    *pid = child;
    return 0;
}

}  // namespace os::impl
