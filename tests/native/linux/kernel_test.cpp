// Linux only: the layer's view of the kernel's newer interfaces agrees with
// what the kernel answers, so that each branch runs where it should: the
// interfaces themselves on this machine's kernel, their fallbacks under
// tests/floor/oldkernel's filter (native_linux_3.10). The questions here are
// other ones than the layer's own probes ask.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "os/linux/internal.h"

namespace {

// The error of a call that a kernel which has it refuses at once.
int ErrorOf(long result) { return result == -1 ? errno : 0; }

TEST(KernelInterfaces, MatchWhatTheKernelAnswers) {
    constexpr long pidfdOpen = 434;
    constexpr long closeRange = 436;
    constexpr long futexWaitv = 449;
    constexpr int pPidfd = 3;
    // pidfd_open of an impossible pid: ESRCH or EINVAL where it exists.
    const bool hasPidfdOpen = ErrorOf(syscall(pidfdOpen, -1, 0)) != ENOSYS;
    // waitid(P_PIDFD) on a descriptor that no process has open: EBADF where
    // P_PIDFD is known, EINVAL where it is not.
    siginfo_t info{};
    const bool hasPidfdWait = ErrorOf(waitid(static_cast<idtype_t>(pPidfd), static_cast<id_t>(INT_MAX), &info,
                                             WEXITED | WNOHANG)) == EBADF;
    // A range whose first is above its last: EINVAL where close_range exists.
    const bool hasCloseRange = ErrorOf(syscall(closeRange, 5u, 4u, 0u)) != ENOSYS;
    // A null vector of two: EFAULT or EINVAL where futex_waitv exists.
    const bool hasFutexWaitv = ErrorOf(syscall(futexWaitv, nullptr, 2u, 0u, nullptr, 1)) != ENOSYS;

    const os::impl::KernelInterfaces& kernel = os::impl::Kernel();
    EXPECT_EQ(kernel.pidfd, hasPidfdOpen && hasPidfdWait);
    EXPECT_EQ(kernel.closeRange, hasCloseRange);
    EXPECT_EQ(kernel.futexWaitv, hasFutexWaitv);
}

}  // namespace
