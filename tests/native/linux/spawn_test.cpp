// Linux only: process creation - what a child receives (environment,
// directory, descriptors, signals, session) and the programs that cannot
// start. The children are the system's own small programs.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "linux/linux_test_util.h"
#include "os/os.h"
#include "test_util.h"

namespace {

TEST(Processes, ChildReceivesExactlyTheGivenEnvironmentAndDirectory) {
    EXPECT_EQ(Output("/usr/bin/env", "A=1\0B=x y\0\0"), "A=1\nB=x y\n");
    EXPECT_EQ(Output("/usr/bin/env", "\0\0"), "");
    setenv("TROVIK_OS_TEST", "inherited", 1);
    EXPECT_EQ(Output(R"(/bin/sh -c "echo $TROVIK_OS_TEST")"), "inherited\n");  // no block: ours
    unsetenv("TROVIK_OS_TEST");

    char folder[] = "/tmp/trovik-os-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(folder, resolved), nullptr);
    EXPECT_EQ(Output("pwd -P", nullptr, folder), std::string(resolved) + "\n");
    rmdir(folder);
}

// Nothing but 0..2 reaches a child, not even a descriptor opened without
// close-on-exec; its signal mask is empty and no signal is ignored, whatever
// the parent blocks or ignores.
TEST(Processes, ChildGetsOnlyItsStandardDescriptorsAndDefaultSignals) {
    const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
    ASSERT_GE(leaked, 0);
    EXPECT_EQ(Output(R"(/bin/sh -c "ls /proc/$$/fd")"), "0\n1\n2\n");
    close(leaked);

    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction ignore{};
    struct sigaction oldInt{};
    struct sigaction oldPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGPIPE, &ignore, &oldPipe);
    EXPECT_EQ(Output(R"x(grep -E "^Sig(Blk|Ign)" /proc/self/status)x"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(Processes, NewConsoleMeansANewSession) {
    SKIP_WHERE_STARTS_ARE_UNSHARED();  // and the start's return would not wait for the child's setsid
    for (const os::Dword flags : {os::Dword(0), os::CreateNewConsole}) {
        Child child;
        ASSERT_TRUE(Start(R"(/bin/sh -c "read x")", &child, nullptr, nullptr, flags));
        const std::vector<std::string> stat = ProcStat(static_cast<pid_t>(child.info.dwProcessId));
        ASSERT_GE(stat.size(), 4u);
        const std::string expected =
            std::to_string(flags != 0 ? static_cast<pid_t>(child.info.dwProcessId) : getsid(0));
        EXPECT_EQ(stat[3], expected) << "flags " << flags;  // the session id
        CloseIfOpen(&child.input);
        os::WaitForSingleObject(child.info.hProcess, os::Infinite);
    }
}

TEST(Processes, ProgramsThatCannotStartFailTheCreation) {
    const struct {
        const char* line;
        const char* directory;
        int error;
    } cases[] = {
        {"/nonexistent/program", nullptr, ENOENT},
        {"trovik-no-such-program-on-the-path", nullptr, ENOENT},
        {"/etc/passwd", nullptr, EACCES},  // not executable
        {"/", nullptr, EACCES},            // a directory
        {"", nullptr, ENOENT},
        {" /bin/sh", nullptr, ENOENT},  // an empty program name
        {"/bin/sh -c true", "/nonexistent/folder", ENOENT},
    };
    for (const auto& c : cases) {
        if (c.directory != nullptr && StartsAreUnshared()) continue;  // the child's chdir fails
        Child child;
        EXPECT_FALSE(Start(c.line, &child, nullptr, c.directory)) << c.line;
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(c.error)) << c.line;
        EXPECT_EQ(child.info.hProcess, nullptr);
    }
}

}  // namespace
