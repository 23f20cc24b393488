// exec0: the launch through the console helper, with the real helper, the
// test child and stand-in helpers that misbehave.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>

#include <fstream>

#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"
#endif

#include "launch/launch.h"
#include "protocol/protocol.h"
#include "launch_util.h"
#include "quoting.h"

namespace {

using os::fault::Op;
namespace fs = std::filesystem;

class HelperLaunch : public testing::Test {
protected:
    void SetUp() override { os::fault::Reset(); }
    void TearDown() override {
        os::fault::Reset();
        DropKeptEvents();
    }
    void UseHelperFolder(const std::string& folder, const std::string& program) {
        helperFolder.emplace(folder, program);
    }
    std::optional<HelperFolder> helperFolder;
};

std::string HelperPath() { return TestBinaryDir() + "ombrix" + os::ExecutableSuffix; }

TEST_F(HelperLaunch, EchoesThroughThePipesAndFreesTheSlot) {
    Launched l = LaunchChild({"echo"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    ASSERT_TRUE(WriteAll(l.input, "hello through the helper\n"));
    l.CloseInput();  // the command sees the end of its input only if no one else holds this end
    EXPECT_EQ("hello through the helper\n", ReadAll(l.output));
    EXPECT_EQ("", ReadAll(l.error));
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial));
    l.CloseAll();
    EXPECT_TRUE(AwaitSlotFree(l.serial));
}

TEST_F(HelperLaunch, PassesErrorEnvironmentAndDirectory) {
    Launched err = LaunchChild({"stderr", "to-the-error-stream"});
    ASSERT_TRUE(err.Ok()) << err.Why();
    err.CloseInput();
    EXPECT_EQ("to-the-error-stream", ReadAll(err.error));
    err.CloseAll();

    Launched env = LaunchChild({"env", "TROVIK_PROBE"}, {"TROVIK_PROBE=piped"});
    ASSERT_TRUE(env.Ok()) << env.Why();
    env.CloseInput();
    EXPECT_EQ("piped\n1\n", ReadAll(env.output));  // exactly the given block, through the helper
    env.CloseAll();

    Launched inherited = LaunchChild({"env", "PATH"});
    ASSERT_TRUE(inherited.Ok()) << inherited.Why();
    inherited.CloseInput();
    EXPECT_EQ(std::string::npos, ReadAll(inherited.output).find("<unset>"));
    inherited.CloseAll();

    const std::string dir = ScratchDir() + "launch dir";
    fs::create_directories(dir);
    Launched cwd = LaunchChild({"cwd"}, {}, dir.c_str());
    ASSERT_TRUE(cwd.Ok()) << cwd.Why();
    cwd.CloseInput();
    std::string reported = ReadAll(cwd.output);
    while (!reported.empty() && (reported.back() == '\n' || reported.back() == os::PathSeparator)) reported.pop_back();
    EXPECT_TRUE(fs::equivalent(dir, reported)) << reported;
    cwd.CloseAll();
}

TEST_F(HelperLaunch, ExitCodeComesBackThroughWaitFor) {
    Launched l = LaunchChild({"exit", "3"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    EXPECT_EQ(3, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial));
    l.CloseAll();
}

TEST_F(HelperLaunch, FailuresBeforeTheHelperReleaseEverything) {
    {
        SCOPED_TRACE("null command: no pipe is made");
        FakeJvm jvm;
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, nullptr, jvm.Strings({}), nullptr,
                                                            jvm.Ints(3)));
        EXPECT_EQ("java/lang/NullPointerException", jvm.pendingClass);
        EXPECT_EQ("No command line specified", jvm.pendingMessage);
        EXPECT_EQ(0u, os::fault::Calls(Op::CreatePipe));
    }
    {
        SCOPED_TRACE("second pipe fails: the first is closed");
        os::fault::Reset();
        os::fault::Arm(Op::CreatePipe, 2, os::ErrorNotEnoughMemory);
        FakeJvm jvm;
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({"x"}), jvm.Strings({}),
                                                            nullptr, jvm.Ints(3)));
        EXPECT_EQ("java/io/IOException", jvm.pendingClass);
        EXPECT_EQ("CreatePipe", jvm.pendingMessage);
        EXPECT_EQ(2u, os::fault::Calls(Op::CreatePipe));
        EXPECT_EQ(2u, os::fault::Calls(Op::CloseHandle));
    }
    {
        SCOPED_TRACE("command line overflow: the slot with its events and the six ends are released");
        os::fault::Reset();
        FakeJvm jvm;
        jintArray channels = jvm.Ints(3);
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({std::string(1100, 'w')}),
                                                            jvm.Strings({}), nullptr, channels));
        EXPECT_EQ("Too long command line", jvm.pendingMessage);
        EXPECT_EQ(9u, os::fault::Calls(Op::CloseHandle));  // six ends and three events
        EXPECT_EQ(os::fault::Calls(Op::CreateEventA), 3u);
        EXPECT_EQ(0, processTable.load()[0].pid.load());
        EXPECT_EQ(std::vector<jint>(3, -7), jvm.IntsOf(channels));
        EXPECT_JNI_CLEAN(jvm);
    }
    {
        SCOPED_TRACE("an event cannot be made (a full /dev/shm): the system's text, no helper started");
        os::fault::Reset();
        os::fault::Arm(Op::CreateEventA, 2, os::ErrorNotEnoughMemory);
        FakeJvm jvm;
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({"x"}), jvm.Strings({}),
                                                            nullptr, jvm.Ints(3)));
        EXPECT_EQ("java/io/IOException", jvm.pendingClass);
        EXPECT_EQ(SystemText(os::ErrorNotEnoughMemory), jvm.pendingMessage);
        EXPECT_EQ(2u, os::fault::Calls(Op::CreateEventA));
        EXPECT_EQ(0u, os::fault::Calls(Op::CreateProcessA));
        EXPECT_EQ(7u, os::fault::Calls(Op::CloseHandle));  // six ends and the one event made
        EXPECT_EQ(0, processTable.load()[0].pid.load());
        EXPECT_JNI_CLEAN(jvm);
    }
    {
        SCOPED_TRACE("environment overflow");
        os::fault::Reset();
        FakeJvm jvm;
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({"x"}),
                                                            jvm.Strings({std::string(5000, 'e')}), nullptr, jvm.Ints(3)));
        EXPECT_EQ("Too many environment variables", jvm.pendingMessage);
        EXPECT_EQ(9u, os::fault::Calls(Op::CloseHandle));
        EXPECT_JNI_CLEAN(jvm);
    }
    {
        SCOPED_TRACE("the helper cannot be created: the system's text, -1");
        os::fault::Reset();
        os::fault::Arm(Op::CreateProcessA, 1, 2);
        FakeJvm jvm;
        EXPECT_EQ(-1, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({"x"}), jvm.Strings({}),
                                                             jvm.String(ScratchDir().c_str()), jvm.Ints(3)));
        EXPECT_EQ("java/io/IOException", jvm.pendingClass);
        EXPECT_FALSE(jvm.pendingMessage.empty());
        EXPECT_EQ(9u, os::fault::Calls(Op::CloseHandle));
        EXPECT_EQ(0, processTable.load()[0].pid.load());
        EXPECT_JNI_CLEAN(jvm);
    }
}

TEST_F(HelperLaunch, AFullTableIsTooManyProcesses) {
    std::vector<ProcessSlot*> taken;
    while (ProcessSlot* slot = AllocProcessSlot()) taken.push_back(slot);
    os::fault::Reset();
    FakeJvm jvm;
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({"x"}), jvm.Strings({}),
                                                        nullptr, jvm.Ints(3)));
    EXPECT_EQ("java/io/IOException", jvm.pendingClass);
    EXPECT_EQ("Too many processes", jvm.pendingMessage);
    EXPECT_EQ(6u, os::fault::Calls(Op::CloseHandle));
    for (ProcessSlot* slot : taken) ReleaseProcessSlot(slot);
}

TEST_F(HelperLaunch, EventNamesAreThoseOfTheSlotAndUniqueToThisProcess) {
    ProcessSlot* slot = AllocProcessSlot();
    ProcessSlot* other = AllocProcessSlot();
    char b[eventNameSize], w[eventNameSize], t[eventNameSize];
    FormatEventNames(slot, b, w, t);
    char expected[eventNameSize];
    std::snprintf(expected, sizeof expected, "QXBreak%08lX%02X", static_cast<unsigned long>(os::GetCurrentProcessId()),
                  static_cast<unsigned>(SlotIndex(slot)));
    EXPECT_STREQ(expected, b);
    EXPECT_EQ(std::string("QXWait") + (expected + 7), w);
    EXPECT_EQ(std::string("QXTerm") + (expected + 7), t);
    EXPECT_LT(std::strlen(b), static_cast<std::size_t>(eventNameSize));
    char again[eventNameSize], w2[eventNameSize], t2[eventNameSize];
    ReleaseProcessSlot(slot);
    ASSERT_EQ(slot, AllocProcessSlot());  // reused under a new serial: the same names
    FormatEventNames(slot, again, w2, t2);
    EXPECT_STREQ(b, again);
    FormatEventNames(other, again, w2, t2);
    EXPECT_STRNE(b, again);

    char line[commandLineSize];
    const std::int32_t length = FormatHelperPrefix(line, b, w, t);
    EXPECT_EQ(std::string("\"") + moduleDirectory + "ombrix" + os::ExecutableSuffix + "\" " + b + " " + w + " " + t +
                  " ",
              std::string(line, static_cast<std::size_t>(length)));
    ReleaseProcessSlot(slot);
    ReleaseProcessSlot(other);
}

TEST_F(HelperLaunch, WorksFromAFolderWhoseNameHoldsABlank) {
    UseHelperFolder(ScratchDir() + "Program Files" + os::PathSeparator + "trovik lib" + os::PathSeparator,
                    HelperPath());
    Launched l = LaunchChild({"args", "one", "two"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    l.CloseInput();
    EXPECT_EQ("one\ntwo\n", ReadAll(l.output));
    l.CloseAll();
}

TEST_F(HelperLaunch, AHelperThatEndsBeforeReadinessFailsTheLaunch) {
    UseHelperFolder(ScratchDir() + "exits" + os::PathSeparator, TestChildPath());
    os::fault::Reset();
    Launched l = LaunchChild({"exit"});  // the stand-in reads its behaviour from the first word after the names
    EXPECT_EQ(1, l.serial);
    EXPECT_EQ("java/io/IOException", l.pendingClass);
    EXPECT_EQ("Launching failed", l.pendingMessage);
    EXPECT_EQ(std::vector<jint>(3, -7), l.channels);  // not written
    EXPECT_EQ(0, processTable.load()[0].pid.load());  // the slot is free again
    EXPECT_EQ(nullptr, processTable.load()[0].eventWait.load());
}

// Commands that the helper cannot start: the launch fails with "Launching
// failed" before readiness, and the slot is free again. On Linux the helper
// learns the exec's failure from its child through a close-on-exec pipe;
// the script names an interpreter that does not exist, which only the exec
// itself finds out.
TEST_F(HelperLaunch, ACommandThatCannotStartFailsTheLaunch) {
    SKIP_WHERE_STARTS_ARE_UNSHARED();
    const std::string folder = ScratchDir() + "cannot start" + os::PathSeparator;
    fs::create_directories(folder);
    struct Case {
        std::string what, program;
        os::Dword reason;  // the system's error code that the long form tells
    };
    std::vector<Case> cases = {{"missing program", folder + "no-such-program", 2}};
#if defined(_WIN32)
    const std::string text = folder + "not-a-program.exe";
    std::FILE* file = std::fopen(text.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::fputs("this is text, not a program\r\n", file);
    std::fclose(file);
    cases.push_back({"not a program", text, ERROR_BAD_EXE_FORMAT});
#else
    // The words reach the helper unquoted: the scripts lie in a folder without blanks.
    const std::string scripts = ScratchDir() + "cannot-start-scripts/";
    fs::create_directories(scripts);
    const std::string script = scripts + "script";
    std::FILE* file = std::fopen(script.c_str(), "w");
    ASSERT_NE(nullptr, file);
    std::fputs("#!/no/such/interpreter\n", file);
    std::fclose(file);
    fs::permissions(script, fs::perms::owner_all);
    cases.push_back({"missing interpreter", script, ENOENT});
    const std::string notExecutable = scripts + "interpreter-not-executable";
    file = std::fopen(notExecutable.c_str(), "w");
    ASSERT_NE(nullptr, file);
    std::fputs("#!/etc/passwd\n", file);  // a file that may not run
    std::fclose(file);
    fs::permissions(notExecutable, fs::perms::owner_all);
    cases.push_back({"interpreter not executable", notExecutable, EACCES});
#endif
    for (const Case& c : cases) {
        for (const bool longForm : {false, true}) {
            SCOPED_TRACE(c.what + (longForm ? ", the long form" : ", three elements"));
            FakeJvm jvm;
            jintArray channels = jvm.Ints(longForm ? channelsLongForm : 3);
            EXPECT_EQ(1, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({c.program}),
                                                                jvm.Strings({}), nullptr, channels));
            EXPECT_EQ("java/io/IOException", jvm.pendingClass);
            std::vector<jint> expected(longForm ? channelsLongForm : 3, -7);
            if (longForm) {
                // The helper's reason, told in its exit code: the system's text and code.
                EXPECT_EQ(SystemText(c.reason), jvm.pendingMessage);
                expected[channelReason] = static_cast<jint>(c.reason);
            } else {
                EXPECT_EQ("Launching failed", jvm.pendingMessage);
            }
            EXPECT_EQ(expected, jvm.IntsOf(channels));
            EXPECT_JNI_CLEAN(jvm);
            for (int i = 0; i < processTableSize; i++) EXPECT_EQ(0, processTable.load()[i].pid.load()) << "slot " << i;
        }
    }
}

// This process's stdout made a pipe of the test's until Restore; Drain
// then reads what came through it to its end.
struct OwnStdoutPipe {
#if defined(_WIN32)
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    OwnStdoutPipe() {
        EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0));
        SetStdHandle(STD_OUTPUT_HANDLE, write);
    }
    void Restore() {
        SetStdHandle(STD_OUTPUT_HANDLE, saved);
        CloseHandle(write);
    }
    std::string Drain() {
        std::string got;
        char buffer[256];
        DWORD n = 0;
        while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0) got.append(buffer, n);
        CloseHandle(read);
        return got;
    }
#else
    int fds[2] = {-1, -1};
    int saved = dup(1);
    OwnStdoutPipe() {
        EXPECT_EQ(0, pipe(fds));
        EXPECT_EQ(1, dup2(fds[1], 1));
    }
    void Restore() {
        EXPECT_EQ(1, dup2(saved, 1));
        close(saved);
        close(fds[1]);
    }
    std::string Drain() {
        std::string got;
        char buffer[256];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        close(fds[0]);
        return got;
    }
#endif
};

// The long form of the channels array: a request per standard stream, and
// what each got. A stream without a pipe has 0 for its end.
TEST_F(HelperLaunch, TheLongFormAsksPerStream) {
    {
        SCOPED_TRACE("three pipes");
        Launched l = LaunchChild({"echo"}, {}, nullptr, {channelPipe, channelPipe, channelPipe});
        ASSERT_TRUE(l.Ok()) << l.Why();
        EXPECT_EQ((std::vector<jint>{channelPipe, channelPipe, channelPipe, 0}),
                  std::vector<jint>(l.channels.begin() + 3, l.channels.end()));
        ASSERT_TRUE(WriteAll(l.input, "piped\n"));
        l.CloseInput();
        EXPECT_EQ("piped\n", ReadAll(l.output));
        l.CloseAll();
    }
    {
        SCOPED_TRACE("stderr with stdout: one pipe, no line torn");
        Launched l = LaunchChild({"lines", "2000", "100"}, {}, nullptr, {channelPipe, channelPipe, channelWithOutput});
        ASSERT_TRUE(l.Ok()) << l.Why();
        EXPECT_EQ(0, l.channels[2]);
        EXPECT_EQ(nullptr, l.error);
        EXPECT_EQ(channelWithOutput, l.channels[5]);
        l.CloseInput();
        const std::string all = ReadAll(l.output);
        const std::string out = std::string(99, 'o') + "\n";
        const std::string err = std::string(99, 'e') + "\n";
        std::size_t outs = 0;
        std::size_t errs = 0;
        for (std::size_t at = 0; at + 100 <= all.size(); at += 100) {
            const std::string line = all.substr(at, 100);
            outs += line == out;
            errs += line == err;
        }
        EXPECT_EQ(400000u, all.size());
        EXPECT_EQ(2000u, outs);
        EXPECT_EQ(2000u, errs);
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial));
        l.CloseAll();
    }
    {
        SCOPED_TRACE("stdout the caller's own: a pipe of ours serves the command itself");
        OwnStdoutPipe own;
        Launched l = LaunchChild({"args", "to-our-own-stdout"}, {}, nullptr, {channelPipe, channelCallersOwn, channelPipe});
        own.Restore();
        ASSERT_TRUE(l.Ok()) << l.Why();
        EXPECT_EQ(0, l.channels[1]);
        EXPECT_EQ(channelCallersOwn, l.channels[4]);
        l.CloseInput();
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial));
        EXPECT_EQ("to-our-own-stdout\n", own.Drain());
        l.CloseAll();
    }
#if !defined(_WIN32)
    {
        SCOPED_TRACE("stdin the caller's own: the command reads it, nobody else");
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(19, write(fds[1], "from our own stdin\n", 19));
        close(fds[1]);
        const int saved = dup(0);
        ASSERT_EQ(0, dup2(fds[0], 0));
        Launched l = LaunchChild({"echo"}, {}, nullptr, {channelCallersOwn, channelPipe, channelPipe});
        ASSERT_EQ(0, dup2(saved, 0));
        close(saved);
        close(fds[0]);
        ASSERT_TRUE(l.Ok()) << l.Why();
        EXPECT_EQ(0, l.channels[0]);
        EXPECT_EQ(nullptr, l.input);
        EXPECT_EQ("from our own stdin\n", ReadAll(l.output));
        l.CloseAll();
    }
#endif
}

// A long-form launch whose pipe cannot be made, or whose helper cannot be
// started (on Linux EAGAIN from a fork), gets the system's text and code;
// three elements get "CreatePipe", as ever.
TEST_F(HelperLaunch, TheLongFormTellsTheReasonOfAFailureBeforeTheHelper) {
#if defined(_WIN32)
    constexpr os::Dword tryAgain = ERROR_NOT_ENOUGH_MEMORY;
#else
    constexpr os::Dword tryAgain = EAGAIN;
#endif
    const struct {
        const char* what;
        Op op;
        os::Dword error;
        jint result;
    } cases[] = {{"second pipe", Op::CreatePipe, os::ErrorNotEnoughMemory, 0},
                 {"the helper's creation", Op::CreateProcessA, tryAgain, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        os::fault::Reset();
        os::fault::Arm(c.op, c.op == Op::CreatePipe ? 2 : 1, c.error);
        FakeJvm jvm;
        jintArray channels = jvm.Ints(channelsLongForm);
        jvm.IntsOf(channels)[channelReason] = 0;
        EXPECT_EQ(c.result, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({TestChildPath()}),
                                                                   jvm.Strings({}), nullptr, channels));
        EXPECT_EQ("java/io/IOException", jvm.pendingClass);
        EXPECT_EQ(SystemText(c.error), jvm.pendingMessage);
        EXPECT_EQ(static_cast<jint>(c.error), jvm.IntsOf(channels)[channelReason]);
        EXPECT_JNI_CLEAN(jvm);
    }
}

// A slot's next launch reuses the events that its ended helper left, under
// the same names, and finds each in its initial state: a term event left set
// must not end the new command, nor a wait event left set fake readiness.
TEST_F(HelperLaunch, ASlotsNextLaunchReusesItsEventsReset) {
    Launched first = LaunchChild({"exit", "0"});
    ASSERT_TRUE(first.Ok()) << first.Why();
    ProcessSlot* slot = FindProcessSlot(first.serial);
    ASSERT_NE(nullptr, slot);
    Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, first.serial);
    first.CloseAll();
    ASSERT_TRUE(AwaitSlotFree(first.serial));
    const os::Handle kept[3] = {slot->eventBreak.load(), slot->eventWait.load(), slot->eventTerm.load()};
    for (const os::Handle h : kept) ASSERT_NE(nullptr, h);
    EXPECT_EQ(os::WaitObject0, os::WaitForSingleObject(kept[1], 0));  // the helper left it set
    os::SetEvent(kept[2]);                                           // as a terminated launch leaves it

    os::fault::Reset();
    Launched second = LaunchChild({"echo"});  // runs until its input ends
    ASSERT_TRUE(second.Ok()) << second.Why();
    ASSERT_EQ(slot, FindProcessSlot(second.serial));  // the lowest free slot: the same one
    EXPECT_EQ(0u, os::fault::Calls(Op::CreateEventA));
    EXPECT_EQ(kept[0], slot->eventBreak.load());
    EXPECT_EQ(kept[1], slot->eventWait.load());
    EXPECT_EQ(kept[2], slot->eventTerm.load());
    EXPECT_EQ(os::WaitTimeout, os::WaitForSingleObject(kept[2], 0));
    EXPECT_EQ(os::WaitTimeout, os::WaitForSingleObject(kept[0], 0));
    SleepMs(100);
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, second.serial, 0));  // still runs
    second.CloseInput();
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, second.serial));
    second.CloseAll();
}

TEST_F(HelperLaunch, AHelperThatIsReadyAndEndsAtOnceStillSucceeds) {
    UseHelperFolder(ScratchDir() + "ready-exit" + os::PathSeparator, TestChildPath());
    Launched l = LaunchChild({"ready-exit"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    EXPECT_TRUE(AwaitSlotFree(l.serial));  // the monitor found the wait event set
    EXPECT_EQ(-1, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, l.serial, 0));
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial));  // the exit code kept
    l.CloseAll();
}

TEST_F(HelperLaunch, AWaitingLaunchHoldsOffOtherLaunchesButNoLookup) {
    UseHelperFolder(ScratchDir() + "hangs" + os::PathSeparator, TestChildPath());
    std::atomic<bool> launchDone{false};
    Launched hanging;
    const jint serial = serialCounter + 1;  // no other launch runs now
    std::thread launcher([&] {
        hanging = LaunchChild({"hang", "1500"});
        launchDone = true;
    });
    // Wait for the launch to be in its readiness wait: its slot is running.
    ProcessSlot* slot = nullptr;
    for (int i = 0; i < 1000 && (slot == nullptr || slot->pid.load() <= 0); i++) {
        slot = FindProcessSlot(serial);
        SleepMs(5);
    }
    if (slot == nullptr || slot->pid.load() <= 0) {
        launcher.join();
        FAIL() << "the launch never reached its readiness wait";
    }
    // Lookups and probes go on while the launch holds tableLock...
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, serial, 0));
    EXPECT_EQ(-1, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, serial + 1, 0));
    // ...while a reservation waits for it.
    std::atomic<bool> reserved{false};
    std::thread reserver([&] {
        ProcessSlot* other = AllocProcessSlot();
        reserved = true;
        ReleaseProcessSlot(other);
    });
    SleepMs(200);
    EXPECT_FALSE(reserved.load());
    EXPECT_FALSE(launchDone.load());
    launcher.join();
    reserver.join();
    EXPECT_TRUE(reserved.load());
    EXPECT_EQ("Launching failed", hanging.pendingMessage);
}

TEST_F(HelperLaunch, ConcurrentLaunchesNeverHoldEachOthersPipes) {
    // Each echo ends only when every copy of its stdin's writing end is
    // closed: a helper that inherited another launch's end would hang here.
#if defined(_WIN32)
    const int threads = 4, rounds = 2;
#else
    const int threads = 8, rounds = 6;
#endif
    std::atomic<int> done{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++) {
                Launched l = LaunchChild({"echo"});
                const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(r);
                std::string echoed;
                if (l.Ok()) {
                    WriteAll(l.input, text);
                    l.CloseInput();
                    echoed = ReadAll(l.output);
                    Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial);
                }
                if (echoed == text) {
                    done++;
                } else {
                    std::lock_guard<std::mutex> hold(failuresLock);
                    failures.push_back(l.Ok() ? "echoed '" + echoed + "' for '" + text + "'" : l.Why());
                }
                l.CloseAll();
            }
        });
    }
    for (std::thread& w : workers) w.join();
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    EXPECT_EQ(threads * rounds, done.load());
}

// Ends a process at once, as kill -9 or the task manager does.
bool KillProcess(os::Dword pid) {
#if defined(_WIN32)
    const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return false;
    const bool killed = TerminateProcess(process, 99) != FALSE;
    CloseHandle(process);
    return killed;
#else
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#endif
}

// Whether a process that is not ours has ended within the time (polled in
// 10 ms steps on Linux, where a zombie counts as ended: whoever reaps
// orphans here may not do so).
bool ProcessEndsWithin(os::Dword pid, os::Dword milliseconds) {
#if defined(_WIN32)
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    for (os::Dword waited = 0;; waited += 10) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return true;
        if (waited >= milliseconds) return false;
        SleepMs(10);
    }
#endif
}

bool ProcessRuns(os::Dword pid) { return !ProcessEndsWithin(pid, 0); }

// Waits up to 10 s for a process that is not ours to end.
bool AwaitProcessEnded(os::Dword pid) { return ProcessEndsWithin(pid, 10000); }

// The process id that the "pid" mode prints; 0 when the line is not there.
os::Dword ReadPid(Launched* l) {
    const std::string line = l->ReadLine();
    return line.rfind("pid ", 0) == 0 ? static_cast<os::Dword>(std::stoul(line.substr(4))) : 0;
}

TEST_F(HelperLaunch, AKilledHelperTakesItsCommandWithIt) {
    Launched l = LaunchChild({"pid", "60000"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    const os::Dword command = ReadPid(&l);
    ASSERT_NE(0u, command);
    const std::int32_t helper = FindProcessSlot(l.serial)->pid.load();
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(KillProcess(static_cast<os::Dword>(helper)));
    if (!AwaitProcessEnded(command)) {
        KillProcess(command);
        FAIL() << "the command outlived its helper";
    }
    EXPECT_EQ("", ReadAll(l.output));  // nobody holds its stdout any more
    EXPECT_NE(-1, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial));
    EXPECT_TRUE(AwaitSlotFree(l.serial));
    l.CloseAll();
}

// Once the command runs, only the command holds its pipes: its own closing
// of one is seen at once, not at its end. The command sleeps 20 s, so an
// end of the data or a failed write that came only with its end would show
// as a probe that finds it gone.
// An exit monitor that cannot start (a process limit) fails the launch with
// the thread's reason, and only once the helper and its command have ended:
// nothing of a failed launch runs on.
TEST_F(HelperLaunch, AMonitorThatCannotStartEndsTheHelperAndItsCommandBeforeTheFailure) {
    Launched warm = LaunchChild({"exit", "0"});  // the layer's own threads and server are up
    ASSERT_TRUE(warm.Ok()) << warm.Why();
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, warm.serial));
    warm.CloseAll();
    const std::string file = ScratchDir() + "monitor-pid";
    std::remove(file.c_str());
    std::remove((file + ".part").c_str());
    os::fault::Reset();
    os::fault::Arm(Op::BeginThread, 1, os::ErrorNotEnoughMemory);
    Launched l = LaunchChild({"to-file", file, "pid", "1500"});
    EXPECT_EQ(1, l.serial);
    EXPECT_EQ("java/io/IOException", l.pendingClass);
    EXPECT_EQ(SystemText(os::ErrorNotEnoughMemory), l.pendingMessage);
    EXPECT_EQ(std::vector<jint>(3, -7), l.channels);
    for (int i = 0; i < processTableSize; i++) EXPECT_EQ(0, processTable.load()[i].pid.load()) << "slot " << i;
    // A command that ran on would rename its file at its own end, 1.5 s
    // after its start; one that was ended leaves the partial file or none.
    // No process id is checked or killed: once the command has ended, its id
    // may be another's (Wine gives ids again at once), a parallel test's
    // helper among them.
    SleepMs(3000);
    EXPECT_FALSE(std::filesystem::exists(file)) << "the command ran on";
    std::remove(file.c_str());
    std::remove((file + ".part").c_str());
}

#if !defined(_WIN32)
// The helper is a child subreaper: a termination ends every descendant of
// the command, those too that left its group and session (setsid), were
// orphaned by a double fork, or ignore SIGTERM in a session of their own;
// a command that ends by itself leaves them all running, as it always did.
TEST_F(HelperLaunch, LinuxATerminationEndsEveryDescendantAndAnOwnEndLeavesThem) {
    // qemu-user refuses PR_SET_CHILD_SUBREAPER (EINVAL), for the helper as for this test.
    int subreaper = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0)
        GTEST_SKIP() << "this system (an emulator) has no child subreapers";
    const std::string script =
        "setsid sleep 60 & echo $!; "
        "(sleep 60 & echo $!); "
        "setsid sh -c 'trap \"\" TERM; exec sleep 60' & echo $!; "
        "(setsid sh -c 'trap \"\" TERM; sleep 60 & echo $!; wait' &); "
        "sleep 0.2; echo ready; [ \"$1\" = exit ] || exec sleep 60";
    for (const std::string how : {"terminated", "exit"}) {
        SCOPED_TRACE(how);
        // exec0 takes the words as the Java side gives them, quoted.
        Launched l = LaunchWords({"/bin/sh", "-c", QuoteWord(script), "sh", how}, {"PATH=/usr/bin:/bin"});
        ASSERT_TRUE(l.Ok()) << l.Why();
        std::vector<os::Dword> descendants;
        for (std::string line = l.ReadLine(); !line.empty() && line != "ready"; line = l.ReadLine())
            descendants.push_back(static_cast<os::Dword>(std::stoul(line)));
        ASSERT_EQ(4u, descendants.size()) << ReadAll(l.error);
        if (how == "terminated") {
            EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, l.serial, 15));
        }
        const jint code = Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial);
        EXPECT_EQ(how == "exit" ? 0 : 128 + SIGTERM, code);
        for (const os::Dword pid : descendants) {
            if (how == "terminated") {
                EXPECT_TRUE(AwaitProcessEnded(pid)) << pid << " outlived the termination";
            } else {
                EXPECT_TRUE(KillProcess(pid)) << pid << " did not outlive its command's own end";
            }
        }
        l.CloseAll();
    }
}
#endif

TEST_F(HelperLaunch, ACommandThatClosesItsStdoutGivesTheEndOfTheDataAtOnce) {
    Launched l = LaunchChild({"close-stdout", "20000"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    EXPECT_EQ("", ReadAll(l.output));
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, l.serial, 0)) << "seen only at its end";
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, l.serial, 15));
    Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial);
    l.CloseAll();
}

#if defined(_WIN32)
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

TEST_F(HelperLaunch, AWriteToACommandThatClosedItsStdinFailsAtOnce) {
#if defined(_WIN32)
    // Under Wine the write goes on succeeding for as long as the helper
    // runs, although by then neither the helper nor the command holds a
    // handle to the reading end (a scan of both handle tables finds none):
    // Wine keeps the pipe's reading side alive for the life of the process
    // that passed it on. Windows closes a pipe with its last handle.
    if (UnderWine()) GTEST_SKIP() << "Wine keeps the reading end alive while the helper runs";
#endif
    Launched l = LaunchChild({"close-stdin", "20000"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    ASSERT_EQ("closed", l.ReadLine());
    const char byte = 'x';
    os::Dword written = 0;
    EXPECT_FALSE(os::WriteFile(l.input, &byte, 1, &written, nullptr)) << "the helper still holds the reading end";
#if defined(_WIN32)
    const os::Dword error = os::GetLastError();
    EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) << error;
#else
    EXPECT_EQ(os::ErrorBrokenPipe, os::GetLastError());
#endif
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, l.serial, 0));
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, l.serial, 15));
    Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial);
    l.CloseAll();
}

// What Wine can show of the test above: once the command and its helper
// have ended, a write to the command's input fails, so nothing in this
// process holds the reading end (the launch closed its copy of the child's
// ends, and the Java side's is the writing end alone).
TEST_F(HelperLaunch, AWriteToACommandThatHasEndedFails) {
    Launched l = LaunchChild({"close-stdin", "0"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    ASSERT_EQ("closed", l.ReadLine());
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial));
    // Wine's server lets go of an ended process's handles a moment after its
    // end is seen (under load): a few bytes, far less than the pipe holds,
    // are written meanwhile.
    const char byte = 'x';
    os::Dword written = 0;
    bool wrote = true;
    for (int i = 0; i < 100 && wrote; i++) {
        wrote = os::WriteFile(l.input, &byte, 1, &written, nullptr) != 0;
        if (wrote) SleepMs(20);
    }
    EXPECT_FALSE(wrote) << "a handle of ours holds the reading end";
#if defined(_WIN32)
    const os::Dword error = os::GetLastError();
    EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) << error;
#else
    EXPECT_EQ(os::ErrorBrokenPipe, os::GetLastError());
#endif
    l.CloseAll();
}

// A command that ends by itself leaves its descendants running, past its
// helper's end: on Windows the helper takes the job's kill-on-close off
// before its orderly exit, on Linux the helper's subreaper hands them on.
TEST_F(HelperLaunch, TheDescendantsOfACommandThatEndedByItselfOutliveItsHelper) {
    Launched l = LaunchChild({"spawn-leave", "sleep", "20000"});
    ASSERT_TRUE(l.Ok()) << l.Why();
    const std::string line = l.ReadLine();
    ASSERT_EQ(0u, line.rfind("child ", 0)) << line;
    const os::Dword child = static_cast<os::Dword>(std::stoul(line.substr(6)));
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial));
    EXPECT_TRUE(AwaitSlotFree(l.serial));  // the helper has ended
    SleepMs(200);
    // Killed only while it runs: the id of an ended one may be another's.
    const bool runs = ProcessRuns(child);
    EXPECT_TRUE(runs) << "the command's child " << child << " ended with its helper";
    if (runs) {
        EXPECT_TRUE(KillProcess(child));
    }
    l.CloseAll();
}

#if !defined(_WIN32)
TEST_F(HelperLaunch, LinuxModuleStaysMappedOnceItStartedAThread) {
    // The shipped module itself, loaded beside this test program's own copy.
    const std::string path = TestBinaryDir() + "libtrovik.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    using Exec0 = jint (*)(JNIEnv*, jclass, jobjectArray, jobjectArray, jstring, jintArray);
    auto exec0 = reinterpret_cast<Exec0>(dlsym(module, "Java_velmar_utils_trovik_Trovik_exec0"));
    ASSERT_NE(nullptr, exec0);
    FakeJvm jvm;
    jintArray channels = jvm.Ints(3);
    const jint serial = exec0(jvm.Env(), nullptr, jvm.Strings({TestChildPath(), "sleep", "300"}), jvm.Strings({}),
                              nullptr, channels);
    ASSERT_GT(serial, 0) << jvm.pendingMessage;
    // The module has its own handle table: its ends are closed through it.
    using Close0 = jint (*)(JNIEnv*, jclass, jint);
    auto close0 = reinterpret_cast<Close0>(dlsym(module, "Java_velmar_utils_trovik_TrovikInputStream_close0"));
    ASSERT_NE(nullptr, close0);
    for (jint end : jvm.IntsOf(channels)) EXPECT_EQ(0, close0(jvm.Env(), nullptr, end));
    using Raise = jint (*)(JNIEnv*, jclass, jint, jint);
    using WaitFor = jint (*)(JNIEnv*, jclass, jint);
    auto raise = reinterpret_cast<Raise>(dlsym(module, "Java_velmar_utils_trovik_Trovik_raise"));
    auto waitFor = reinterpret_cast<WaitFor>(dlsym(module, "Java_velmar_utils_trovik_Trovik_waitFor"));
    ASSERT_TRUE(raise != nullptr && waitFor != nullptr);
    dlclose(module);
    // Its exit monitor still runs: the module must still be there.
    void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nullptr, again);
    if (again != nullptr) dlclose(again);
    // The helper ends and the monitor runs on in the module, unharmed; the
    // command does not outlive the test.
    EXPECT_EQ(0, raise(jvm.Env(), nullptr, serial, 15));
    EXPECT_EQ(128 + SIGTERM, waitFor(jvm.Env(), nullptr, serial));
    SleepMs(100);
}

// The descriptors open now, but the channel of a spawn server's standby on
// offer. A launch takes the offered standby, and the server offers the next
// one when it has forked it, a moment after the launch: that channel could
// arrive after the baseline or not, by luck. So the next offer is awaited
// (bounded: there may be no server) and its channel left out.
std::size_t OpenDescriptors() {
    for (int i = 0; i < 1000 && os::impl::OfferedStandbys().empty(); i++) SleepMs(2);
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        open.insert(std::atoi(entry.path().filename().c_str()));
    for (const os::impl::OfferedStandby& offered : os::impl::OfferedStandbys()) open.erase(offered.channel);
    return open.size();
}

// This process's event names, in the event namespace and in /dev/shm,
// leaving out the given paths.
std::size_t SharedEventsOfThisProcess(const std::set<std::string>& notOurs) {
    char mine[32];
    std::snprintf(mine, sizeof mine, "%08lX", static_cast<unsigned long>(os::GetCurrentProcessId()));
    std::string space;
    EXPECT_EQ(0, os::impl::EventDirectoryPath(&space));
    std::size_t count = 0;
    for (const std::string& folder : {std::string("/dev/shm"), space}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            // Ours: a prefix, then our pid's eight digits, the slot's two
            // and this copy's tag, if any, to the end; another process's pid
            // and slot may hold ours elsewhere, and another copy of the
            // library in this process (another tag) has names of its own.
            const std::string name = entry.path().filename().string();
            if (notOurs.count(entry.path().string()) != 0) continue;
            const std::size_t rest = 8 + 2 + (libraryTag != 0 ? 1 : 0);
            for (const char* prefix : {protocol::breakPrefix, protocol::waitPrefix, protocol::termPrefix}) {
                const std::size_t at = name.find(prefix);
                const std::size_t from = at + std::strlen(prefix);
                if (at == std::string::npos || name.size() - from != rest || name.compare(from, 8, mine) != 0) continue;
                char tag[16] = "";
                if (libraryTag != 0) std::snprintf(tag, sizeof tag, "%X", static_cast<unsigned>(libraryTag));
                if (name.compare(from + 10, std::string::npos, tag) == 0) count++;
            }
        }
    }
    return count;
}

// The paths in /dev/shm that bear this process's pid before it made any
// there: a killed process that had the same pid left them (the layer keeps
// its events in the namespace, and clears those of the dead from there).
std::set<std::string> StrayEventNamesInDevShm() {
    std::set<std::string> strays;
    char mine[32];
    std::snprintf(mine, sizeof mine, "%08lX", static_cast<unsigned long>(os::GetCurrentProcessId()));
    for (const auto& entry : fs::directory_iterator("/dev/shm"))
        if (entry.path().filename().string().find(mine) != std::string::npos) strays.insert(entry.path().string());
    return strays;
}

TEST_F(HelperLaunch, LinuxLeavesNoDescriptorZombieOrSharedMemoryBehind) {
    const std::set<std::string> strays = StrayEventNamesInDevShm();
    Launched warm = LaunchChild({"exit", "0"});  // starts the layer's reaper once
    Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, warm.serial);
    warm.CloseAll();
    ASSERT_TRUE(AwaitSlotFree(warm.serial));
    const std::size_t descriptors = OpenDescriptors();
    std::vector<jint> helpers;
    for (int i = 0; i < 10; i++) {
        Launched l = LaunchChild({"fds"});
        ASSERT_TRUE(l.Ok()) << l.Why();
        l.CloseInput();
        EXPECT_EQ("0 1 2\n", ReadAll(l.output));  // the command holds nothing but its streams
        helpers.push_back(FindProcessSlot(l.serial)->pid.load());
        Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial);
        l.CloseAll();
        EXPECT_TRUE(AwaitSlotFree(l.serial));
    }
    // A served helper's record keeps its exit channel until the server tells
    // the helper's end, which comes after the exit that the helper announced
    // (and after the slot's release): later still where the helper is slow
    // to exit (ThreadSanitizer, 9 -> 10). So the count is awaited, bounded.
    std::size_t now = OpenDescriptors();
    for (int i = 0; i < 500 && now != descriptors; i++, SleepMs(10)) now = OpenDescriptors();
    EXPECT_EQ(descriptors, now);
    // The shared objects are exactly the events that the table holds: a
    // free slot keeps its three for its next launch (removed at the exit).
    std::size_t events = 0;
    for (int i = 0; i < processTableSize; i++) {
        const ProcessSlot& slot = processTable.load()[i];
        events += (slot.eventBreak.load() != nullptr) + (slot.eventWait.load() != nullptr) +
                  (slot.eventTerm.load() != nullptr);
    }
    EXPECT_LE(events, 6u);  // the launches ran one at a time: one slot, two at most with the warm-up's
    EXPECT_EQ(events, SharedEventsOfThisProcess(strays));
    for (jint pid : helpers) EXPECT_TRUE(AwaitProcessGone(static_cast<os::Dword>(pid))) << "helper " << pid << " left a zombie";
}
#endif

// Non-ASCII words reach the command as the characters the Java side gave:
// beyond the BMP too, and on Windows whatever the ANSI code page. The child
// reads them in the system's own text (the wide API on Windows).
std::string LaunchedOutput(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                           const char* dir = nullptr) {
    Launched l = LaunchChild(args, env, dir);
    EXPECT_TRUE(l.Ok()) << l.Why();
    if (!l.Ok()) return "";
    l.CloseInput();
    const std::string output = ReadAll(l.output);
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, l.serial)) << ReadAll(l.error);
    l.CloseAll();
    return output;
}

#if !defined(_WIN32)
// The command gets an empty mask and no ignored signal, whatever the JVM
// blocks or ignores, and although the helper itself ignores SIGPIPE.
TEST_F(HelperLaunch, LinuxCommandGetsAnEmptyMaskAndNoIgnoredSignal) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction ignore {}, oldInt {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGPIPE, &ignore, &oldPipe);

    const std::string mask = LaunchedOutput({"sigmask"});
    EXPECT_NE(std::string::npos, mask.find("SigBlk:\t0000000000000000")) << mask;
    EXPECT_NE(std::string::npos, mask.find("SigIgn:\t0000000000000000")) << mask;

    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
#endif

TEST_F(HelperLaunch, NonAsciiWordsEnvironmentAndDirectoryArriveIntact) {
#if defined(_WIN32)
    // Under a UTF-8 code page the narrow calls would pass these too.
    EXPECT_NE("65001\n", LaunchedOutput({"acp"}));
#endif
    ExpectNonAsciiRoundTrips(
        [](const std::vector<std::string>& args, const std::vector<std::string>& env, const char* dir) {
            return LaunchedOutput(args, env, dir);
        },
        "exec0");
}

// U+0000 (C0 80 from the VM) would cut a word, an entry or the directory
// short: the launch refuses it before the helper starts and releases all.
TEST_F(HelperLaunch, AnEncodedNulIsRefusedBeforeTheHelperStarts) {
    for (const EncodedNulCase& c : EncodedNulCases()) {
        SCOPED_TRACE(c.message);
        os::fault::Reset();
        FakeJvm jvm;
        jintArray channels = jvm.Ints(3);
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings(c.words),
                                                            jvm.Strings(c.env),
                                                            c.dir != nullptr ? jvm.String(c.dir) : nullptr, channels));
        EXPECT_EQ("java/io/IOException", jvm.pendingClass);
        EXPECT_EQ(c.message, jvm.pendingMessage);
        EXPECT_EQ(0u, os::fault::Calls(Op::CreateProcessA));
        EXPECT_EQ(9u, os::fault::Calls(Op::CloseHandle));  // six ends and three events
        EXPECT_EQ(0, processTable.load()[0].pid.load());
        EXPECT_EQ(std::vector<jint>(3, -7), jvm.IntsOf(channels));
        EXPECT_JNI_CLEAN(jvm);
    }
}

// The names of one kind ("QXBreak", "QXWait" or "QXTerm") for every slot,
// so that whichever slot the next launch takes, its name is among them.
// Every free slot lets go of the events that it kept from its last launch
// first, so that the next launch makes its events anew.
std::vector<std::string> EventNamesOfEverySlot(int kind) {
    std::vector<ProcessSlot*> taken;
    while (ProcessSlot* slot = AllocProcessSlot()) taken.push_back(slot);  // makes the table, too
    EXPECT_FALSE(taken.empty());
    for (ProcessSlot* slot : taken) ReleaseProcessSlot(slot);
    std::vector<std::string> names;
    for (int i = 0; i < processTableSize; i++) {
        char b[eventNameSize], w[eventNameSize], t[eventNameSize];
        FormatEventNames(&processTable.load()[i], b, w, t);
        names.push_back(kind == 0 ? b : kind == 1 ? w : t);
    }
    return names;
}

// A launch makes three new events. An existing one of those names is
// another's object in an unknown state (a set wait event would pass for
// readiness, a set term event would end the command): it is never adopted,
// and the launch is refused before the helper starts. Here the other holder
// is this process (on Linux: as another copy of the library would be).
TEST_F(HelperLaunch, AnEventNameThatAnotherHoldsIsRefused) {
    const struct {
        const char* kind;
        unsigned closes;  // the six ends and the events made or opened so far
    } kinds[] = {{"QXBreak", 7}, {"QXWait", 8}, {"QXTerm", 9}};
    for (int kind = 0; kind < 3; kind++) {
        SCOPED_TRACE(kinds[kind].kind);
        std::vector<os::Handle> squatted;
        for (const std::string& name : EventNamesOfEverySlot(kind))
            squatted.push_back(os::CreateEventA(nullptr, 1, 1, name.c_str()));
        os::fault::Reset();
        FakeJvm jvm;
        jintArray channels = jvm.Ints(3);
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({TestChildPath()}),
                                                            jvm.Strings({}), nullptr, channels));
        EXPECT_EQ("java/io/IOException", jvm.pendingClass);
        EXPECT_EQ(0u, jvm.pendingMessage.find(std::string("Cannot create event ") + kinds[kind].kind))
            << jvm.pendingMessage;
        EXPECT_NE(std::string::npos, jvm.pendingMessage.find(": the name already exists")) << jvm.pendingMessage;
        EXPECT_EQ(0u, os::fault::Calls(Op::CreateProcessA));
        EXPECT_EQ(kinds[kind].closes, os::fault::Calls(Op::CloseHandle));
        EXPECT_EQ(std::vector<jint>(3, -7), jvm.IntsOf(channels));
        EXPECT_JNI_CLEAN(jvm);
        for (os::Handle h : squatted) os::CloseHandle(h);
    }
    EXPECT_EQ("", LaunchedOutput({"exit", "0"}));  // free names again: launches work
}

// The dangerous case, held by another process: a set wait event of our
// name (a squatter, a leftover). It is never adopted: Windows refuses the
// launch; on Linux the layer replaces the other process's event file with a
// new event in its first state. A helper that ends before it is ready must
// still fail the launch.
TEST_F(HelperLaunch, AWaitEventThatAnotherProcessHoldsSetNeverPassesForReadiness) {
    std::vector<std::string> args{"hold-events"};
    for (const std::string& name : EventNamesOfEverySlot(1)) args.push_back(name);
    ChildPipes squatter;
    ASSERT_TRUE(StartTestChild(args, &squatter));
    std::string ready;
    char c = 0;
    os::Dword got = 0;
    while (os::ReadFile(squatter.stdoutRead, &c, 1, &got, nullptr) && got == 1 && c != '\n') ready += c;
    ASSERT_EQ("ready", ready.substr(0, 5)) << ReadAll(squatter.stderrRead);

    UseHelperFolder(ScratchDir() + "never-ready" + os::PathSeparator, TestChildPath());
    os::fault::Reset();
    const Launched l = LaunchChild({"exit"});  // the stand-in exits at once, never ready
    EXPECT_FALSE(l.Ok());
    EXPECT_EQ("java/io/IOException", l.pendingClass);
#if defined(_WIN32)
    EXPECT_EQ(0u, l.pendingMessage.find("Cannot create event QXWait")) << l.pendingMessage;
    EXPECT_EQ(0u, os::fault::Calls(Op::CreateProcessA));
#else
    EXPECT_EQ("Launching failed", l.pendingMessage);
#endif

    os::CloseHandle(squatter.stdinWrite);
    squatter.stdinWrite = nullptr;
    EXPECT_EQ(os::WaitObject0, os::WaitForSingleObject(squatter.info.hProcess, 20000));
    CloseChildPipes(&squatter);
}

#if defined(_WIN32)
// Wine fails a process creation now and then with ERROR_INTERNAL_ERROR
// ("Internal error.") when the new process died in its start-up; the layer
// starts it again. Other errors are reported at once.
TEST_F(HelperLaunch, AnInternalErrorOfTheCreationIsTriedAgain) {
    constexpr os::Dword errorInternalError = 1359;
    os::fault::Arm(Op::CreateProcessA, 1, errorInternalError);
    EXPECT_EQ("", LaunchedOutput({"exit", "0"}));
    EXPECT_EQ(2u, os::fault::Calls(Op::CreateProcessA));

    os::fault::Reset();
    os::fault::Arm(Op::CreateProcessA, 1, 2);
    FakeJvm jvm;
    EXPECT_EQ(-1, Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings({TestChildPath()}),
                                                         jvm.Strings({}), nullptr, jvm.Ints(3)));
    EXPECT_EQ(SystemText(2), jvm.pendingMessage);
    EXPECT_EQ(1u, os::fault::Calls(Op::CreateProcessA));
}
#endif

// The library in a folder named with characters outside the ANSI code page
// (as under a user name like Łukasz or 中文): the helper is found and started
// by its name in the system's text.
TEST_F(HelperLaunch, WorksFromAFolderNamedBeyondTheAnsiCodePage) {
    UseHelperFolder(ScratchDir() + "lib \xC5\x81ukasz \xE4\xB8\xAD\xF0\x9F\x98\x80" + os::PathSeparator, HelperPath());
    EXPECT_EQ("", LaunchedOutput({"exit", "0"}));
}

// A JVM loads a copy of the library per class loader. Each copy has a
// table of its own and claims a tag of its own at load, so the copies' event
// names differ and neither refuses the other's launches, also while the
// first copy holds the names of its slots.
TEST_F(HelperLaunch, TwoCopiesOfTheLibraryInOneProcessUseNamesOfTheirOwn) {
    ASSERT_EQ(0, libraryTag);  // this program's own load claimed the first
    const int second = ClaimLibraryTag();
    ASSERT_GE(second, 1);
    std::vector<os::Handle> firstCopys;  // as the first copy holds them, with its slots' events
    for (const std::string& name : EventNamesOfEverySlot(1))
        firstCopys.push_back(os::CreateEventA(nullptr, 1, 1, name.c_str()));

    libraryTag = second;
    ProcessSlot* slot = AllocProcessSlot();
    ASSERT_NE(nullptr, slot);
    char b[eventNameSize], w[eventNameSize], t[eventNameSize];
    FormatEventNames(slot, b, w, t);
    ReleaseProcessSlot(slot);
    EXPECT_EQ(18u, std::strlen(b));  // with the tag's digit, within the 20 bytes
    EXPECT_EQ(static_cast<char>(second < 10 ? '0' + second : 'A' + second - 10), b[17]);
    const std::string output = LaunchedOutput({"args", "second copy"});
    libraryTag = 0;
    EXPECT_EQ("second\ncopy\n", output);
    for (os::Handle h : firstCopys) os::CloseHandle(h);
}

}  // namespace
