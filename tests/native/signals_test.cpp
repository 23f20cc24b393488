// raise and waitFor on real helper launches, and the stress of signals and
// waits racing the release and reuse of slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "launch_util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <fstream>
#endif

namespace {

jint Raise(jint serial, jint sig) { return Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, serial, sig); }
jint WaitFor(jint serial) { return Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, serial); }

bool IsSet(os::Handle event) { return os::WaitForSingleObject(event, 0) == os::WaitObject0; }

TEST(Signals, UnknownSerialsGiveMinusOne) {
    // Serials not given yet (in a fresh process 1, 2 and 100; after other
    // tests in the same process, the ones after theirs), and none at all.
    const jint next = serialCounter + 1;
    for (jint serial : {next, next + 1, next + 99, 0, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(-1, Raise(serial, 0));
        EXPECT_EQ(-1, Raise(serial, 15));
        EXPECT_EQ(-1, WaitFor(serial));
    }
}

TEST(Signals, OtherNumbersDoNothingAndProbeSeesTheEnd) {
    Launched l = LaunchChild({"echo"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    ProcessSlot* slot = FindProcessSlot(l.serial);
    for (jint sig : {1, 3, 8, 10, 14, 16, 1000, -1, INT_MIN}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(0, Raise(l.serial, sig));
        EXPECT_FALSE(IsSet(slot->eventBreak.load()));
        EXPECT_FALSE(IsSet(slot->eventTerm.load()));
        EXPECT_TRUE(IsSet(slot->eventWait.load()));
    }
    EXPECT_EQ(0, Raise(l.serial, 0));  // running
    ASSERT_TRUE(AcquireSlotUse(slot, l.serial));  // keeps the slot from being finished for now
    l.CloseInput();
    ReadAll(l.output);
    for (int i = 0; i < 1000 && Raise(l.serial, 0) == 0; i++) SleepMs(10);
    EXPECT_EQ(-1, Raise(l.serial, 0));  // ended, slot not yet free
    ReleaseSlotUse(slot);
    EXPECT_TRUE(AwaitSlotFree(l.serial));
    EXPECT_EQ(-1, Raise(l.serial, 0));  // ended and released
    l.CloseAll();
}

TEST(Signals, InterruptReachesTheCommand) {
    Launched l = LaunchChild({"wait-ctrlc"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    ASSERT_EQ("ready", l.ReadLine());
    EXPECT_EQ(1, Raise(l.serial, 2));  // acknowledged within 100 ms
    EXPECT_EQ("interrupted", l.ReadLine());
    EXPECT_EQ(42, WaitFor(l.serial));  // the command's own exit code
    l.CloseAll();
    EXPECT_TRUE(AwaitSlotFree(l.serial));
}

TEST(Signals, KillThenTerminateEndsACommandThatIgnoresCtrlC) {
    Launched l = LaunchChild({"spawn-child", "stubborn"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    // "child <pid>" from the command and "ready" from its child, in either order.
    std::string child = l.ReadLine();
    std::string ready = l.ReadLine();
    if (child == "ready") std::swap(child, ready);
    ASSERT_EQ(0u, child.find("child ")) << child;
    EXPECT_EQ("ready", ready);
    const os::Dword grandchild = static_cast<os::Dword>(std::stoul(child.substr(6)));
    EXPECT_EQ(0, Raise(l.serial, 9));
    const jint code = WaitFor(l.serial);
#if defined(_WIN32)
    EXPECT_EQ(1, code);
#else
    EXPECT_TRUE(code == 128 + SIGTERM || code == 128 + SIGKILL) << code;
#endif
    l.CloseInput();
    EXPECT_EQ("", ReadAll(l.output));  // end of data: no descendant holds the pipe
    l.CloseAll();
#if !defined(_WIN32)
    // The grandchild is gone too (or a zombie awaiting its new parent).
    bool dead = false;
    for (int i = 0; i < 500 && !dead; i++) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, name, state;
        dead = !(stat >> pid >> name >> state) || state == "Z";
        if (!dead) SleepMs(10);
    }
    EXPECT_TRUE(dead);
#else
    (void)grandchild;
#endif
}

#if !defined(_WIN32)
// The helper sets readiness before its interrupt thread runs; an interrupt
// sent the moment the launch returns must still reach the command. A lost
// pulse would leave the sleeping command running for its full minute.
TEST(Signals, AnInterruptAtOnceAfterTheLaunchIsNeverLost) {
    for (int round = 0; round < 10; round++) {
        Launched l = LaunchChild({"sleep", "60000"});
        ASSERT_TRUE(l.Ok()) << l.Why();
        const jint result = Raise(l.serial, 2);
        EXPECT_TRUE(result == 0 || result == 1) << result;  // 0 only when the acknowledgement is late
        bool ended = false;
        for (int i = 0; i < 2000 && !ended; i++) {
            ended = Raise(l.serial, 0) == -1;
            if (!ended) SleepMs(10);
        }
        EXPECT_TRUE(ended) << "round " << round << ": the interrupt was lost";
        if (!ended) Raise(l.serial, 15);
        l.CloseAll();
        EXPECT_TRUE(AwaitSlotFree(l.serial));
    }
}
#endif

#if !defined(_WIN32)
// A command that ignores SIGTERM gets SIGKILL after the helper's grace
// period; interrupts meanwhile are still acknowledged.
TEST(Signals, InterruptsAreAcknowledgedDuringATerminationsGracePeriod) {
    Launched l = LaunchChild({"stubborn"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    ASSERT_EQ("ready", l.ReadLine());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Raise(l.serial, 15));
    SleepMs(50);
    EXPECT_EQ(0, Raise(l.serial, 0)) << "SIGTERM is ignored: the command runs on";
    EXPECT_EQ(1, Raise(l.serial, 2));
    EXPECT_EQ(1, Raise(l.serial, 2));
    EXPECT_EQ(128 + SIGKILL, WaitFor(l.serial));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    l.CloseAll();
    EXPECT_TRUE(AwaitSlotFree(l.serial));
}
#endif

TEST(Signals, AnIgnoredInterruptIsStillAcknowledged) {
    Launched l = LaunchChild({"ignore-ctrlc"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    ASSERT_EQ("ready", l.ReadLine());
    EXPECT_EQ(1, Raise(l.serial, 2));
    EXPECT_EQ(1, Raise(l.serial, 2));  // each interrupt is acknowledged anew
    EXPECT_EQ(0, Raise(l.serial, 0));  // and the command runs on
    EXPECT_EQ(0, Raise(l.serial, 15));
    const jint code = WaitFor(l.serial);
#if defined(_WIN32)
    EXPECT_EQ(1, code);
#else
    EXPECT_EQ(128 + SIGTERM, code);
#endif
    l.CloseAll();
}

TEST(Signals, WaitForHoldsTheProcessAcrossTheRelease) {
    Launched l = LaunchChild({"echo"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    std::atomic<int> codes[3];
    std::vector<std::thread> waiters;
    for (auto& c : codes) {
        c = -2;
        waiters.emplace_back([&] { c = WaitFor(l.serial); });
    }
    SleepMs(300);  // the waiters have opened the process by now
    l.CloseInput();
    ReadAll(l.output);
    for (std::thread& w : waiters) w.join();
    for (auto& c : codes) EXPECT_EQ(0, c.load());  // the exit code, not -1
    EXPECT_TRUE(AwaitSlotFree(l.serial));
    EXPECT_EQ(0, WaitFor(l.serial));  // begun after the release: the code the monitor kept
    ProcessSlot* slot = FindProcessSlot(l.serial);
    ASSERT_NE(nullptr, slot);
    ASSERT_EQ(slot, AllocProcessSlot());  // the slot taken by a new launch: the code is still known
    EXPECT_EQ(0, WaitFor(l.serial));
    EXPECT_EQ(-1, WaitFor(slot->serial.load()));  // the new serial has no process and no code
    ReleaseProcessSlot(slot);
    l.CloseAll();
}

// A code that no waitFor has read outlives its slot and any number of
// launches after it; a second waitFor is answered by the ring only while it
// still holds the code.
TEST(Signals, AnExitCodeWaitsForItsFirstWaitForWhateverTheLaunchesInBetween) {
    // Beyond the ring's 256 where launches are quick; under Wine 300 take a
    // minute, so there fewer, which the slots' reuse still passes over.
#if defined(_WIN32)
    const int between = 20;
#else
    const int between = exitRecordCount + 44;
#endif
    Launched a = LaunchChild({"exit", "3"});
    Launched b = LaunchChild({"exit", "4"});
    ASSERT_TRUE(a.Ok() && b.Ok()) << a.Why() << b.Why();
    ASSERT_TRUE(AwaitSlotFree(a.serial));
    ASSERT_TRUE(AwaitSlotFree(b.serial));
    for (int i = 0; i < between; i++) {
        Launched l = LaunchChild({"exit", "0"});
        ASSERT_TRUE(l.Ok()) << l.Why();
        EXPECT_EQ(0, WaitFor(l.serial));
        l.CloseAll();
    }
    EXPECT_EQ(4, WaitFor(b.serial));
    EXPECT_EQ(3, WaitFor(a.serial));
    // Taken; the ring answers a second waitFor while it holds the code.
    EXPECT_EQ(between > exitRecordCount ? -1 : 3, WaitFor(a.serial));
    a.CloseAll();
    b.CloseAll();
}

TEST(Signals, ExitCodesAreNotLostToConcurrentLaunches) {
    // Short commands: the helper ends, and its slot is reused by another
    // thread's launch, around the time waitFor begins.
#if defined(_WIN32)
    const int threads = 3, rounds = 2;
#else
    const int threads = 8, rounds = 30;
#endif
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            for (int r = 0; r < rounds; r++) {
                Launched l = LaunchChild({"exit", "7"});
                if (!l.Ok() || WaitFor(l.serial) != 7) wrong++;
                l.CloseAll();
            }
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(0, wrong.load());
}

#if defined(_WIN32)
TEST(Signals, LargeExitCodesComeBackNegative) {
    const struct {
        const char* code;
        jint expected;
    } cases[] = {{"2147483648", INT_MIN}, {"4294967295", -1}, {"3221225477", static_cast<jint>(3221225477u)}};
    for (const auto& c : cases) {
        Launched l = LaunchChild({"exit", c.code});
        ASSERT_TRUE(l.Ok()) << l.Why();
        EXPECT_EQ(c.expected, WaitFor(l.serial));
        l.CloseAll();
    }
}
#endif

class StandInHelper : public testing::Test {
protected:
    HelperFolder deaf{ScratchDir() + "deaf" + os::PathSeparator, TestChildPath()};
};

TEST_F(StandInHelper, KillThenTerminateBothAskAndTheTermEventStaysSet) {
    Launched l = LaunchChild({"ready-deaf", "800"});  // watches no event: the process can still be opened
    ASSERT_TRUE(l.Ok()) << l.Why();
    ProcessSlot* slot = FindProcessSlot(l.serial);
    EXPECT_EQ(0, Raise(l.serial, 9));
    EXPECT_TRUE(IsSet(slot->eventTerm.load()));
    EXPECT_EQ(0, Raise(l.serial, 15));
    EXPECT_TRUE(IsSet(slot->eventTerm.load()));  // nothing in the library resets it
    EXPECT_EQ(9, WaitFor(l.serial));
    l.CloseAll();
}

TEST_F(StandInHelper, AnUnacknowledgedInterruptGivesZeroAndTheHelpersEndStillFreesTheSlot) {
    Launched l = LaunchChild({"ready-deaf", "600"});  // ready, then never waits on the break event
    ASSERT_TRUE(l.Ok()) << l.Why();
    ProcessSlot* slot = FindProcessSlot(l.serial);
    EXPECT_EQ(0, Raise(l.serial, 2));
    EXPECT_FALSE(IsSet(slot->eventBreak.load()));  // a pulse leaves nothing pending
    EXPECT_FALSE(IsSet(slot->eventWait.load()));
    EXPECT_EQ(9, WaitFor(l.serial));
    // The wait event was never set again, yet the launch had completed: the
    // helper's end frees the slot.
    EXPECT_TRUE(AwaitSlotFree(l.serial));
    // Its helper has ended, so the free slot keeps its events for its next
    // launch, which resets them; they are no longer this serial's.
    EXPECT_NE(nullptr, slot->eventWait.load());
    EXPECT_EQ(-1, Raise(l.serial, 0));
    EXPECT_EQ(-1, Raise(l.serial, 15));
    EXPECT_EQ(9, WaitFor(l.serial));  // the code the monitor kept
    l.CloseAll();
}

// Many threads raise and wait on serials while their processes end and
// their slots are released and reserved again. Run under the sanitizer
// builds, it must stay free of reports; here it checks the results too.
TEST(SignalsStress, RaisesAndWaitsRaceReleasesAndReuse) {
#if defined(_WIN32)
    const int launchers = 2, rounds = 3, signallers = 3;
#else
    const int launchers = 6, rounds = 25, signallers = 6;
#endif
    std::atomic<bool> stop{false};
    std::atomic<int> wrongResults{0};
    std::atomic<int> launched{0};
    std::atomic<jint> latestSerial{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < launchers; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++) {
                Launched l = LaunchChild({(r + t) % 3 == 0 ? "echo" : "exit", "0"});
                // A terminate that a signaller sends to a serial still in its
                // launch ends the helper before its readiness.
                if (!l.Ok()) {
                    if (l.pendingMessage != "Launching failed") wrongResults++;
                    continue;
                }
                launched++;
                latestSerial = l.serial;
                l.CloseInput();
                ReadAll(l.output);
                const jint code = WaitFor(l.serial);
                // 0 normally; a terminate from a signaller ends it otherwise.
                if (code != 0 && code != -1 && code != 1 && code != 143 && code != 137) wrongResults++;
                l.CloseAll();
            }
        });
    }
    for (int t = 0; t < signallers; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            const jint sigs[] = {0, 0, 1, 15, 3, 0, 9};
            while (!stop.load()) {
                const jint serial = 1 + static_cast<jint>(random() % static_cast<unsigned>(latestSerial.load() + 2));
                const jint sig = sigs[random() % (sizeof sigs / sizeof sigs[0])];
                const jint result = Raise(serial, sig);
                if (result < -1 || result > 0) wrongResults++;
                if (random() % 16 == 0) {
                    const jint code = WaitFor(serial);
                    if (code < -1 || code > 255) wrongResults++;
                }
            }
        });
    }
    for (int t = 0; t < launchers; t++) threads[static_cast<std::size_t>(t)].join();
    stop = true;
    for (std::size_t t = static_cast<std::size_t>(launchers); t < threads.size(); t++) threads[t].join();
    EXPECT_EQ(0, wrongResults.load());
    EXPECT_GT(launched.load(), 0);
}

#if defined(_WIN32)
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

// Whether an interrupt may reach a command that is still starting. Under
// Wine it must not: a Ctrl-C reaches each process of the console as a
// SIGINT, and Wine's handler creates the control thread right inside the
// signal handler (NtCreateThreadEx, so pthread_create and malloc). A process
// that is still starting allocates on glibc's heap with the signal open (the
// test child, which imports shell32, has win32u load its fonts through
// fontconfig), so the nested allocation breaks the heap ("Fatal glibc error:
// malloc assertion failure") or deadlocks on its lock, and the command never
// ends. Windows has no such window, so there the race with the start stays
// in.
bool InterruptsMayMeetTheStart() {
#if defined(_WIN32)
    return !UnderWine();
#else
    return true;
#endif
}

// Interrupts that race the ends of short commands: several threads, each
// interrupting its command several times at random delays while a second
// thread interrupts the same serial. An interrupt that resets the wait event
// just as the helper leaves must not keep the slot: afterwards every slot
// is freed, and all 100 can be taken again.
TEST(SignalsStress, InterruptsRacingTheEndsOfShortCommandsLoseNoSlot) {
#if defined(_WIN32)
    const int threads = 3, rounds = 8;
#else
    const int threads = 8, rounds = 40;
#endif
    std::atomic<int> wrongResults{0};
    // What went wrong, for the report: which serial, which step, what result.
    std::mutex wrongLock;
    std::vector<std::string> wrong;
    auto note = [&](jint serial, const std::string& what) {
        wrongResults++;
        const std::lock_guard<std::mutex> hold(wrongLock);
        wrong.push_back("serial " + std::to_string(serial) + ": " + what);
    };
    const bool meetTheStart = InterruptsMayMeetTheStart();
    std::vector<std::vector<jint>> serials(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(1000 + t));
            for (int r = 0; r < rounds; r++) {
                const std::string delay = std::to_string(random() % 6);
                // Where the start must be passed first, the command says
                // that it runs ("pid ..."), then ends at once or soon.
                const bool atOnce = r % 2 == 0;
                const std::vector<std::string> command =
                    meetTheStart ? (atOnce ? std::vector<std::string>{"exit", "3"}
                                           : std::vector<std::string>{"sleep", delay})
                                 : std::vector<std::string>{"pid", atOnce ? "0" : delay};
                Launched l = LaunchChild(command);
                if (!l.Ok()) {
                    note(l.serial, "launch failed, " + l.Why());
                    continue;
                }
                if (!meetTheStart && l.ReadLine().rfind("pid ", 0) != 0) note(l.serial, "the command never ran");
                serials[static_cast<std::size_t>(t)].push_back(l.serial);
                const unsigned seed = static_cast<unsigned>(random());
                auto interrupt = [&, seed] {
                    std::mt19937 own(seed);
                    for (unsigned i = 0, n = 1 + own() % 4; i < n; i++) {
                        SleepMs(own() % 6);
                        const jint result = Raise(l.serial, 2);
                        if (result < -1 || result > 1) note(l.serial, "interrupt gave " + std::to_string(result));
                    }
                };
                std::thread second(interrupt);
                interrupt();
                second.join();
                if (WaitFor(l.serial) == -1) note(l.serial, "waitFor gave -1");  // the code is kept, released or not
                l.CloseAll();
            }
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(0, wrongResults.load()) << testing::PrintToString(wrong);
    // One deadline for all: every helper has ended once waitFor returned.
    int lost = 0;
    for (int i = 0; i < 1000; i++) {
        lost = 0;
        for (const std::vector<jint>& own : serials)
            for (jint serial : own) {
                const ProcessSlot* slot = FindProcessSlot(serial);
                lost += slot != nullptr && slot->pid.load() != 0 ? 1 : 0;
            }
        if (lost == 0) break;
        SleepMs(10);
    }
    EXPECT_EQ(0, lost) << "slots never freed";
    std::vector<ProcessSlot*> taken;
    for (int i = 0; i < processTableSize; i++) {
        ProcessSlot* slot = AllocProcessSlot();
        if (slot != nullptr) taken.push_back(slot);
    }
    EXPECT_EQ(static_cast<std::size_t>(processTableSize), taken.size());
    for (ProcessSlot* slot : taken) ReleaseProcessSlot(slot);
}

}  // namespace
