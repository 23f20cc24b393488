// Linux: the signal state and the descriptors that every started program
// gets from this code, written once for the two starters, the layer's
// CreateProcessA (spawn_child.cpp) and the console helper's start of the
// command (ombrix), both a clone that shares the parent's memory, and the
// reading of a child's end.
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

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "os/arch_linux.h"

namespace os::child {

using arch::Arg;
using arch::kernelSignalCount;
using arch::kernelSigsetSize;
using arch::KernelSigaction;
using arch::Sys;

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

// The kernel's struct linux_dirent64, as getdents64 writes it.
struct KernelDirent {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Parses a /proc/self/fd entry's name; -1 for "." and "..".
inline long DescriptorNumber(const char* name) {
    if (*name < '0' || *name > '9') return -1;
    long number = 0;
    for (; *name >= '0' && *name <= '9'; name++) number = number * 10 + (*name - '0');
    return *name == '\0' ? number : -1;
}

// Closes every descriptor from `first` up that /proc/self/fd lists, read
// into scratch. A batch that closed something starts the listing again, as
// closing may move the entries that follow. False when /proc cannot be read.
inline bool CloseListedDescriptors(unsigned first, char* scratch, std::size_t scratchSize) {
    const long directory = arch::OpenFile("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    for (;;) {
        const long length = Sys(SYS_getdents64, directory, Arg(scratch), static_cast<long>(scratchSize));
        if (length < 0) {
            Sys(SYS_close, directory);
            return false;
        }
        if (length == 0) break;
        bool closed = false;
        for (long at = 0; at < length;) {
            const KernelDirent* entry = reinterpret_cast<const KernelDirent*>(scratch + at);
            const long fd = DescriptorNumber(entry->name);
            if (fd >= static_cast<long>(first) && fd != directory) {
                Sys(SYS_close, fd);
                closed = true;
            }
            at += entry->length;
        }
        if (closed) Sys(SYS_lseek, directory, 0, SEEK_SET);
    }
    Sys(SYS_close, directory);
    return true;
}

// Every descriptor from `first` up, by system calls alone: close_range where
// the kernel has it (5.9; tryCloseRange says so), else those that /proc
// lists (closing every number up to the limit, which the JVM raises to the
// hard limit, costs a start milliseconds), else each one up to the
// descriptor limit.
inline void CloseDescriptorsFrom(unsigned first, bool tryCloseRange, char* scratch, std::size_t scratchSize) {
    constexpr unsigned maxDescriptors = 1u << 20;  // the bound when the limit is unbounded
    if (tryCloseRange && Sys(SYS_close_range, first, ~0u, 0) == 0) return;
    if (CloseListedDescriptors(first, scratch, scratchSize)) return;
    rlimit limit{};
    unsigned end = maxDescriptors;
    if (Sys(SYS_getrlimit, RLIMIT_NOFILE, Arg(&limit)) == 0 && limit.rlim_cur < maxDescriptors)
        end = static_cast<unsigned>(limit.rlim_cur);
    for (unsigned fd = first; fd < end; fd++) Sys(SYS_close, fd);
}

// The exit code of an ended child as a shell reports it: its own code, or
// 128 + N after a death by signal N.
inline std::uint32_t ExitCodeOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status) & 0xFF;
    return 128u + static_cast<std::uint32_t>(info.si_status);
}

}  // namespace os::child
