// Linux only: the idle threads of _beginthreadex, which serve the next starts
// as new threads would, and leave once idle.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"
#include "os/os.h"

namespace {

using os::impl::IdleThreadCount;
using os::impl::maxIdleThreads;

// What a routine saw of the thread it ran on.
struct Seen {
    pid_t tid = 0;
    os::Dword lastErrorAtStart = 99;
};

unsigned OS_STDCALL Record(void* argument) {
    Seen* seen = static_cast<Seen*>(argument);
    seen->tid = static_cast<pid_t>(gettid());
    seen->lastErrorAtStart = os::GetLastError();
    os::SetLastError(77);  // left behind for whatever the thread runs next
    return 0;
}

// Records its thread's id, then waits for the event.
struct Waiter {
    os::Handle go = nullptr;
    std::atomic<pid_t> tid{0};
};

unsigned OS_STDCALL WaitForGo(void* argument) {
    Waiter* waiter = static_cast<Waiter*>(argument);
    waiter->tid = static_cast<pid_t>(gettid());
    os::WaitForSingleObject(waiter->go, os::Infinite);
    return 0;
}

// Runs routine on a _beginthreadex thread and waits for its end.
bool RunToItsEnd(unsigned stackSize, os::ThreadRoutine routine, void* argument) {
    const os::Handle thread =
        reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, stackSize, routine, argument, 0, nullptr));
    if (thread == nullptr) return false;
    const bool ended = os::WaitForSingleObject(thread, 10000) == os::WaitObject0;
    os::CloseHandle(thread);
    return ended;
}

std::vector<pid_t> Tasks() {
    std::vector<pid_t> tasks;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return tasks;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') tasks.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    closedir(dir);
    return tasks;
}

bool TaskExists(pid_t tid) {
    for (const pid_t task : Tasks())
        if (task == tid) return true;
    return false;
}

// Polls until done() holds, for at most five seconds (several idle times).
template <typename Done>
bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(IdleThreads, AnEndedThreadServesTheNextStartAsANewOneAndLeavesWhenIdle) {
    Seen first, second, ownStack;
    ASSERT_TRUE(RunToItsEnd(0, Record, &first));
    ASSERT_TRUE(Eventually([] { return IdleThreadCount() == 1; }));
    ASSERT_TRUE(RunToItsEnd(0, Record, &second));
    EXPECT_EQ(second.tid, first.tid) << "the idle thread ran the next routine";
    EXPECT_EQ(0u, second.lastErrorAtStart) << "each routine starts with the last error at 0";
    // A stack size of its own always gets a thread of its own, which does not stay.
    ASSERT_TRUE(Eventually([] { return IdleThreadCount() == 1; }));
    ASSERT_TRUE(RunToItsEnd(256 * 1024, Record, &ownStack));
    EXPECT_NE(ownStack.tid, first.tid);
    EXPECT_EQ(0u, ownStack.lastErrorAtStart);
    EXPECT_TRUE(Eventually([&] { return !TaskExists(ownStack.tid); }));
    EXPECT_EQ(1u, IdleThreadCount());
    EXPECT_TRUE(Eventually([&] { return IdleThreadCount() == 0 && !TaskExists(first.tid); }))
        << "the idle thread ends after its idle time";
}

// Counted by the threads' own ids: a sanitizer's runtime has threads of its own.
TEST(IdleThreads, AtMostTheirNumberWaitAndAllLeaveWhenIdle) {
    ASSERT_TRUE(Eventually([] { return IdleThreadCount() == 0; }));
    const os::Handle go = os::CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(nullptr, go);
    std::vector<Waiter> waiters(maxIdleThreads + 8);
    std::vector<os::Handle> threads;
    for (Waiter& waiter : waiters) {
        waiter.go = go;
        threads.push_back(
            reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, WaitForGo, &waiter, 0, nullptr)));
        ASSERT_NE(nullptr, threads.back());
    }
    ASSERT_TRUE(Eventually([&] {
        for (const Waiter& waiter : waiters)
            if (waiter.tid == 0) return false;
        return true;
    }));
    const auto alive = [&] {
        std::size_t count = 0;
        for (const Waiter& waiter : waiters) count += TaskExists(waiter.tid) ? 1 : 0;
        return count;
    };
    EXPECT_EQ(waiters.size(), alive()) << "every start of a busy moment got a thread of its own";
    os::SetEvent(go);
    for (const os::Handle thread : threads) {
        EXPECT_EQ(os::WaitObject0, os::WaitForSingleObject(thread, 10000));
        os::CloseHandle(thread);
    }
    EXPECT_TRUE(Eventually([&] { return alive() == maxIdleThreads; }))
        << "the threads beyond the idle ones end at once";
    EXPECT_EQ(maxIdleThreads, IdleThreadCount());
    EXPECT_TRUE(Eventually([&] { return alive() == 0 && IdleThreadCount() == 0; }));
    os::CloseHandle(go);
}

}  // namespace
