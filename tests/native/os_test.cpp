// What the library relies on of the platform layer, checked on every target
// (under Wine this checks the real kernel's behaviour that the Linux layer
// imitates).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

using os::fault::Op;

// Checks the os:: calls directly, on real events, threads, pipes and child processes, with no
// library code in between. Event owns one manual-reset handle and closes it at the end of its
// scope; its zero-timeout wait reads the state without changing it, so a test can look as often as
// it likes. The process tests talk to a child through its pipes and end it by closing its input.
// Fault counts and armed faults are shared state, so the test that uses them resets them first and
// last.
struct Event {
    os::Handle h;
    explicit Event(const char* name = nullptr, bool initial = false) : h(os::CreateEventA(nullptr, 1, initial, name)) {}
    ~Event() { os::CloseHandle(h); }
    bool IsSet() const { return os::WaitForSingleObject(h, 0) == os::WaitObject0; }
};

// The process id keeps runs at the same moment from sharing a named event. The suffix is 0 to
// 99999, so base "T", process 12 and a draw of 345 give "T12x345".
std::string UniqueName(const char* base) {
    return std::string(base) + std::to_string(os::GetCurrentProcessId()) + "x" + std::to_string(std::rand() % 100000);
}

TEST(OsEvents, SetResetAndNamedReopenKeepsTheState) {
    const std::string name = UniqueName("TrovikTestEvent");
    Event first(name.c_str());
    ASSERT_NE(nullptr, first.h);
    EXPECT_FALSE(first.IsSet());
    os::SetEvent(first.h);
    EXPECT_TRUE(first.IsSet());  // manual reset: stays set
    EXPECT_TRUE(first.IsSet());
    Event again(name.c_str());  // an existing name opens the same event
    EXPECT_TRUE(again.IsSet());
    // Reset through one handle and seen through the other: both name one event, not two copies of
    // its state.
    os::ResetEvent(again.h);
    EXPECT_FALSE(first.IsSet());
    os::Handle opened = os::OpenEventA(os::EventAllAccess, 0, name.c_str());
    ASSERT_NE(nullptr, opened);
    os::SetEvent(opened);
    EXPECT_TRUE(first.IsSet());
    os::CloseHandle(opened);
    // Opening, unlike creating, makes nothing: a name that nobody created gives null.
    EXPECT_EQ(nullptr, os::OpenEventA(os::EventAllAccess, 0, UniqueName("TrovikMissing").c_str()));
}

TEST(OsEvents, PulseReleasesThePresentWaitersAndLeavesTheEventReset) {
    Event event;
    EXPECT_TRUE(os::PulseEvent(event.h));  // nobody waits: nothing stays pending
    EXPECT_FALSE(event.IsSet());
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    // Only a wait that ends by the signal counts. A waiter that misses the pulse gives up after 10
    // seconds, so the test then fails on the count instead of hanging.
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            if (os::WaitForSingleObject(event.h, 10000) == os::WaitObject0) released++;
        });
    SleepMs(200);  // all three are waiting
    os::PulseEvent(event.h);
    for (std::thread& w : waiters) w.join();
    EXPECT_EQ(3, released.load());
    EXPECT_FALSE(event.IsSet());
    EXPECT_EQ(os::WaitTimeout, os::WaitForSingleObject(event.h, 100));
}

TEST(OsWaits, LowestSignalledIndexWinsAndTimeoutsAndFailures) {
    Event a, b;
    const os::Handle both[2] = {a.h, b.h};
    EXPECT_EQ(os::WaitTimeout, os::WaitForMultipleObjects(2, both, 0, 0));
    os::SetEvent(b.h);
    // Only b is set, so its index 1 is added to WaitObject0. Once a is set as well, b is still
    // signalled, yet index 0 is reported.
    EXPECT_EQ(os::WaitObject0 + 1, os::WaitForMultipleObjects(2, both, 0, os::Infinite));
    os::SetEvent(a.h);
    EXPECT_EQ(os::WaitObject0, os::WaitForMultipleObjects(2, both, 0, os::Infinite));
    // One null handle fails the whole wait, although b is set and could have satisfied it.
    const os::Handle withNull[2] = {nullptr, b.h};
    EXPECT_EQ(os::WaitFailed, os::WaitForMultipleObjects(2, withNull, 0, os::Infinite));
    EXPECT_EQ(os::WaitFailed, os::WaitForSingleObject(nullptr, 0));
}

unsigned OS_STDCALL ReturnSeven(void* started) {
    static_cast<std::atomic<bool>*>(started)->store(true);
    return 7;
}

TEST(OsThreads, AThreadHandleIsSignalledAtItsEnd) {
    std::atomic<bool> started{false};
    unsigned id = 0;
    const os::Handle thread = reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, ReturnSeven, &started, 0, &id));
    ASSERT_NE(nullptr, thread);
    // This wait serves as the join: started lives on this stack and must outlast the thread that
    // stores to it.
    EXPECT_EQ(os::WaitObject0, os::WaitForSingleObject(thread, 10000));
    EXPECT_TRUE(started.load());
    os::CloseHandle(thread);
}

TEST(OsProcesses, TheExitCodeStaysReadableThroughEveryHandle) {
    ChildPipes child;
    ASSERT_TRUE(StartTestChild({"echo"}, &child));
    // Opened while the child still runs, so this handle is independent of the one the launch
    // returned and must be closed on its own.
    os::Handle second = os::OpenProcess(os::ProcessAllAccess, 0, child.info.dwProcessId);
    ASSERT_NE(nullptr, second);
    os::Dword code = 0;
    EXPECT_TRUE(os::GetExitCodeProcess(second, &code));
    EXPECT_EQ(os::StillActive, code);
    EXPECT_EQ(os::WaitTimeout, os::WaitForSingleObject(second, 0));
    WriteAll(child.stdinWrite, "bye");
    // The child echoes until its input ends, so this close is what lets it finish and lets ReadAll
    // reach the end of its output.
    os::CloseHandle(child.stdinWrite);
    child.stdinWrite = nullptr;
    EXPECT_EQ("bye", ReadAll(child.stdoutRead));
    EXPECT_EQ(os::WaitObject0, os::WaitForSingleObject(child.info.hProcess, 10000));
    EXPECT_EQ(os::WaitObject0, os::WaitForSingleObject(second, 0));
    for (os::Handle h : {child.info.hProcess, second}) {
        // Preset to a value the child does not return, so a call that succeeds without storing a
        // code cannot pass for exit code 0.
        code = 99;
        EXPECT_TRUE(os::GetExitCodeProcess(h, &code));
        EXPECT_EQ(0u, code);
    }
    os::CloseHandle(second);
    CloseChildPipes(&child);
}

// The quoting of the tests, through the started program's own splitting of
// its command line: the C runtime under Wine, SplitCommandLine on Linux.
TEST(OsProcesses, QuotedWordsArriveAsTheyWere) {
    const std::vector<std::string> words = {
        "plain", "two words", "tab\there", "", "a\"b", "back\\slash", "trail\\", "two words\\",
        "a\\\"b", "\\\\\"", "\"\"", "x y\\\\",
    };
    // Unescaped, the expected line is a\b "a b\\" "a\"b" "": the first backslash stays single
    // because its word needs no quotes, the second is doubled before the closing quote.
    EXPECT_EQ("a\\b \"a b\\\\\" \"a\\\"b\" \"\"", QuoteCommandLine({"a\\b", "a b\\", "a\"b", ""}));
    // The leading "args" picks the child's mode, in which it prints each further word on a line of
    // its own; an empty word thus shows as an empty line.
    std::vector<std::string> args{"args"};
    args.insert(args.end(), words.begin(), words.end());
    ChildPipes child;
    ASSERT_TRUE(StartTestChild(args, &child));
    os::CloseHandle(child.stdinWrite);
    child.stdinWrite = nullptr;
    std::string expected;
    for (const std::string& word : words) expected += word + "\n";
    EXPECT_EQ(expected, ReadAll(child.stdoutRead));
    os::WaitForSingleObject(child.info.hProcess, os::Infinite);
    CloseChildPipes(&child);
}

TEST(OsFaults, TheNthCallFailsWithTheChosenError) {
    os::fault::Reset();
    os::fault::Arm(Op::CreatePipe, 2, 1234);
    os::Handle r1 = nullptr, w1 = nullptr, r2 = nullptr, w2 = nullptr;
    EXPECT_TRUE(os::CreatePipe(&r1, &w1, nullptr, 0));
    EXPECT_FALSE(os::CreatePipe(&r2, &w2, nullptr, 0));
    EXPECT_EQ(1234u, os::GetLastError());
    // The failed call is counted too. It gave no handles, so only the first pair is closed.
    EXPECT_EQ(2u, os::fault::Calls(Op::CreatePipe));
    os::CloseHandle(r1);
    os::CloseHandle(w1);
    os::fault::Reset();
    EXPECT_EQ(0u, os::fault::Calls(Op::CreatePipe));
}

}  // namespace
