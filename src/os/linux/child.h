// Linux: the signal state that every started program gets from this code,
// written once for the two starters, the layer's CreateProcessA
// (spawn_child.cpp, a clone that shares the parent's memory) and the console
// helper (a fork, ombrix_linux.cpp), and the reading of a child's end.
// Header-only, so that the helper links only what it includes and the
// uninstrumented spawn_child.cpp stays uninstrumented.
//
// A started program gets an empty signal mask and every signal at its
// default disposition, whatever its starter blocks or ignores: an exec keeps
// both the mask and the ignored signals. Both are set through the system
// calls themselves: glibc's sigaction refuses, and its sigprocmask leaves
// out, glibc's own internal signals 32 and 33, so a program would otherwise
// start with those ignored or blocked. Only system calls are made (no lock,
// no allocation), so both functions may run between fork or clone and exec.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace os::child {

// The kernel's signals on x86_64, 1 to 64, and its sigset_t of one bit each.
constexpr int kernelSignalCount = 64;
constexpr long kernelSigsetSize = 8;

// The kernel's own struct sigaction on x86_64, as rt_sigaction takes it.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
};

// One signal back at its default.
inline void ResetSignalDisposition(int signalNumber) {
    const KernelSigaction defaults{};  // SIG_DFL, no flags, an empty mask
    syscall(SYS_rt_sigaction, signalNumber, &defaults, nullptr, kernelSigsetSize);
}

// Every signal back at its default (SIGKILL and SIGSTOP cannot be changed).
// An exec puts a caught signal back at its default by itself; an ignored one
// it keeps. So a starter that knows for certain which of its signals are
// ignored may reset those alone (the console helper does, as it owns every
// disposition of its own process). A starter that shares the JVM's memory
// resets them all: the JVM and any library in it may change a disposition
// at any moment, and no handler of theirs may run in the child between its
// emptied mask and its exec (62 calls, about 11 us on this machine; a
// cached set would go stale, and reading the set per start, from
// /proc/self/status or by 64 queries, costs as much as the resets).
inline void ResetSignalDispositions() {
    for (int signalNumber = 1; signalNumber <= kernelSignalCount; signalNumber++) {
        if (signalNumber == SIGKILL || signalNumber == SIGSTOP) continue;
        ResetSignalDisposition(signalNumber);
    }
}

// The calling thread's signal mask emptied.
inline void ClearSignalMask() {
    const std::uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kernelSigsetSize);
}

// The exit code of an ended child as a shell reports it: its own code, or
// 128 + N after a death by signal N.
inline std::uint32_t ExitCodeOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status) & 0xFF;
    return 128u + static_cast<std::uint32_t>(info.si_status);
}

}  // namespace os::child
