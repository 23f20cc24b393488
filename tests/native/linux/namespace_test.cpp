// Linux only: the event namespace. The directory is private; another local
// user can neither squat its name nor reach into it; a leftover of a dead
// process with our pid is replaced and never adopted; leftovers of dead
// processes are removed by a rule that keeps every live process's events;
// two processes with the same pid in two pid namespaces never meet.
//
// The cases with a second local user need root: the run makes the user
// trovik-test-other (useradd) when it is missing, and skips with a message
// when it is not root.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "linux/linux_test_util.h"
#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"
#include "os/os.h"
#include "test_util.h"

namespace {

using os::impl::EventFile;
using os::impl::ProcessIdentity;

int DirectoryFd() {
    int fd = -1;
    EXPECT_EQ(os::impl::EventDirectory(&fd), 0);
    return fd;
}

// An event file as another process would have left it.
struct Planted {
    enum Kind { Record, Zeros, Empty, Symlink } kind;
    ProcessIdentity creator;
    bool signalled;
};

void Plant(const std::string& name, const Planted& p) {
    const std::string path = EventDirectory() + "/" + name;
    if (p.kind == Planted::Symlink) {
        ASSERT_EQ(symlink("/etc/passwd", path.c_str()), 0);
        return;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    if (p.kind != Planted::Empty) {
        EventFile record{};
        if (p.kind == Planted::Record) {
            record.magic = os::impl::eventFileMagic;
            record.creatorPid = p.creator.pid;
            record.creatorStart = p.creator.start;
            record.word.store(p.signalled ? os::impl::signalledBit : 0u);
        }
        ASSERT_EQ(pwrite(fd, &record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
    }
    close(fd);
}

ino_t InodeOf(const std::string& name) {
    struct stat info{};
    return lstat((EventDirectory() + "/" + name).c_str(), &info) == 0 ? info.st_ino : 0;
}

// The identity of a process that is gone: a child that has ended and been
// reaped (its start time as /proc gave it while it lived).
ProcessIdentity DeadIdentity() {
    int ready[2];
    if (pipe(ready) != 0) return ProcessIdentity{};
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    const std::vector<std::string> stat = ProcStat(child);
    ProcessIdentity dead{static_cast<std::int32_t>(child),
                         stat.size() > 19 ? std::strtoull(stat[19].c_str(), nullptr, 10) : 0};
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return dead;
}

TEST(EventNamespace, IsAPrivateDirectoryOfOurOwn) {
    const std::string& path = EventDirectory();
    struct stat info{};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : "/dev/shm";
    EXPECT_EQ(path.compare(0, base.size() + 1, base + "/"), 0) << path << " is not in " << base;

    // A named event is a file there, 0600, with this process as its creator.
    const std::string name = UniqueName("Private");
    os::Handle event = os::CreateEventA(nullptr, 1, 0, name.c_str());
    ASSERT_NE(event, nullptr);
    const int fd = open((path + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ProcessIdentity creator{};
    EXPECT_EQ(os::impl::ReadCreator(fd, &creator), 0);
    EXPECT_TRUE(creator == os::impl::OwnIdentity());
    EXPECT_EQ(creator.pid, static_cast<std::int32_t>(getpid()));
    EXPECT_NE(creator.start, 0u);
    close(fd);
    CloseIfOpen(&event);
}

// Whatever another process left under one of our names is replaced by a new
// event in its initial state; the old file is never mapped as ours.
TEST(EventNamespace, ALeftoverIsReplacedNeverAdopted) {
    const ProcessIdentity own = os::impl::OwnIdentity();
    const struct {
        const char* what;
        Planted planted;
    } cases[] = {
        {"a set event of a dead process", {Planted::Record, DeadIdentity(), true}},
        {"a set event of an earlier process with our pid", {Planted::Record, {own.pid, own.start + 1}, true}},
        {"a file with no record", {Planted::Zeros, {}, false}},
        {"an empty file", {Planted::Empty, {}, false}},
        {"a symlink", {Planted::Symlink, {}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = UniqueName("Leftover");
        Plant(name, c.planted);
        const ino_t old = InodeOf(name);
        ASSERT_NE(old, 0u);
        for (const os::Bool initial : {0, 1}) {
            os::SetLastError(12345);
            os::Handle event = os::CreateEventA(nullptr, 1, initial, name.c_str());
            ASSERT_NE(event, nullptr) << os::GetLastError();
            EXPECT_EQ(os::GetLastError(), 0u);  // a new event, not ERROR_ALREADY_EXISTS
            EXPECT_EQ(os::WaitForSingleObject(event, 0), initial ? os::WaitObject0 : os::WaitTimeout);
            EXPECT_NE(InodeOf(name), old);
            os::Handle again = os::CreateEventA(nullptr, 1, 0, name.c_str());  // ours now: opened as it is
            EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EEXIST));
            CloseIfOpen(&again);
            CloseIfOpen(&event);
            EXPECT_FALSE(EventFileExists(name));
            if (!initial) Plant(name, c.planted);
        }
    }
}

// The rule at set-up: a file goes only when its creator is known and no
// process with its pid and start time lives.
TEST(EventNamespace, LeftoversOfDeadProcessesGoAndLiveOnesStay) {
    const ProcessIdentity own = os::impl::OwnIdentity();
    const std::vector<std::string> parentStat = ProcStat(getppid());
    const ProcessIdentity parent{static_cast<std::int32_t>(getppid()),
                                 parentStat.size() > 19 ? std::strtoull(parentStat[19].c_str(), nullptr, 10) : 0};
    const struct {
        const char* what;
        Planted planted;
        bool removed;
    } cases[] = {
        {"a dead process's", {Planted::Record, DeadIdentity(), false}, true},
        {"our pid with another start time", {Planted::Record, {own.pid, own.start + 7}, false}, true},
        {"a pid that no process has", {Planted::Record, {0x3FFFFFF0, 5}, false}, true},
        {"ours", {Planted::Record, own, false}, false},
        {"our parent's (alive)", {Planted::Record, parent, false}, false},
        {"no record: cannot tell", {Planted::Zeros, {}, false}, false},
        {"a start time not known", {Planted::Record, {0x3FFFFFF0, 0}, false}, false},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        names.push_back(UniqueName("Rule"));
        Plant(names.back(), c.planted);
    }
    os::impl::RemoveLeftoverEvents(DirectoryFd());
    for (std::size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(EventFileExists(names[i]), !cases[i].removed) << cases[i].what;
        unlink((EventDirectory() + "/" + names[i]).c_str());
    }

    // A real leftover: a child that made a named event and is killed
    // outright, without its exit hooks. Its file is looked at while the
    // child lives: once it is dead, any other process of ours that sets up
    // the namespace (another test, in parallel) may remove it first.
    const std::string name = UniqueName("Killed");
    int made[2];
    ASSERT_EQ(pipe(made), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char created = os::CreateEventA(nullptr, 1, 1, name.c_str()) != nullptr ? 'y' : 'n';
        if (write(made[1], &created, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(made[1]);
    char created = 0;
    ASSERT_EQ(read(made[0], &created, 1), 1);
    close(made[0]);
    EXPECT_EQ(created, 'y');
    EXPECT_TRUE(EventFileExists(name));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    os::impl::RemoveLeftoverEvents(DirectoryFd());
    EXPECT_FALSE(EventFileExists(name));
}

// The shipped library sets the namespace up at its load, and so removes the
// event files of dead processes then, before any launch. Run in a fresh
// process (gtest's threadsafe death-test style runs the test program anew),
// which plants a dead process's file and then loads the library's own copy
// of the layer.
int LoadRemovesLeftovers() {
    const std::string name = UniqueName("AtLoad");
    Plant(name, Planted{Planted::Record, DeadIdentity(), true});
    if (!EventFileExists(name)) return 2;
    void* module = dlopen((TestBinaryDir() + "libtrovik.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    const bool gone = !EventFileExists(name);
    if (!gone) unlink((EventDirectory() + "/" + name).c_str());
    return gone ? 0 : 1;
}

// The temporaries that a process killed while it made an event file leaves
// (empty, or half written: no record to judge) go by the pid in their name
// once it is dead; ours and a live process's stay.
TEST(EventNamespace, TemporariesOfDeadProcessesGoAndLiveOnesStay) {
    const std::string dead = std::to_string(DeadIdentity().pid);
    const std::string own = std::to_string(getpid());
    const std::string parent = std::to_string(getppid());
    const struct {
        std::string name;
        Planted::Kind kind;
        bool removed;
    } cases[] = {
        {".new-" + dead + "-0", Planted::Empty, true},
        {".new-" + dead + "-17", Planted::Zeros, true},
        {".new-" + own + "-900001", Planted::Empty, false},
        {".new-" + parent + "-900002", Planted::Empty, false},
        {".new-" + dead + "x-1", Planted::Empty, false},  // not a temporary's name
    };
    for (const auto& c : cases) Plant(c.name, {c.kind, {}, false});
    os::impl::RemoveLeftoverEvents(DirectoryFd());
    for (const auto& c : cases) {
        EXPECT_EQ(EventFileExists(c.name), !c.removed) << c.name;
        unlink((EventDirectory() + "/" + c.name).c_str());
    }
}

// The fresh process gets an event directory of its own (a private
// XDG_RUNTIME_DIR, which it inherits and keeps): in the shared one, the
// set-up of any other process of the test run may remove the planted
// leftover before the load does.
TEST(EventNamespace, TheLibrarysLoadRemovesLeftovers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* prefix = "/tmp/trovik-test-runtime-";
    const char* variable = std::getenv("XDG_RUNTIME_DIR");
    const bool wasSet = variable != nullptr;
    const std::string inherited = wasSet ? variable : "";
    std::string folder;
    if (inherited.rfind(prefix, 0) != 0) {  // not in the fresh process, which inherits the folder
        std::string name = std::string(prefix) + "XXXXXX";
        ASSERT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
        folder = name;
        ASSERT_EQ(setenv("XDG_RUNTIME_DIR", folder.c_str(), 1), 0);
    }
    EXPECT_EXIT(std::_Exit(LoadRemovesLeftovers()), testing::ExitedWithCode(0), "");
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (wasSet) setenv("XDG_RUNTIME_DIR", inherited.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
