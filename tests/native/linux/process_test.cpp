// Linux only: process records and reaping - exit codes through every
// handle, no zombie, only our own processes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "linux/linux_test_util.h"
#include "os/os.h"
#include "test_util.h"

namespace {

// The shell blocks in read until its input closes, so the test decides when it exits: the
// still-running checks cannot race with the end, and exit code 7 is there only after the close.
TEST(Processes, ExitCodeStaysReadableThroughEveryHandleOpenAtTheEnd) {
    Child child;
    ASSERT_TRUE(Start(R"(/bin/sh -c "read x; exit 7")", &child));
    const pid_t pid = static_cast<pid_t>(child.info.dwProcessId);
    os::Handle opened = os::OpenProcess(os::ProcessAllAccess, 0, child.info.dwProcessId);
    ASSERT_NE(opened, nullptr);
    os::Dword code = 0;
    EXPECT_TRUE(os::GetExitCodeProcess(child.info.hProcess, &code));
    EXPECT_EQ(code, os::StillActive);
    EXPECT_EQ(os::WaitForSingleObject(opened, 0), os::WaitTimeout);

    CloseIfOpen(&child.input);  // the shell's read ends
    EXPECT_EQ(os::WaitForSingleObject(child.info.hThread, os::Infinite), os::WaitObject0);
    EXPECT_TRUE(os::GetExitCodeProcess(child.info.hProcess, &code));
    EXPECT_EQ(code, 7u);
    // With both creation handles gone, only the one from OpenProcess still holds the record.
    CloseIfOpen(&child.info.hProcess);
    CloseIfOpen(&child.info.hThread);
    ASSERT_FALSE(ProcStat(pid).empty());  // a handle is open: the pid stays taken (zombie)
    EXPECT_EQ(ProcStat(pid)[0], "Z");
    os::Handle late = os::OpenProcess(os::ProcessAllAccess, 0, child.info.dwProcessId);
    EXPECT_NE(late, nullptr);  // the record lives while a handle is open
    CloseIfOpen(&late);
    EXPECT_EQ(os::WaitForSingleObject(opened, 0), os::WaitObject0);
    // Cleared so that the 7 below has to come from this query and not from the earlier one.
    code = 0;
    EXPECT_TRUE(os::GetExitCodeProcess(opened, &code));
    EXPECT_EQ(code, 7u);

    CloseIfOpen(&opened);  // the last handle of an ended process reaps it
    EXPECT_TRUE(ProcStat(pid).empty());
    EXPECT_EQ(os::OpenProcess(os::ProcessAllAccess, 0, static_cast<os::Dword>(pid)), nullptr);
}

// $$ is the shell's own pid, so it kills itself: SIGKILL (9) gives 137 and SIGTERM (15) gives 143.
// Plain exits, 0 and 255 at the ends of the range, come through unchanged.
TEST(Processes, DeathBySignalGives128PlusTheSignal) {
    EXPECT_EQ(ExitCodeOf(R"(/bin/sh -c "exit 0")"), 0u);
    EXPECT_EQ(ExitCodeOf(R"(/bin/sh -c "exit 255")"), 255u);
    EXPECT_EQ(ExitCodeOf(R"(/bin/sh -c "kill -KILL $$")"), 128u + SIGKILL);
    EXPECT_EQ(ExitCodeOf(R"(/bin/sh -c "kill -TERM $$")"), 128u + SIGTERM);
}

TEST(Processes, OnlyOurOwnProcessesCanBeOpened) {
    // Our own pid, our parent and pid 1 exist but are not children started here. 0 and -1 name no
    // single process: kill() takes them as a process group and as every process it may signal.
    for (const os::Dword pid : {static_cast<os::Dword>(getpid()), static_cast<os::Dword>(getppid()), 1u, 0u,
                                static_cast<os::Dword>(-1)}) {
        // Cleared so that ESRCH must come from this call, not from the pid before.
        os::SetLastError(0);
        EXPECT_EQ(os::OpenProcess(os::ProcessAllAccess, 0, pid), nullptr) << pid;
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(ESRCH));
    }
}

TEST(Processes, NoZombieWhenTheHandlesAreClosedAtOnce) {
    // The first shell may end before or after its handles close; the sleeping one most likely
    // outlives them, so reaping cannot rest on the last close alone.
    for (const char* line : {R"(/bin/sh -c "exit 3")", R"(/bin/sh -c "sleep 0.05")"}) {
        // CreateProcessA gets a writable copy of the command line; snprintf would cut one longer
        // than 63 characters.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s", line);
        os::ProcessInformation info{};
        ASSERT_TRUE(os::CreateProcessA(nullptr, buffer, nullptr, nullptr, 0, os::CreateNewConsole, nullptr, nullptr,
                                       nullptr, &info));
        os::CloseHandle(info.hThread);
        os::CloseHandle(info.hProcess);
        EXPECT_TRUE(Reaped(static_cast<pid_t>(info.dwProcessId))) << line;
    }
}

}  // namespace
