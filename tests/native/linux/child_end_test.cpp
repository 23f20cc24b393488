// Linux only: WaitForEventsSince, and WatchChildEnd's event, which a SIGCHLD
// handler sets at a child's end (each case in a fresh process: the handler
// stays installed for the process's life).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "os/helper_linux.h"
#include "os/os.h"

namespace {

TEST(EventsSince, EachEventIsWaitedOnFromItsOwnReading) {
    os::Handle events[2] = {os::CreateEventA(nullptr, 1, 0, nullptr), os::CreateEventA(nullptr, 1, 0, nullptr)};
    os::EventState since[2];
    for (int i = 0; i < 2; i++) ASSERT_TRUE(os::ReadEventState(events[i], &since[i]));
    EXPECT_EQ(os::WaitTimeout, os::WaitForEventsSince(2, events, since, 20));
    // A pulse after the reading and before the wait is seen; the lowest index wins.
    os::PulseEvent(events[1]);
    EXPECT_EQ(os::WaitObject0 + 1, os::WaitForEventsSince(2, events, since, os::Infinite));
    os::PulseEvent(events[0]);
    EXPECT_EQ(os::WaitObject0, os::WaitForEventsSince(2, events, since, os::Infinite));
    // From a reading after the pulses, nothing is signalled.
    for (int i = 0; i < 2; i++) ASSERT_TRUE(os::ReadEventState(events[i], &since[i]));
    EXPECT_EQ(os::WaitTimeout, os::WaitForEventsSince(2, events, since, 0));
    os::SetEvent(events[1]);
    EXPECT_EQ(os::WaitObject0 + 1, os::WaitForEventsSince(2, events, since, 0));
    // Events only, and at least one.
    const os::Handle thread = reinterpret_cast<os::Handle>(
        os::_beginthreadex(nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, nullptr));
    const os::Handle mixed[2] = {events[0], thread};
    EXPECT_EQ(os::WaitFailed, os::WaitForEventsSince(2, mixed, since, 0));
    EXPECT_EQ(static_cast<os::Dword>(EINVAL), os::GetLastError());
    EXPECT_EQ(os::WaitFailed, os::WaitForEventsSince(0, events, since, 0));
    os::WaitForSingleObject(thread, os::Infinite);
    os::CloseHandle(thread);
    for (os::Handle e : events) os::CloseHandle(e);
}

// A child that sleeps `ms`, stops itself when asked, and exits with 3.
pid_t StartChild(int ms, bool stopFirst) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (stopFirst) raise(SIGSTOP);
        usleep(static_cast<useconds_t>(ms) * 1000);
        _exit(3);
    }
    return pid;
}

// The child's exit code as waitid sees it without reaping; -1 when it has
// not ended or has been reaped.
int UnreapedExitCode(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return -1;
    return info.si_status;
}

// Exit 0 when every step held; the step's number otherwise.
int WatchARunningChild() {
    const pid_t pid = StartChild(200, true);
    const os::Handle ended = os::WatchChildEnd(static_cast<os::Dword>(pid));
    if (ended == nullptr) return 1;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED) != 0) return 2;
    if (os::WaitForSingleObject(ended, 50) != os::WaitTimeout) return 3;  // a stop is no end
    kill(pid, SIGCONT);
    if (os::WaitForSingleObject(ended, 10000) != os::WaitObject0) return 4;
    if (UnreapedExitCode(pid) != 3) return 5;  // left to the caller to reap
    if (os::WatchChildEnd(static_cast<os::Dword>(pid)) != nullptr || os::GetLastError() != EBUSY) return 6;
    if (waitpid(pid, nullptr, 0) != pid) return 7;
    return 0;
}

int WatchAChildThatHasEnded() {
    const pid_t pid = StartChild(0, false);
    while (UnreapedExitCode(pid) != 3) usleep(1000);
    const os::Handle ended = os::WatchChildEnd(static_cast<os::Dword>(pid));
    if (ended == nullptr) return 1;
    if (os::WaitForSingleObject(ended, 0) != os::WaitObject0) return 2;
    return 0;
}

TEST(ChildEnd, TheEventIsSetAtTheEndAndTheChildStaysUnreaped) {
#if defined(__SANITIZE_THREAD__)
    EXPECT_EQ(nullptr, os::WatchChildEnd(1));
    EXPECT_EQ(static_cast<os::Dword>(ENOSYS), os::GetLastError());
    GTEST_SKIP() << "ThreadSanitizer defers signal handlers: the helper keeps its threads there";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(WatchARunningChild()), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(WatchAChildThatHasEnded()), testing::ExitedWithCode(0), "");
}

}  // namespace
