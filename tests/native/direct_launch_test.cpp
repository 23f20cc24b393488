// exec1: the direct launch in a new console, with real processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_jni.h"
#include "launch_util.h"
#include "native/native.h"
#include "test_util.h"

namespace {

// The test child's output, which it writes under a temporary name and moves
// into place when done; every caller's mode writes something. Waits until it
// is there, or the process (when it could be opened) has ended without it,
// or 90 s have passed. Without a report it gives what became of the process.
std::string AwaitReport(const std::string& path, os::Handle process) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // After the process's end, whose handles are all closed then, a few more
    // looks settle it.
    int looksAfterEnd = 0;
    while (looksAfterEnd < 100 && std::chrono::steady_clock::now() < deadline) {
        if (process != nullptr && os::WaitForSingleObject(process, 0) == os::WaitObject0) looksAfterEnd++;
        // Under a loaded Wine the moved file has been seen empty or refused
        // for a moment. Each look reads into a stream of its own: a look that
        // copies nothing leaves its stream failed, and a failed stream takes
        // nothing more, so a shared one would stay empty for good.
        std::stringstream text;
        if (std::filesystem::exists(path)) {
            std::ifstream in(path, std::ios::binary);
            text << in.rdbuf();
        }
        if (!text.str().empty()) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);  // closed first: Windows refuses to remove an open file
            return text.str();
        }
        SleepMs(10);
    }
    if (looksAfterEnd == 0) return "<no report within 90 s>";
    os::Dword code = 0;
    os::GetExitCodeProcess(process, &code);
    return "<no report; the process ended with exit code " + std::to_string(code) + ">";
}

// A name that no other report of this program has had.
std::string ReportPath(const char* name) {
    static std::atomic<unsigned> next{0};
    return ScratchDir() + name + std::to_string(next.fetch_add(1));
}

// Runs the test child through exec1 with a mode whose output goes to a file.
std::string RunDirect(const std::vector<std::string>& mode, const std::vector<std::string>& env = {},
                      const char* dir = nullptr, jint* pid = nullptr) {
    FakeJvm jvm;
    const std::string report = ReportPath("direct");
    std::vector<std::string> words{TestChildPath(), "to-file", report};
    words.insert(words.end(), mode.begin(), mode.end());
    const jint id = Java_velmar_utils_trovik_Trovik_exec1(jvm.Env(), nullptr, jvm.Strings(words), jvm.Strings(env),
                                                          dir != nullptr ? jvm.String(dir) : nullptr);
    EXPECT_FALSE(jvm.pending) << jvm.pendingClass << ": " << jvm.pendingMessage;
    EXPECT_GT(id, 0);
    EXPECT_JNI_CLEAN(jvm);
    if (pid != nullptr) *pid = id;
    if (id <= 0) return "";
    // Opened at once, while the process cannot have ended long ago: its end
    // is what the wait for the report looks at.
    const os::UniqueHandle process(os::OpenProcess(os::ProcessAllAccess, 0, static_cast<os::Dword>(id)));
    return AwaitReport(report, process.Get());
}

TEST(DirectLaunch, NullCommandIsANullPointerException) {
    FakeJvm jvm;
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec1(jvm.Env(), nullptr, nullptr, jvm.Strings({}), nullptr));
    EXPECT_EQ("java/lang/NullPointerException", jvm.pendingClass);
    EXPECT_EQ("No command line specified", jvm.pendingMessage);
    EXPECT_EQ(0u, os::fault::Calls(os::fault::Op::CreateProcessA));
}

TEST(DirectLaunch, RefusalsCarryTheSystemText) {
    struct {
        const char* name;
        std::vector<std::string> words;
        const char* dir;
    } cases[] = {
        {"missing program", {"trovik-no-such-program-here"}, nullptr},
        {"empty command line", {}, nullptr},
        {"missing directory", {TestChildPath(), "exit", "0"}, "trovik-no-such-directory-here"},
    };
    for (const auto& c : cases) {
        if (c.dir != nullptr && StartsAreUnshared()) continue;  // the child's chdir fails
        SCOPED_TRACE(c.name);
        FakeJvm jvm;
        os::fault::Reset();
        const jint result = Java_velmar_utils_trovik_Trovik_exec1(jvm.Env(), nullptr, jvm.Strings(c.words),
                                                                  jvm.Strings({}),
                                                                  c.dir != nullptr ? jvm.String(c.dir) : nullptr);
        EXPECT_EQ(-1, result);
        EXPECT_EQ("java/io/IOException", jvm.pendingClass);
        EXPECT_FALSE(jvm.pendingMessage.empty());
        EXPECT_JNI_CLEAN(jvm);
    }
    // The text is the system's own for the code it gave.
    FakeJvm jvm;
    os::fault::Arm(os::fault::Op::CreateProcessA, 1, 2);
    EXPECT_EQ(-1, Java_velmar_utils_trovik_Trovik_exec1(jvm.Env(), nullptr, jvm.Strings({TestChildPath()}),
                                                         jvm.Strings({}), nullptr));
    EXPECT_EQ(SystemText(2), jvm.pendingMessage);
    os::fault::Reset();
}

TEST(DirectLaunch, GivesExactlyTheEnvironmentOrInheritsIt) {
    EXPECT_EQ("hello\n1\n", RunDirect({"env", "TROVIK_PROBE"}, {"TROVIK_PROBE=hello"}));
    EXPECT_EQ("<unset>\n0\n", RunDirect({"env", "TROVIK_PROBE"}, {""}));  // one empty entry: empty environment
    const std::string inherited = RunDirect({"env", "PATH"});
    EXPECT_LT(2u, inherited.size());
    EXPECT_EQ(std::string::npos, inherited.find("<unset>"));
}

TEST(DirectLaunch, StartsInTheGivenDirectory) {
    namespace fs = std::filesystem;
    const std::string dir = ScratchDir() + "work dir";
    fs::create_directories(dir);
    std::string reported = RunDirect({"cwd"}, {}, dir.c_str());
    while (!reported.empty() && (reported.back() == '\n' || reported.back() == os::PathSeparator)) reported.pop_back();
    EXPECT_TRUE(fs::equivalent(dir, reported)) << reported;
}

TEST(DirectLaunch, ItsIdIsNoSerial) {
    jint pid = 0;
    EXPECT_EQ("ran\n", RunDirect({"args", "ran"}, {}, nullptr, &pid));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(-1, Java_velmar_utils_trovik_Trovik_raise(nullptr, nullptr, pid, 0));
    EXPECT_EQ(-1, Java_velmar_utils_trovik_Trovik_waitFor(nullptr, nullptr, pid));
}

// As through the helper: the characters that the Java side gave, read by
// the child in the system's own text.
TEST(DirectLaunch, NonAsciiWordsEnvironmentAndDirectoryArriveIntact) {
    ExpectNonAsciiRoundTrips(
        [](const std::vector<std::string>& words, const std::vector<std::string>& env, const char* dir) {
            return RunDirect(words, env, dir);
        },
        "exec1");
}

TEST(DirectLaunch, AnEncodedNulIsRefusedBeforeTheProcessStarts) {
    for (const EncodedNulCase& c : EncodedNulCases()) {
        SCOPED_TRACE(c.message);
        os::fault::Reset();
        FakeJvm jvm;
        EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec1(jvm.Env(), nullptr, jvm.Strings(c.words),
                                                            jvm.Strings(c.env),
                                                            c.dir != nullptr ? jvm.String(c.dir) : nullptr));
        EXPECT_EQ("java/io/IOException", jvm.pendingClass);
        EXPECT_EQ(c.message, jvm.pendingMessage);
        EXPECT_EQ(0u, os::fault::Calls(os::fault::Op::CreateProcessA));
        EXPECT_JNI_CLEAN(jvm);
    }
}

#if !defined(_WIN32)
TEST(DirectLaunch, LinuxChildGetsOnlyItsStreamsAnEmptyMaskAndLeavesNoZombie) {
    // Descriptors and signals the JVM would have: an inheritable pipe, a
    // blocked and an ignored signal.
    os::Handle r = nullptr, w = nullptr;
    ASSERT_TRUE(os::CreatePipe(&r, &w, nullptr, 0));
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old);

    jint pid = 0;
    EXPECT_EQ("0 1 2\n", RunDirect({"fds"}, {}, nullptr, &pid));
    const std::string mask = RunDirect({"sigmask"});
    EXPECT_NE(std::string::npos, mask.find("SigBlk:\t0000000000000000")) << mask;
    EXPECT_NE(std::string::npos, mask.find("SigIgn:\t0000000000000000")) << mask;

    sigaction(SIGINT, &old, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    os::CloseHandle(r);
    os::CloseHandle(w);

    // The layer reaps the ended child: no zombie remains.
    EXPECT_TRUE(AwaitProcessGone(static_cast<os::Dword>(pid))) << "process " << pid << " is still there (a zombie?)";
}
#endif

}  // namespace
