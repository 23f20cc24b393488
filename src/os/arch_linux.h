// Linux: what the layer (os/linux/) and the console helper must know of
// the processor architecture, x86_64 or aarch64, and nowhere else: the raw
// system calls as the kernel numbers and takes them, the kernel's signal
// records, and the symbol versions of the oldest glibc (glibc_floor.cpp).
// Header-only, as child_linux.h is, so that the helper and the uninstrumented
// spawn_child.cpp take it in without linking anything.
//
// The raw calls. aarch64 has the kernel's generic call table, which left out
// the calls that a newer one covers: there is no open, dup2, pipe, poll or
// fork, only openat, dup3, pipe2, ppoll and clone. The raw calls here are
// therefore the ones that both architectures have (x86_64 has openat and
// dup3 since Linux 2.6.27, long before the 3.10 floor), so the child's start
// is one code on both: OpenFile and MoveDescriptor below. pipe, poll and
// fork are made through glibc, which makes the call that the architecture
// has. So is clone: the raw call takes its arguments in another order on
// aarch64 than on x86_64 (the thread pointer before the child's tid word,
// not after it), but the starts go through glibc's __clone, whose C
// signature is the same on both, and never make the raw call.
//
// The calls that came after Linux 5.1 have one number on every
// architecture (424 and up), so the fallback numbers below, for headers
// older than the calls, hold on both.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "Trovik's Linux layer is built for x86_64 and aarch64 only: see os/arch_linux.h"
#endif

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

// A function's version in the oldest glibc that the module runs on, 2.17
// (glibc_floor.cpp): on x86_64 the version that the function first had,
// given as the argument; on aarch64 always GLIBC_2.17, the version that
// glibc began that architecture with and gave every function it had then.
#if defined(__x86_64__)
#define TROVIK_GLIBC_FIRST(x86_64Version) x86_64Version
#else
#define TROVIK_GLIBC_FIRST(x86_64Version) "GLIBC_2.17"
#endif

namespace os::arch {

// The structure version that glibc before 2.33 passed to __xstat, __fxstat
// and __fxstatat (_STAT_VER): the kernel's struct stat is version 1 on
// x86_64, and on aarch64 the generic one, version 0.
#if defined(__x86_64__)
constexpr int statVersion = 1;
#else
constexpr int statVersion = 0;
#endif

// The kernel's signals, 1 to 64 on both, and its sigset_t of one bit each.
constexpr int kernelSignalCount = 64;
constexpr long kernelSigsetSize = 8;

// The kernel's own struct sigaction as rt_sigaction takes it: the same
// fields in the same order on both (aarch64 too has SA_RESTORER, so the
// generic record keeps its restorer).
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
};

// A raw system call: its result, or minus its errno. Leaves errno alone, as
// a child that shares its parent's memory (and so its errno) must.
inline long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    const long result = syscall(number, a, b, c, d);
    return result < 0 ? -errno : result;
}

template <typename T>
long Arg(T* pointer) {
    return reinterpret_cast<long>(pointer);
}

// open(path, flags), as openat at the working directory.
inline long OpenFile(const char* path, int flags) { return Sys(SYS_openat, AT_FDCWD, Arg(path), flags); }

// dup2(from, to), as dup3 without flags. The two differ only when `from`
// and `to` are one descriptor (dup3 refuses that with EINVAL), which no
// caller passes.
inline long MoveDescriptor(int from, int to) { return Sys(SYS_dup3, from, to, 0); }

}  // namespace os::arch
