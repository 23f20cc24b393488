// The command's side of its start, from the clone to the exec, on a stack
// of its own in the helper's memory, with every signal blocked on entry.
//
// In its own process group, with SIGPIPE back at its default, an empty mask,
// and SIGKILL as
// its parent-death signal, so that the command does not outlive a helper
// that is killed. The parent-death signal follows the thread that cloned,
// the helper's main thread, which lives until the helper exits; a helper
// that died before the prctl took effect would go unnoticed, so the parent
// is checked after it: if it is no longer the helper, the command does not
// start. (An exec of a set-user-id program clears the parent-death signal;
// such a command is not tied to the helper.) Then its fds 0..2 are the
// pipes, nothing from 3 up stays open, and execvp runs the command: the PATH
// of our environment, and a file without "#!" that the kernel cannot run
// goes to /bin/sh.
//
// The helper's dispositions are known in full: the library's layer starts it
// with every signal at its default and an empty mask (as it starts every
// program, and as its spawn server hands them on), and the helper itself
// changes only SIGPIPE, to ignored (glibc's own signals 32 and 33 it may
// catch, never ignore). The exec resets whatever is caught, so SIGPIPE is
// the one signal to reset here. Whoever starts the helper otherwise (it
// says it is not for general use) hands its ignored signals on, as a
// shell's nohup does.
//
// The child calls glibc only for execvp, whose search keeps to the stack.
// This file is built without sanitizer instrumentation: the child runs on a
// stack that no sanitizer knows of.
#include "command_start_linux.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "protocol/protocol.h"
#include "os/child_linux.h"

// glibc's own name of clone, as the layer's spawn calls it: a sanitizer's
// clone interceptor would take the child for a fork's child.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace {

using os::child::Sys;

// Large enough for execvp's search and its /bin/sh fallback, which keep
// their buffers and the new argv on the stack.
constexpr std::size_t childStackSize = 1024 * 1024;
constexpr std::uint64_t allSignals = ~0ull;

int Failed(CommandStart& start, long negativeErrno) {
    start.error.store(static_cast<int>(-negativeErrno), std::memory_order_relaxed);
    return protocol::exitCannotStart;
}

int RunCommand(void* argument) {
    CommandStart& start = *static_cast<CommandStart*>(argument);
    long done = Sys(SYS_setpgid, 0, 0);
    if (done < 0) return Failed(start, done);
    os::child::ResetSignalDisposition(SIGPIPE);
    done = Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (done < 0) return Failed(start, done);
    if (Sys(SYS_getppid) != start.helperPid) return Failed(start, -ESRCH);  // the helper is gone
    for (int fd = 0; fd < 3; fd++) {
        // The sources are 3 or above, so no move here clobbers another's.
        done = os::arch::MoveDescriptor(start.standard[fd], fd);
        if (done < 0) return Failed(start, done);
    }
    os::child::CloseDescriptorsFrom(3, true, start.scratch, sizeof start.scratch);
    os::child::ClearSignalMask();
    execvp(start.words[0], start.words);
    return Failed(start, -errno);  // errno is the helper's thread's own: the helper is stopped
}

}  // namespace

namespace {

// The helper starts one command in its life, so the stack is part of its
// image: nothing is mapped or unmapped on the launch's way, and the pages
// that the child touches are the only ones it ever gets.
alignas(64) char commandStack[childStackSize];

}  // namespace

pid_t StartCommandChild(CommandStart* start) {
    void* const stack = commandStack;
    start->error.store(0, std::memory_order_relaxed);
    std::uint64_t previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &allSignals, &previous, os::child::kernelSigsetSize);
    const pid_t child = __clone(RunCommand, static_cast<char*>(stack) + childStackSize,
                                CLONE_VM | CLONE_VFORK | SIGCHLD, start);
    const int cloneError = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, os::child::kernelSigsetSize);
    errno = cloneError;
    return child;
}
