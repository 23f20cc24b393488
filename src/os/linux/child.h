// Linux: the start that every program gets from this code, written once for
// the two starters, the layer's CreateProcessA (posix_spawn, spawn.cpp) and
// the console helper (fork and exec, ombrix_linux.cpp), and the reading of
// a child's end. Header-only: the helper links only what it includes.
//
// A started program gets an empty signal mask and every signal at its
// default disposition, whatever its starter blocks or ignores; an exec keeps
// both the mask and the ignored signals, so they must be reset on purpose.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace os::child {

// An empty signal mask.
inline sigset_t NoSignals() {
    sigset_t none;
    sigemptyset(&none);
    return none;
}

// Every signal, glibc's internal 32 and 33 included. Filled byte by byte,
// not with sigfillset, which leaves those two out: glibc's posix_spawn would
// then set them to SIG_IGN in the child, and an exec keeps that. glibc's
// sigset_t is a plain bit array, one bit per signal, copied as it is.
inline sigset_t EverySignal() {
    sigset_t all;
    std::memset(&all, 0xFF, sizeof all);
    return all;
}

// The kernel's own sigaction record for x86_64 (rt_sigaction), with a mask
// of the kernel's 64 signals.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
constexpr int kernelSignalCount = 64;

// For a child between fork and exec: every signal back at its default and
// an empty mask. Straight through the system calls, since glibc's sigaction
// refuses its internal signals; async-signal-safe, so it may run in the
// child of a process with threads. SIGKILL and SIGSTOP, which cannot be
// changed, refuse quietly.
inline void ResetSignals() {
    KernelSigaction standard{};
    standard.handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber <= kernelSignalCount; signalNumber++)
        syscall(SYS_rt_sigaction, signalNumber, &standard, nullptr, sizeof standard.mask);
    const std::uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

// The exit code of an ended child as a shell reports it: its own code, or
// 128 + N after a death by signal N.
inline std::uint32_t ExitCodeOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status) & 0xFF;
    return 128u + static_cast<std::uint32_t>(info.si_status);
}

}  // namespace os::child
