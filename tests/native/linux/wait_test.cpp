// Linux only: the wait engine over events, threads and bad handles, and
// the waits from an earlier reading, which miss no pulse.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "linux/linux_test_util.h"
#include "os/helper_linux.h"
#include "os/os.h"
#include "test_util.h"

namespace {

// Its handle becomes signalled with no further step by the test, once the routine has returned.
unsigned OS_STDCALL ReturnAtOnce(void*) { return 0; }

// The argument is the event handle itself, not a pointer to one, and the thread cannot end before
// that event is set.
unsigned OS_STDCALL WaitForGo(void* go) {
    os::WaitForSingleObject(static_cast<os::Handle>(go), os::Infinite);
    return 0;
}

TEST(Waiting, LowestSignalledIndexWins) {
    os::Handle events[3] = {};
    // Manual-reset and initially unset: a successful wait leaves them signalled, so events set
    // earlier still compete in the later waits.
    for (os::Handle& e : events) e = os::CreateEventA(nullptr, 1, 0, nullptr);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, 0), os::WaitTimeout);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, 100), os::WaitTimeout);
    // Set from the highest index down, so each new event has to beat those already set: the answer
    // moves from 2 to 1 to 0.
    os::SetEvent(events[2]);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, os::Infinite), os::WaitObject0 + 2);
    os::SetEvent(events[1]);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, os::Infinite), os::WaitObject0 + 1);
    os::SetEvent(events[0]);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, 0), os::WaitObject0);

    os::Handle ended = reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr));
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(os::WaitForSingleObject(ended, os::Infinite), os::WaitObject0);
    // With this event unset, the ended thread at index 1 is the only signalled object in the next
    // wait.
    os::ResetEvent(events[1]);
    const os::Handle readiness[2] = {events[1], ended};
    EXPECT_EQ(os::WaitForMultipleObjects(2, readiness, 0, os::Infinite), os::WaitObject0 + 1);
    // Event 0 is still set, so an event and a thread are both ready and the index decides between
    // them.
    const os::Handle bothSignalled[2] = {events[0], ended};
    EXPECT_EQ(os::WaitForMultipleObjects(2, bothSignalled, 0, os::Infinite), os::WaitObject0);
    CloseIfOpen(&ended);
    for (os::Handle& e : events) CloseIfOpen(&e);
}

TEST(Waiting, ThreadEndReleasesASleepingMultiWait) {
    os::Handle go = os::CreateEventA(nullptr, 1, 0, nullptr);
    os::Handle never = os::CreateEventA(nullptr, 1, 0, nullptr);
    os::Handle thread = reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, WaitForGo, go, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    std::atomic<pid_t> tid{0};
    // Starts as a failure, so the final check can pass only on what the wait returned.
    std::atomic<os::Dword> result{os::WaitFailed};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(gettid());
        // Nothing sets the first event, so only the thread's end can give index 1; the timeout
        // turns a missed wake-up into a failed check instead of a hang.
        const os::Handle objects[2] = {never, thread};
        result = os::WaitForMultipleObjects(2, objects, 0, 10000);
    });
    // Has to come before SetEvent: if the thread ended first, the wait would find its handle
    // already signalled and no sleeper would be released.
    AwaitSleeping({&tid});
    os::SetEvent(go);
    waiter.join();
    EXPECT_EQ(result, os::WaitObject0 + 1);
    CloseIfOpen(&thread);
    CloseIfOpen(&never);
    CloseIfOpen(&go);
}

TEST(Waiting, BadHandlesFailTheWait) {
    os::Handle event = os::CreateEventA(nullptr, 1, 1, nullptr);
    os::Handle closed = os::CreateEventA(nullptr, 1, 1, nullptr);
    CloseIfOpen(&closed);
    // Flips one bit above the low 16, so the low half still matches the live event's handle.
    const os::Handle stale = os::IntToHandle(os::HandleToInt(event) ^ 0x10000);  // another generation
    for (const os::Handle bad : {os::Handle(nullptr), stale, os::IntToHandle(0x7FFF0000 | 0xFFFF)}) {
        os::SetLastError(0);
        EXPECT_EQ(os::WaitForSingleObject(bad, 0), os::WaitFailed);
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
        // The event at index 0 is signalled, yet the bad handle at index 1 must fail the whole
        // call.
        const os::Handle pair[2] = {event, bad};
        EXPECT_EQ(os::WaitForMultipleObjects(2, pair, 0, 0), os::WaitFailed);
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
    }
    const os::Handle one[1] = {event};
    EXPECT_EQ(os::WaitForMultipleObjects(1, one, 1, 0), os::WaitFailed);  // waitAll is not offered
    CloseIfOpen(&event);
}

// A set-and-wait in two halves: a wait from a state read earlier sees
// what came since, and only that.
TEST(Waiting, AWaitFromAnEarlierReadingSeesWhatCameSince) {
    struct Case {
        const char* what;
        void (*since)(os::Handle);  // what happens between the reading and the wait
        os::Dword expected;
    };
    // The event starts unset. After a pulse, or a set and a reset, it is unset again when the wait
    // begins, yet the wait must succeed: what counts is the change since the reading, not the
    // present state.
    const Case cases[] = {
        {"nothing", [](os::Handle) {}, os::WaitTimeout},
        {"a pulse", [](os::Handle e) { os::PulseEvent(e); }, os::WaitObject0},
        {"a set", [](os::Handle e) { os::SetEvent(e); }, os::WaitObject0},
        {"a set and a reset", [](os::Handle e) { os::SetEvent(e); os::ResetEvent(e); }, os::WaitObject0},
        {"a reset", [](os::Handle e) { os::ResetEvent(e); }, os::WaitTimeout},
    };
    for (const Case& c : cases) {
        os::Handle event = os::CreateEventA(nullptr, 1, 0, nullptr);
        os::EventState state;
        ASSERT_TRUE(os::ReadEventState(event, &state)) << c.what;
        c.since(event);
        EXPECT_EQ(os::WaitForEventSince(event, state, 0), c.expected) << c.what;
        // The same reading serves a second wait, now with time to sleep, and must give the same
        // answer.
        EXPECT_EQ(os::WaitForEventSince(event, state, 20), c.expected) << c.what;
        CloseIfOpen(&event);
    }
    // Events only.
    os::Handle thread = reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr));
    os::EventState state;
    if (thread != nullptr) {
        // An open handle of the wrong kind gives EINVAL, unlike the EBADF of a bad handle.
        EXPECT_FALSE(os::ReadEventState(thread, &state));
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EINVAL));
        EXPECT_EQ(os::WaitForEventSince(thread, state, 0), os::WaitFailed);
        os::WaitForSingleObject(thread, os::Infinite);
        CloseIfOpen(&thread);
    }
    EXPECT_FALSE(os::ReadEventState(nullptr, &state));
}

// The console helper's readiness: the main thread reads the break event and
// sets the wait event; a thread started afterwards waits from that reading.
// A pulse that comes before that thread runs is never lost.
TEST(Waiting, APulseBeforeTheWaitingThreadRunsIsNeverLost) {
    // Whether the pulse or the wait comes first varies from run to run, so many rounds are needed
    // to meet both orders.
    constexpr int rounds = 500;
    for (int i = 0; i < rounds; i++) {
        os::Handle wait = os::CreateEventA(nullptr, 1, 0, nullptr);
        os::Handle brk = os::CreateEventA(nullptr, 1, 0, nullptr);
        os::EventState before;
        // Must precede the pulse. A reading taken inside the new thread could come after it, and
        // the wait would then see no change and time out.
        ASSERT_TRUE(os::ReadEventState(brk, &before));
        os::SetEvent(wait);  // readiness
        std::atomic<bool> woke{false};
        std::thread waiter([&] { woke = os::WaitForEventSince(brk, before, 10000) == os::WaitObject0; });
        os::ResetEvent(wait);
        os::PulseEvent(brk);  // often before the thread has begun to wait
        // The thread uses the handle, the reading and the flag by reference, so it must end before
        // the handle is closed and the round's variables go.
        waiter.join();
        CloseIfOpen(&wait);
        CloseIfOpen(&brk);
        // Checked after the handles are closed, and stops at the first loss: 500 rounds that each
        // ran into the 10-second timeout would take over 80 minutes.
        ASSERT_TRUE(woke) << "round " << i << ": the pulse was lost";
    }
}

}  // namespace
