// Linux only: manual-reset events on futex words, named ones in shared
// memory: their states, pulses, sharing, and the names they leave behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "linux/linux_test_util.h"
#include "os/os.h"
#include "test_util.h"

namespace {

TEST(Events, StayAsSetUntilReset) {
    for (const os::Bool initial : {0, 1}) {
        os::Handle event = os::CreateEventA(nullptr, 1, initial, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(os::WaitForSingleObject(event, 0), initial ? os::WaitObject0 : os::WaitTimeout);
        EXPECT_TRUE(os::SetEvent(event));
        EXPECT_EQ(os::WaitForSingleObject(event, 0), os::WaitObject0);
        EXPECT_EQ(os::WaitForSingleObject(event, os::Infinite), os::WaitObject0);  // manual reset: still set
        EXPECT_TRUE(os::ResetEvent(event));
        EXPECT_EQ(os::WaitForSingleObject(event, 100), os::WaitTimeout);
        CloseIfOpen(&event);
    }
    EXPECT_EQ(os::CreateEventA(nullptr, 0, 0, nullptr), nullptr);  // auto-reset is not offered
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EINVAL));
}

// A pulse, or a set quickly followed by a reset, releases every waiter that
// is waiting at that moment (also one in a multi-wait) and leaves the event
// reset for those that come later. Named events too: their word is shared.
TEST(Events, ReleaseExactlyThePresentWaiters) {
    const struct {
        const char* name;
        std::function<void(os::Handle)> release;
    } actions[] = {
        {"pulse", [](os::Handle e) { os::PulseEvent(e); }},
        {"set then reset", [](os::Handle e) {
             os::SetEvent(e);
             os::ResetEvent(e);
         }},
    };
    for (const auto& action : actions) {
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::string(action.name) + (named ? ", named" : ", unnamed"));
            const std::string name = UniqueName("Pulse");
            os::Handle event = os::CreateEventA(nullptr, 1, 0, named ? name.c_str() : nullptr);
            os::Handle other = os::CreateEventA(nullptr, 1, 0, nullptr);
            ASSERT_NE(event, nullptr);
            std::atomic<pid_t> tids[3] = {};
            std::atomic<os::Dword> results[3] = {};
            std::vector<std::thread> waiters;
            for (int i = 0; i < 3; i++) {
                waiters.emplace_back([&, i] {
                    tids[i] = static_cast<pid_t>(gettid());
                    const os::Handle both[2] = {other, event};
                    results[i] = i < 2 ? os::WaitForSingleObject(event, 10000)
                                       : os::WaitForMultipleObjects(2, both, 0, 10000);
                });
            }
            AwaitSleeping({&tids[0], &tids[1], &tids[2]});
            action.release(event);
            for (std::thread& waiter : waiters) waiter.join();
            EXPECT_EQ(results[0], os::WaitObject0);
            EXPECT_EQ(results[1], os::WaitObject0);
            EXPECT_EQ(results[2], os::WaitObject0 + 1);
            EXPECT_EQ(os::WaitForSingleObject(event, 0), os::WaitTimeout);
            EXPECT_EQ(os::WaitForSingleObject(event, 100), os::WaitTimeout);
            CloseIfOpen(&event);
            CloseIfOpen(&other);
        }
    }
}

TEST(Events, NamedEventIsSharedKeepsItsStateAndLeavesNoShmObject) {
    const std::string name = UniqueName("Named");
    os::Handle created = os::CreateEventA(nullptr, 1, 1, name.c_str());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(os::GetLastError(), 0u);
    os::Handle again = os::CreateEventA(nullptr, 1, 0, name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EEXIST));
    EXPECT_EQ(os::WaitForSingleObject(again, 0), os::WaitObject0);  // opened in the state it had
    os::Handle opened = os::OpenEventA(os::EventAllAccess, 0, name.c_str());
    ASSERT_NE(opened, nullptr);
    os::ResetEvent(opened);
    EXPECT_EQ(os::WaitForSingleObject(created, 0), os::WaitTimeout);
    os::SetEvent(again);
    EXPECT_EQ(os::WaitForSingleObject(opened, 0), os::WaitObject0);

    CloseIfOpen(&opened);  // an opened event never removes the name
    EXPECT_TRUE(EventFileExists(name));
    // Nor does one that CreateEventA found made already (by another copy of
    // the library in this process, whose event still works): only its maker.
    CloseIfOpen(&again);
    EXPECT_TRUE(EventFileExists(name));
    CloseIfOpen(&created);
    EXPECT_FALSE(EventFileExists(name));
}

// The JVM exits with the events of running helpers still open; their names
// must not stay in /dev/shm.
TEST(Events, ExitWithNamedEventsOpenLeavesNoShmObject) {
    const std::string name = UniqueName("Exit");
    std::fflush(nullptr);  // the child's exit must not print our buffered output again
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool created = os::CreateEventA(nullptr, 1, 0, name.c_str()) != nullptr && EventFileExists(name);
        std::exit(created ? 0 : 1);  // runs the exit hooks, the handle still open
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(EventFileExists(name));
}

// OpenEventA (the helper's side) refuses what is not a private event file
// of ours, and leaves it. CreateEventA (the library's side) never opens
// such a file either: as it is not this process's event, it is a leftover
// and is replaced (see EventNamespace.ALeftoverIsReplacedNeverAdopted).
TEST(Events, OpenRefusesMissingAndForeignLookingObjects) {
    const std::string name = UniqueName("Foreign");
    EXPECT_EQ(os::OpenEventA(os::EventAllAccess, 0, name.c_str()), nullptr);
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(ENOENT));

    const std::string path = EventDirectory() + "/" + name;
    const struct {
        const char* what;
        mode_t mode;
        off_t size;
        bool directory;
    } cases[] = {
        {"readable by others", 0644, 64, false},
        {"too small", 0600, 4, false},
        {"a directory", 0700, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.directory) {
            ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
        } else {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchmod(fd, c.mode), 0);
            ASSERT_EQ(ftruncate(fd, c.size), 0);
            close(fd);
        }
        EXPECT_EQ(os::OpenEventA(os::EventAllAccess, 0, name.c_str()), nullptr);
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(c.directory ? EISDIR : EACCES));
        EXPECT_TRUE(EventFileExists(name));  // a refused file is not removed
        if (c.directory) {
            // Not a file that could be replaced: the creation fails closed.
            EXPECT_EQ(os::CreateEventA(nullptr, 1, 0, name.c_str()), nullptr);
            EXPECT_NE(os::GetLastError(), 0u);
            rmdir(path.c_str());
            continue;
        }
        os::Handle replaced = os::CreateEventA(nullptr, 1, 0, name.c_str());
        ASSERT_NE(replaced, nullptr);
        EXPECT_EQ(os::GetLastError(), 0u);
        struct stat info{};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        CloseIfOpen(&replaced);
        EXPECT_FALSE(EventFileExists(name));
    }
}

}  // namespace
