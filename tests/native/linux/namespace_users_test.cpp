// Linux only: the event namespace against the adversaries of its design:
// another local user who squats the names that the JVM will use or reaches
// for its events, a leftover of a dead process with our pid (also a JVM with
// the same pid in another pid namespace), and a launch that meets a set
// leftover. Each one fails closed or is avoided.
//
// The second user: when the run is root, the test makes the system user
// trovik-test-other with useradd (no home, no login shell) unless it exists,
// and acts as that user in forked children (setresuid). Without root those
// cases are skipped with a message.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launch_util.h"
#include "linux/linux_test_util.h"
#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"
#include "os/os.h"
#include "test_util.h"

namespace {

constexpr const char* otherUserName = "trovik-test-other";

struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The second local user, made when missing; false with the reason when this
// run cannot have one.
bool FindOtherUser(OtherUser* user, std::string* why) {
    if (geteuid() != 0) {
        *why = "the run is not root: only root can make and act as a second local user";
        return false;
    }
    // A user namespace that maps our own user alone (tests/aarch64/emulate's, on a machine without an arm64
    // registration) has no second one.
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0, mapped = 0;
    while (map >> inside >> outside >> count) mapped += count;
    if (mapped < 2) {
        *why = "this user namespace maps one user only";
        return false;
    }
    passwd* entry = getpwnam(otherUserName);
    if (entry == nullptr) {
        const int rc = std::system(
            "useradd --system --no-create-home --shell /usr/sbin/nologin trovik-test-other >/dev/null 2>&1");
        entry = getpwnam(otherUserName);
        if (entry == nullptr) {
            *why = "useradd could not make the user trovik-test-other (status " + std::to_string(rc) + ")";
            return false;
        }
    }
    user->uid = entry->pw_uid;
    user->gid = entry->pw_gid;
    return true;
}

#define REQUIRE_OTHER_USER(user)                   \
    OtherUser user;                                \
    {                                              \
        std::string why;                           \
        if (!FindOtherUser(&user, &why)) GTEST_SKIP() << why; \
    }

// Runs work as the other user in a forked child: 0 when it found what it
// expected, else a code of its own.
int AsOtherUser(const OtherUser& user, const std::function<int()>& work) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        umask(0);
        if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
            setresuid(user.uid, user.uid, user.uid) != 0)
            _exit(100);
        _exit(work());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 201;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// 0 when the call failed with EACCES.
int RefusedWithEacces(int result) { return result < 0 && errno == EACCES ? 0 : 1; }

// The usual name of our directory, held beforehand by the other user (or
// by us with the wrong permissions): the namespace goes to a new directory
// of its own, and the squatter's object is left as it was.
TEST(EventNamespaceUsers, ASquattedUsualNameIsAvoided) {
    REQUIRE_OTHER_USER(other);
    char baseName[] = "/tmp/trovik-ns-base-XXXXXX";  // stands in for /dev/shm: root's, 1777
    ASSERT_NE(mkdtemp(baseName), nullptr);
    ASSERT_EQ(chmod(baseName, 01777), 0);
    const std::string base = baseName;
    const std::string usual = "trovik-0-4026531836";
    const std::string usualPath = base + "/" + usual;
    const std::string ours = EventDirectory();  // a directory of ours to point a symlink at
    const struct {
        const char* what;
        bool byOther;
        std::function<int()> squat;
        std::function<void()> clear;
    } cases[] = {
        {"nothing", false, [] { return 0; }, [&] { rmdir(usualPath.c_str()); }},
        {"a directory of theirs, 0700", true, [&] { return mkdir(usualPath.c_str(), 0700); },
         [&] { rmdir(usualPath.c_str()); }},
        {"a directory of theirs, 0777", true, [&] { return mkdir(usualPath.c_str(), 0777); },
         [&] { rmdir(usualPath.c_str()); }},
        {"a file of theirs", true, [&] { return close(open(usualPath.c_str(), O_CREAT | O_WRONLY, 0600)); },
         [&] { unlink(usualPath.c_str()); }},
        {"a symlink of theirs to a directory of ours", true,
         [&] { return symlink(ours.c_str(), usualPath.c_str()); }, [&] { unlink(usualPath.c_str()); }},
        {"a symlink of theirs to /tmp", true, [&] { return symlink("/tmp", usualPath.c_str()); },
         [&] { unlink(usualPath.c_str()); }},
        {"a directory of ours, 0755", false, [&] { return mkdir(usualPath.c_str(), 0755) | chmod(usualPath.c_str(), 0755); },
         [&] { rmdir(usualPath.c_str()); }},
    };
    const int baseFd = open(baseName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(baseFd, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool squatted = std::string(c.what) != "nothing";
        ASSERT_EQ(c.byOther ? AsOtherUser(other, c.squat) : c.squat(), 0);
        struct stat before{};
        const bool squatExists = lstat(usualPath.c_str(), &before) == 0;
        int fd = -1;
        std::string path;
        bool temporary = false;
        ASSERT_EQ(os::impl::OpenEventDirectoryIn(baseFd, base, usual, &fd, &path, &temporary), 0);
        struct stat info{};
        ASSERT_EQ(fstat(fd, &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(temporary, squatted);
        if (squatted) {
            EXPECT_NE(path, usualPath);
            EXPECT_EQ(path.compare(0, usualPath.size() + 1, usualPath + "-"), 0) << path;
            struct stat after{};
            ASSERT_TRUE(squatExists);
            ASSERT_EQ(lstat(usualPath.c_str(), &after), 0);
            EXPECT_EQ(after.st_uid, before.st_uid);  // never taken over, never chmod'ed into shape
            EXPECT_EQ(after.st_mode, before.st_mode);
        } else {
            EXPECT_EQ(path, usualPath);
        }
        // The other user can do nothing in the directory that we got.
        EXPECT_EQ(AsOtherUser(other, [&] { return RefusedWithEacces(open((path + "/QXWait0000000100").c_str(),
                                                                         O_CREAT | O_RDWR, 0666)); }),
                  0);
        close(fd);
        if (path != usualPath) rmdir(path.c_str());
        c.clear();
        if (!c.byOther && squatted) rmdir(usualPath.c_str());
    }
    close(baseFd);
    rmdir(baseName);
}

// The other user can neither open, create, list nor remove our events, nor
// open them through the layer.
TEST(EventNamespaceUsers, TheOtherUserCannotReachOurEvents) {
    REQUIRE_OTHER_USER(other);
    const std::string name = UniqueName("Reach");
    os::Handle event = os::CreateEventA(nullptr, 1, 0, name.c_str());
    ASSERT_NE(event, nullptr);
    const std::string path = EventDirectory() + "/" + name;
    const struct {
        const char* what;
        std::function<int()> attempt;
    } attempts[] = {
        {"open", [&] { return RefusedWithEacces(open(path.c_str(), O_RDWR)); }},
        {"create", [&] { return RefusedWithEacces(open((EventDirectory() + "/QXTerm0000000100").c_str(),
                                                       O_CREAT | O_EXCL | O_RDWR, 0666)); }},
        {"unlink", [&] { return RefusedWithEacces(unlink(path.c_str())); }},
        {"list", [&] { return opendir(EventDirectory().c_str()) == nullptr && errno == EACCES ? 0 : 1; }},
        {"OpenEventA", [&] {
             return os::OpenEventA(os::EventAllAccess, 0, name.c_str()) == nullptr &&
                            os::GetLastError() == static_cast<os::Dword>(EACCES)
                        ? 0
                        : 1;
         }},
    };
    for (const auto& a : attempts) EXPECT_EQ(AsOtherUser(other, a.attempt), 0) << a.what;
    EXPECT_TRUE(EventFileExists(name));
    CloseIfOpen(&event);
}

// The runtime directory is used only when it is our own and closed to others.
TEST(EventNamespaceUsers, OnlyOurOwnRuntimeDirectoryIsUsed) {
    REQUIRE_OTHER_USER(other);
    char theirs[] = "/tmp/trovik-ns-run-XXXXXX";
    char open777[] = "/tmp/trovik-ns-run-XXXXXX";
    char mine[] = "/tmp/trovik-ns-run-XXXXXX";
    ASSERT_NE(mkdtemp(theirs), nullptr);
    ASSERT_NE(mkdtemp(open777), nullptr);
    ASSERT_NE(mkdtemp(mine), nullptr);
    ASSERT_EQ(chown(theirs, other.uid, other.gid), 0);
    ASSERT_EQ(chmod(open777, 0777), 0);
    const struct {
        const char* runtime;
        const char* expectedBase;
    } cases[] = {
        {theirs, "/dev/shm"}, {open777, "/dev/shm"}, {mine, mine}, {"relative/run", "/dev/shm"}, {nullptr, "/dev/shm"},
    };
    for (const auto& c : cases) {
        int base = -1;
        std::string baseName;
        std::string usual;
        ASSERT_EQ(os::impl::OpenEventBase(c.runtime, &base, &baseName, &usual), 0);
        EXPECT_EQ(baseName, c.expectedBase) << (c.runtime != nullptr ? c.runtime : "(unset)");
        close(base);
    }
    rmdir(theirs);
    rmdir(open777);
    rmdir(mine);
}

// A launch meets set leftovers of a dead process with our pid under every
// name that a launch may use, and the old names of the events in /dev/shm
// held by the other user: a missing program still fails the launch
// ("Launching failed"), and a real one starts.
TEST(EventNamespaceUsers, ALaunchIsNeverFooledByLeftoversOrOldNames) {
    SKIP_WHERE_STARTS_ARE_UNSHARED();  // the launch that must fail is one whose exec fails
    const os::impl::ProcessIdentity own = os::impl::OwnIdentity();
    const unsigned long pid = static_cast<unsigned long>(os::GetCurrentProcessId());
    std::vector<std::string> planted;
    for (int index = 0; index < 100; index++) {
        for (const char* prefix : {"QXBreak", "QXWait", "QXTerm"}) {
            char name[32];
            std::snprintf(name, sizeof name, "%s%08lX%02X", prefix, pid, index);
            const std::string path = EventDirectory() + "/" + name;
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) continue;  // a live event of this process: not ours to plant over
            os::impl::EventFile record{};
            record.magic = os::impl::eventFileMagic;
            record.creatorPid = own.pid;
            record.creatorStart = own.start + 1;  // an earlier process with our pid
            record.word.store(os::impl::signalledBit);
            EXPECT_EQ(pwrite(fd, &record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
            close(fd);
            planted.push_back(path);
        }
    }
    OtherUser other;
    std::string why;
    std::vector<std::string> oldNames;
    if (FindOtherUser(&other, &why)) {
        for (const char* prefix : {"QXBreak", "QXWait", "QXTerm"}) {
            char name[48];
            std::snprintf(name, sizeof name, "/dev/shm/trovik-%s%08lX00", prefix, pid);
            // One there already is an old name held by someone else too (a
            // killed process that had our pid left it): neither planted over
            // nor removed.
            struct stat there{};
            if (lstat(name, &there) != 0) oldNames.push_back(name);
        }
        EXPECT_EQ(AsOtherUser(other,
                              [&] {
                                  for (const std::string& name : oldNames)
                                      if (close(open(name.c_str(), O_CREAT | O_RDWR, 0666)) != 0) return 1;
                                  return 0;
                              }),
                  0);
    }

    FakeJvm jvm;
    jintArray channels = jvm.Ints(3);
    const jint serial = Java_velmar_utils_trovik_Trovik_exec0(
        jvm.Env(), nullptr, jvm.Strings({"/nonexistent/trovik-no-such-program"}), jvm.Strings({}), nullptr, channels);
    EXPECT_TRUE(jvm.pending) << "serial " << serial;
    EXPECT_NE(jvm.pendingMessage.find("Launching failed"), std::string::npos) << jvm.pendingMessage;

    Launched real = LaunchChild({"exit", "5"});
    EXPECT_TRUE(real.Ok()) << real.Why();
    real.CloseAll();

    for (const std::string& name : oldNames) unlink(name.c_str());
    for (const std::string& path : planted) unlink(path.c_str());
}

// Two processes with the same pid in two pid namespaces (unshare --pid
// --fork: both are pid 1): the first is killed with a set event left
// behind; the second makes an event of the same name and gets a new one,
// not set, in a directory of its own.
TEST(EventNamespaceUsers, ASecondProcessWithOurPidInAnotherPidNamespaceNeverMeetsTheFirst) {
    if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare --pid is not permitted here (it needs CAP_SYS_ADMIN)";
    const std::string name = "QXWait0000000100";  // what a JVM that is pid 1 uses first
    const std::string child = TestChildPath();
    const struct {
        const char* what;
        std::string line;
    } runs[] = {
        {"first", "unshare --pid --fork --kill-child " + child + " named-event " + name + " hold"},
        {"second", "unshare --pid --fork " + child + " named-event " + name},
    };
    ChildPipes first;
    std::string line = runs[0].line;
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    os::Handle stdinRead = nullptr, stdoutWrite = nullptr;
    ASSERT_TRUE(os::CreatePipe(&stdinRead, &first.stdinWrite, nullptr, 0));
    ASSERT_TRUE(os::CreatePipe(&first.stdoutRead, &stdoutWrite, nullptr, 0));
    os::StartupInfo startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = os::StartfUseStdHandles;
    startup.hStdInput = stdinRead;
    startup.hStdOutput = stdoutWrite;
    startup.hStdError = stdoutWrite;
    ASSERT_TRUE(os::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, 1, 0, nullptr, nullptr, &startup,
                                   &first.info));
    os::CloseHandle(stdinRead);
    os::CloseHandle(stdoutWrite);
    std::string firstOutput;
    char c = 0;
    os::Dword got = 0;
    while (firstOutput.find("holding\n") == std::string::npos && os::ReadFile(first.stdoutRead, &c, 1, &got, nullptr) &&
           got == 1)
        firstOutput += c;
    ASSERT_NE(firstOutput.find("holding"), std::string::npos) << firstOutput;
    const std::size_t at = firstOutput.find("dir=");
    const std::string firstDir = firstOutput.substr(at + 4, firstOutput.find('\n', at) - at - 4);
    kill(static_cast<pid_t>(first.info.dwProcessId), SIGKILL);  // unshare; --kill-child ends the JVM stand-in
    os::WaitForSingleObject(first.info.hProcess, os::Infinite);
    CloseChildPipes(&first);
    struct stat info{};
    for (int i = 0; i < 500 && (stat((firstDir + "/" + name).c_str(), &info) != 0); i++) SleepMs(10);
    EXPECT_EQ(stat((firstDir + "/" + name).c_str(), &info), 0) << "the killed process left nothing to meet";

    std::vector<char> second(runs[1].line.begin(), runs[1].line.end());
    second.push_back('\0');
    ChildPipes probe;
    ASSERT_TRUE(os::CreatePipe(&stdinRead, &probe.stdinWrite, nullptr, 0));
    ASSERT_TRUE(os::CreatePipe(&probe.stdoutRead, &stdoutWrite, nullptr, 0));
    startup.hStdInput = stdinRead;
    startup.hStdOutput = stdoutWrite;
    startup.hStdError = stdoutWrite;
    ASSERT_TRUE(os::CreateProcessA(nullptr, second.data(), nullptr, nullptr, 1, 0, nullptr, nullptr, &startup,
                                   &probe.info));
    os::CloseHandle(stdinRead);
    os::CloseHandle(stdoutWrite);
    const std::string output = ReadAll(probe.stdoutRead);
    os::WaitForSingleObject(probe.info.hProcess, os::Infinite);
    CloseChildPipes(&probe);
    EXPECT_NE(output.find("existed=0 set=0 dir="), std::string::npos) << output;
    const std::size_t secondAt = output.find("dir=");
    ASSERT_NE(secondAt, std::string::npos);
    const std::string secondDir = output.substr(secondAt + 4, output.find('\n', secondAt) - secondAt - 4);
    EXPECT_NE(secondDir, firstDir);

    // The first one's leftover lives in its pid namespace's directory, which
    // no process of ours would ever use; the test removes its own mess, and
    // the second one's directory, empty since its clean exit.
    unlink((firstDir + "/" + name).c_str());
    rmdir(firstDir.c_str());
    EXPECT_EQ(rmdir(secondDir.c_str()), 0) << secondDir << ": " << std::strerror(errno);
}

}  // namespace
