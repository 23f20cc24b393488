// Linux only: creations served by a spawn server (CreateFromServer), with
// the test child as the served program: they behave as creations of our
// own, a failed set-up fails the creation, a killed server takes its
// processes along and is replaced, and what cannot be served is started
// directly. A creation in a new session (CreateNewConsole, as the
// library's) goes straight to the standby that the server offers us; one
// in ours goes to the server, which forks for it. Tests that hold for both
// ways run over both.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/linux_test_util.h"
#include "linux/world_item.h"
#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"
#include "os/helper_linux.h"
#include "os/os.h"
#include "test_util.h"

namespace {

std::string TestChildLine(const std::string& words) { return "\"" + TestChildPath() + "\" " + words; }

// The two ways of a served creation.
struct Way {
    const char* name;
    os::Dword flags;
};
const Way toServer{"to the server", os::CreateFromServer};
const Way toStandby{"to the offered standby", os::CreateFromServer | os::CreateNewConsole};
const Way bothWays[] = {toServer, toStandby};

pid_t ParentOf(pid_t pid) {
    const std::vector<std::string> stat = ProcStat(pid);
    return stat.size() > 1 ? static_cast<pid_t>(std::stol(stat[1])) : -1;
}

// The children of a process of ours, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; file >> child;) children.push_back(child);
    return children;
}

// Starts a served test child running the words, with stdin at its end.
bool StartServed(const std::string& words, Child* child, const char* environment = nullptr,
                 const char* directory = nullptr, const Way& way = toServer) {
    if (!Start(TestChildLine(words), child, environment, directory, way.flags)) return false;
    CloseIfOpen(&child->input);
    return true;
}

// The server's children once they are `count` and none of them is in
// `not` (bounded wait; what there is then, else).
std::vector<pid_t> AwaitChildren(pid_t server, std::size_t count, const std::vector<pid_t>& others = {}) {
    std::vector<pid_t> children;
    for (int i = 0; i < 2500; i++) {
        children = ChildrenOf(server);
        const bool fresh = std::none_of(children.begin(), children.end(), [&](pid_t child) {
            return std::find(others.begin(), others.end(), child) != others.end();
        });
        if (children.size() == count && fresh) break;
        SleepMs(2);
    }
    return children;
}

// Waits (bounded) until the server offers us a standby: true when it does.
bool AwaitOffer(pid_t server) {
    for (int i = 0; i < 2500; i++) {
        for (const os::impl::OfferedStandby& offered : os::impl::OfferedStandbys())
            if (offered.server == server) return true;
        SleepMs(2);
    }
    return false;
}

// What the layer leaves now, but for the channel of a standby on offer,
// whose descriptor changes with each standby.
Leftovers NowButTheOffer() {
    Leftovers now = Now();
    for (const os::impl::OfferedStandby& offered : os::impl::OfferedStandbys()) now.fds.erase(offered.channel);
    return now;
}

// Waits (bounded) until the server offers a standby again and what the
// layer leaves, as NowButTheOffer tells it, is `before` again.
bool AwaitLeftovers(pid_t server, const Leftovers& before) {
    for (int i = 0; i < 2500; i++) {
        if (AwaitOffer(server) && NowButTheOffer() == before) return true;
        SleepMs(2);
    }
    return false;
}

// Waits (bounded) for the child's end, expects its exit code, and closes
// its handles and its output.
void ExpectExitAndClose(Child* child, os::Dword expected, const std::string& what) {
    EXPECT_EQ(os::WaitForSingleObject(child->info.hProcess, 10000), os::WaitObject0) << what;
    os::Dword code = expected + 1;
    EXPECT_TRUE(os::GetExitCodeProcess(child->info.hProcess, &code)) << what;
    EXPECT_EQ(code, expected) << what;
    CloseIfOpen(&child->info.hProcess);
    CloseIfOpen(&child->info.hThread);
    CloseIfOpen(&child->output);
}

// Expects the server to be left with one standby, on offer, none of
// `others`, and the layer to leave what it left `before`.
void ExpectOnlyAStandbyLeft(pid_t server, const Leftovers& before, const std::string& what,
                            const std::vector<pid_t>& others = {}) {
    EXPECT_EQ(AwaitChildren(server, 1, others).size(), 1u) << "a standby and nothing else, " << what;
    EXPECT_TRUE(AwaitLeftovers(server, before)) << Describe(NowButTheOffer()) << " against " << Describe(before)
                                               << ", " << what;
}

// The server of the test child, started by a first creation whose process
// is gone again, once it offers its standby (whose channel the reader takes
// in at its own pace): what a test measures leftovers against.
pid_t WarmServer() {
    Child child;
    if (!StartServed("exit 0", &child)) return -1;
    const pid_t pid = static_cast<pid_t>(child.info.dwProcessId);
    const pid_t server = ParentOf(pid);
    os::WaitForSingleObject(child.info.hProcess, os::Infinite);
    if (!AwaitOffer(server)) return -1;
    return server;
}

TEST(ServedCreations, BehaveAsOurOwnAndLeaveNothing) {
    const pid_t server = WarmServer();
    ASSERT_GT(server, 0);
    EXPECT_EQ(ParentOf(server), getpid());
    const Leftovers before = Now();

    Child child;
    ASSERT_TRUE(StartServed(R"(args one "two words")", &child));
    const pid_t pid = static_cast<pid_t>(child.info.dwProcessId);
    EXPECT_EQ(ParentOf(pid), server);  // forked by the server, not by us
    EXPECT_EQ(ReadAll(child.output), "one\ntwo words\n");
    os::Handle opened = os::OpenProcess(os::ProcessAllAccess, 0, child.info.dwProcessId);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(os::WaitForSingleObject(opened, os::Infinite), os::WaitObject0);
    for (const os::Handle h : {child.info.hProcess, child.info.hThread, opened}) {
        os::Dword code = 1;
        EXPECT_TRUE(os::GetExitCodeProcess(h, &code));
        EXPECT_EQ(code, 0u);
    }
    CloseIfOpen(&child.info.hProcess);
    CloseIfOpen(&child.info.hThread);
    os::Handle late = os::OpenProcess(os::ProcessAllAccess, 0, child.info.dwProcessId);
    EXPECT_NE(late, nullptr) << "found while a handle is open";
    CloseIfOpen(&late);
    CloseIfOpen(&opened);  // the server reaps it now
    CloseIfOpen(&child.output);
    EXPECT_TRUE(Reaped(pid));
    EXPECT_EQ(os::OpenProcess(os::ProcessAllAccess, 0, static_cast<os::Dword>(pid)), nullptr);
    EXPECT_EQ(Now(), before) << Describe(Now()) << " against " << Describe(before);
    const std::vector<pid_t> standbyOnly = ChildrenOf(server);
    EXPECT_EQ(standbyOnly.size(), 1u) << "the server keeps one standby and nothing else";

    Child exits;
    ASSERT_TRUE(StartServed("exit 7", &exits));
    EXPECT_EQ(os::WaitForSingleObject(exits.info.hProcess, os::Infinite), os::WaitObject0);
    os::Dword code = 0;
    EXPECT_TRUE(os::GetExitCodeProcess(exits.info.hProcess, &code));
    EXPECT_EQ(code, 7u);
}

// The library's way: the offered standby serves the creation itself, in a
// session of its own, and the server offers the next one.
TEST(ServedCreations, ANewSessionsCreationIsServedByTheOfferedStandbyAndLeavesNothing) {
    const pid_t server = WarmServer();
    ASSERT_GT(server, 0);
    const std::vector<pid_t> standby = AwaitChildren(server, 1);
    ASSERT_EQ(standby.size(), 1u);
    ASSERT_TRUE(AwaitOffer(server));
    const Leftovers before = NowButTheOffer();

    Child child;
    ASSERT_TRUE(StartServed("args one two", &child, nullptr, nullptr, toStandby));
    const pid_t pid = static_cast<pid_t>(child.info.dwProcessId);
    EXPECT_EQ(pid, standby[0]) << "served by the standby that waited";
    EXPECT_EQ(ParentOf(pid), server);
    const std::vector<std::string> stat = ProcStat(pid);
    ASSERT_GT(stat.size(), 3u);
    EXPECT_EQ(stat[3], std::to_string(pid)) << "a session of its own";
    EXPECT_EQ(ReadAll(child.output), "one\ntwo\n");
    ExpectExitAndClose(&child, 0, "served by the standby");
    EXPECT_TRUE(Reaped(pid));
    ExpectOnlyAStandbyLeft(server, before, "a new one", standby);
}

TEST(ServedCreations, GetTheirEnvironmentDirectoryAndStreamsOnly) {
    ASSERT_GT(WarmServer(), 0);
    const std::string environment = std::string("TROVIK_SERVED=yes") + '\0' + "OTHER=1" + '\0' + '\0';
    struct Case {
        const char* words;
        const char* environment;
        const char* directory;
        std::string expected;
    } const cases[] = {
        {"env TROVIK_SERVED", environment.c_str(), nullptr, "yes\n2\n"},
        {"cwd", nullptr, "/tmp", "/tmp\n"},
    };
    for (const Way& way : bothWays) {
        for (const Case& c : cases) {
            Child child;
            ASSERT_TRUE(StartServed(c.words, &child, c.environment, c.directory, way)) << c.words << ", " << way.name;
            EXPECT_EQ(ReadAll(child.output), c.expected) << c.words << ", " << way.name;
        }
        // Beyond its streams, a served program holds one socket to us, for
        // its announcements (its creation channel: the one that came with
        // the request, or the standby's when the request came there), and
        // nothing else of the server's or of a request's.
        Child child;
        ASSERT_TRUE(StartServed("fds", &child, nullptr, nullptr, way));
        std::istringstream listed(ReadAll(child.output));
        std::vector<int> fds;
        for (int fd = 0; listed >> fd;) fds.push_back(fd);
        ASSERT_EQ(fds.size(), 4u) << ::testing::PrintToString(fds) << ", " << way.name;
        EXPECT_EQ(fds[0], 0);
        EXPECT_EQ(fds[1], 1);
        EXPECT_EQ(fds[2], 2);
        EXPECT_GE(fds[3], 10);
    }
}

TEST(ServedCreations, AFailedSetUpFailsTheCreationWithItsErrorAndLeavesNothing) {
    const pid_t server = WarmServer();
    ASSERT_GT(server, 0);
    for (const Way& way : bothWays) {
        ASSERT_TRUE(AwaitOffer(server));
        const Leftovers before = NowButTheOffer();
        Child child;
        EXPECT_FALSE(Start(TestChildLine("exit 0"), &child, nullptr, "/nonexistent/trovik", way.flags)) << way.name;
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(ENOENT)) << way.name;
        EXPECT_EQ(child.info.hProcess, nullptr);
        CloseIfOpen(&child.input);
        CloseIfOpen(&child.output);
        // The failed child is the server's to reap; then only a standby
        // stays, on offer.
        ExpectOnlyAStandbyLeft(server, before, way.name);
    }
}

// The library's send, slowed down after a request that goes straight to a
// standby: its creator then reads the standby's answer only after the
// server has told of the standby's end.
ssize_t SendThenDawdle(int socket, const msghdr* header, int flags) {
    const ssize_t sent = os::impl::sys.sendmsg.real(socket, header, flags);
    os::impl::SpawnRequest request;
    if (sent >= static_cast<ssize_t>(sizeof request) && header->msg_iovlen == 1) {
        std::memcpy(&request, header->msg_iov[0].iov_base, sizeof request);
        // Straight to a standby: it brings no creation channel, the standby's is one.
        if (request.head.kind == os::impl::ServerMessageKind::Spawn && request.channel < 0) SleepMs(300);
    }
    return sent;
}

// A standby's failed set-up is told on its channel, and the server's report
// of its end comes another way, possibly first: the failure still fails
// the creation, which does not succeed as one that ended before it
// announced its start.
TEST(ServedCreations, AStandbysFailedSetUpFailsTheCreationAlsoWhenItsEndIsToldFirst) {
    const pid_t server = WarmServer();
    ASSERT_GT(server, 0);
    ASSERT_TRUE(AwaitOffer(server));
    const Leftovers before = NowButTheOffer();
    os::impl::sys.sendmsg.call.store(&SendThenDawdle);
    Child child;
    const bool started = Start(TestChildLine("exit 0"), &child, nullptr, "/nonexistent/trovik", toStandby.flags);
    const os::Dword error = os::GetLastError();
    os::impl::sys.sendmsg.Restore();
    EXPECT_FALSE(started);
    EXPECT_EQ(error, static_cast<os::Dword>(ENOENT));
    EXPECT_EQ(child.info.hProcess, nullptr);
    CloseIfOpen(&child.input);
    CloseIfOpen(&child.output);
    ExpectOnlyAStandbyLeft(server, before, "after the failed one");
}

// A served program killed while it sets itself up, before it announces its
// start (as a helper killed then): the creation succeeds with a process
// that has ended, killed, and nothing is left; also when the standby that
// the request went to straight ends before the server has read our Taken.
TEST(ServedCreations, AProgramKilledBeforeItsStartIsAnEndedProcessAndLeavesNothing) {
    const pid_t server = WarmServer();
    ASSERT_GT(server, 0);
    for (const Way& way : bothWays) {
        for (int round = 0; round < 10; round++) {
            ASSERT_TRUE(AwaitOffer(server));
            const Leftovers before = NowButTheOffer();
            Child child;
            ASSERT_TRUE(StartServed("killed-unannounced", &child, nullptr, nullptr, way)) << way.name;
            ExpectExitAndClose(&child, 128u + SIGKILL, way.name);
            ExpectOnlyAStandbyLeft(server, before, way.name);
        }
    }
}

// The CPU time of the calling thread, in milliseconds.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Stops the process and waits (bounded) until it is seen stopped.
bool StopAndAwait(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    for (int i = 0; i < 2500; i++) {
        const std::vector<std::string> stat = ProcStat(pid);
        if (!stat.empty() && stat[0] == "T") return true;
        SleepMs(2);
    }
    return false;
}

// A served program tells its end on a channel of its own, which we keep
// (the standby's, or one that it sent with its start): its end is seen
// while the server is stopped. One that is killed after its start tells
// nothing there: its wait then sleeps (no spinning on the channel's end)
// until the server, going on, reports it killed.
TEST(ServedCreations, AProgramTellsItsEndOnItsChannelAndAKilledOneIsToldByTheServer) {
    const pid_t server = WarmServer();
    ASSERT_GT(server, 0);
    for (const Way& way : bothWays) {
        ASSERT_TRUE(AwaitOffer(server));
        const Leftovers before = NowButTheOffer();
        Child killed;
        ASSERT_TRUE(StartServed("sleep 60000", &killed, nullptr, nullptr, way)) << way.name;
        ASSERT_TRUE(AwaitOffer(server));  // for the next creation, when it goes to a standby
        Child ends;
        ASSERT_TRUE(StartServed("sleep 500", &ends, nullptr, nullptr, way)) << way.name;
        ASSERT_TRUE(StopAndAwait(server));
        ASSERT_EQ(kill(static_cast<pid_t>(killed.info.dwProcessId), SIGKILL), 0);
        const double cpuBefore = ThreadCpuMs();
        EXPECT_EQ(os::WaitForSingleObject(killed.info.hProcess, 300), os::WaitTimeout)
            << "only the server tells its code, " << way.name;
        EXPECT_LT(ThreadCpuMs() - cpuBefore, 100.0) << "the wait slept, " << way.name;
        EXPECT_EQ(os::WaitForSingleObject(ends.info.hProcess, 10000), os::WaitObject0)
            << "told on the channel, " << way.name;
        os::Dword code = 1;
        EXPECT_TRUE(os::GetExitCodeProcess(ends.info.hProcess, &code));
        EXPECT_EQ(code, 0u) << way.name;

        ASSERT_EQ(kill(server, SIGCONT), 0);
        ExpectExitAndClose(&killed, 128u + SIGKILL, std::string("killed after its start, ") + way.name);
        ExpectExitAndClose(&ends, 0, std::string("ended while the server was stopped, ") + way.name);
        ExpectOnlyAStandbyLeft(server, before, way.name);
    }
}

// The server reads one packet at a time: one that waits before our Taken
// (a Release here) makes it see the standby's end first. It must read the
// Taken before it takes the standby for one that never served, or the
// creation would wait for an answer for ever.
TEST(ServedCreations, AStandbyThatEndsWithItsRequestIsReportedWhenTheServerSeesItsEndFirst) {
    const pid_t server = WarmServer();
    ASSERT_GT(server, 0);
    ASSERT_TRUE(AwaitOffer(server));
    const std::vector<pid_t> standby = AwaitChildren(server, 1);
    ASSERT_EQ(standby.size(), 1u);
    Child first;
    ASSERT_TRUE(StartServed("exit 0", &first));
    ASSERT_EQ(os::WaitForSingleObject(first.info.hProcess, os::Infinite), os::WaitObject0);

    ASSERT_TRUE(StopAndAwait(server));
    CloseIfOpen(&first.info.hProcess);  // the Release waits on the server's socket
    CloseIfOpen(&first.info.hThread);
    CloseIfOpen(&first.output);
    const Leftovers before = NowButTheOffer();
    // The server goes on once the standby, which took our request, has ended.
    std::thread resume([&] {
        for (int i = 0; i < 5000; i++) {
            const std::vector<std::string> stat = ProcStat(standby[0]);
            if (!stat.empty() && stat[0] == "Z") break;
            SleepMs(2);
        }
        kill(server, SIGCONT);
    });
    Child killed;
    const bool started = StartServed("killed-unannounced", &killed, nullptr, nullptr, toStandby);
    resume.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(static_cast<pid_t>(killed.info.dwProcessId), standby[0]);
    ExpectExitAndClose(&killed, 128u + SIGKILL, "killed before its start");
    ExpectOnlyAStandbyLeft(server, before, "after the killed one", standby);
}

TEST(ServedCreations, AKilledServerEndsItsProcessesAndTheNextCreationStartsAnother) {
    Child child;
    ASSERT_TRUE(StartServed("sleep 60000", &child));
    const pid_t pid = static_cast<pid_t>(child.info.dwProcessId);
    const pid_t server = ParentOf(pid);
    ASSERT_NE(server, getpid());
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_EQ(os::WaitForSingleObject(child.info.hProcess, 10000), os::WaitObject0);
    os::Dword code = 0;
    EXPECT_TRUE(os::GetExitCodeProcess(child.info.hProcess, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
    EXPECT_TRUE(Reaped(server)) << "our child, reaped when its socket ends";
    // Its process went with it (a zombie of init's counts: init may not reap here).
    bool gone = false;
    for (int i = 0; i < 2500 && !gone; i++) {
        const std::vector<std::string> stat = ProcStat(pid);
        gone = stat.empty() || stat[0] == "Z";
        if (!gone) SleepMs(2);
    }
    EXPECT_TRUE(gone);

    Child next;
    ASSERT_TRUE(StartServed("exit 3", &next));
    const pid_t nextServer = ParentOf(static_cast<pid_t>(next.info.dwProcessId));
    EXPECT_NE(nextServer, server);
    EXPECT_NE(nextServer, getpid());
    EXPECT_EQ(os::WaitForSingleObject(next.info.hProcess, os::Infinite), os::WaitObject0);
    EXPECT_TRUE(os::GetExitCodeProcess(next.info.hProcess, &code));
    EXPECT_EQ(code, 3u);
}

// What the test child prints of its world, served in the way given.
std::string ServedWorldItem(const std::string& item, const Way& way) {
    Child child;
    if (!StartServed("world " + item, &child, nullptr, nullptr, way)) return "not started";
    std::string text = ReadAll(child.output);
    ExpectExitAndClose(&child, 0, item);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A cgroup of our own, beside ours, in the first cgroup hierarchy that we
// may make one in (as root): its cgroup.procs, or "" where there is none.
std::string MakeOwnCgroup() {
    for (const char* hierarchy : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
        const std::string made = std::string(hierarchy) + "/trovik-test-" + std::to_string(getpid());
        if (mkdir(made.c_str(), 0755) == 0) {
            const std::string procs = made + "/cgroup.procs";
            if (access(procs.c_str(), W_OK) == 0) return procs;
            rmdir(made.c_str());
        }
    }
    return "";
}

bool JoinCgroupOf(const std::string& procs) {
    std::ofstream file(procs);
    file << getpid() << std::flush;
    return static_cast<bool>(file);
}

// A served command gets what the library and its launching thread have at
// the launch, not what they had when the server started: the library's
// umask, limits and cgroup, and the thread's nice value, affinity and
// scheduling policy (a thread of its own, so that the test's main thread
// keeps its own).
TEST(ServedCreations, GetTheLibrarysStateAtTheLaunchAndTheirThreadsOwn) {
    ASSERT_GT(WarmServer(), 0);  // started with the state as it was
    struct Case {
        const char* item;
        void (*change)();
        void (*undo)();
        bool onThread;
    } const cases[] = {
        {"umask", [] { umask(077); }, [] { umask(022); }, false},
        {"nofile",
         [] {
             rlimit limit{};
             getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = 777;
             setrlimit(RLIMIT_NOFILE, &limit);
         },
         [] {
             rlimit limit{};
             getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = limit.rlim_max;
             setrlimit(RLIMIT_NOFILE, &limit);
         },
         false},
        {"nice", [] { setpriority(PRIO_PROCESS, 0, 5); }, nullptr, true},
        {"affinity",
         [] {
             cpu_set_t one;
             CPU_ZERO(&one);
             cpu_set_t all;
             sched_getaffinity(0, sizeof all, &all);
             for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--) {
                 if (CPU_ISSET(cpu, &all)) {
                     CPU_SET(cpu, &one);  // the last allowed one
                     break;
                 }
             }
             sched_setaffinity(0, sizeof one, &one);
         },
         nullptr, true},
        {"policy",
         [] {
             sched_param none{};
             sched_setscheduler(0, SCHED_BATCH, &none);
         },
         nullptr, true},
    };
    for (const Way& way : bothWays) {
        for (const Case& c : cases) {
            std::string expected;
            std::string served;
            const auto launch = [&] {
                const std::string before = WorldItem(c.item);
                c.change();
                expected = WorldItem(c.item);
                EXPECT_NE(expected, before) << "the change changes nothing: " << c.item;
                served = ServedWorldItem(c.item, way);
            };
            if (c.onThread) {
                std::thread thread(launch);
                thread.join();
            } else {
                launch();
                c.undo();
            }
            EXPECT_EQ(served, expected) << c.item << ", " << way.name;
        }
        // And back: the next command has the library's state again.
        EXPECT_EQ(ServedWorldItem("umask", way), WorldItem("umask")) << way.name;
    }
}

// The library's cgroup at the launch, where the system lets us make one
// (as root): a command launched after the library moved there is there too.
TEST(ServedCreations, GetTheLibrarysCgroupAtTheLaunch) {
    ASSERT_GT(WarmServer(), 0);
    const std::string procs = MakeOwnCgroup();
    if (procs.empty()) GTEST_SKIP() << "no cgroup hierarchy lets us make a cgroup here";
    const std::string before = WorldItem("cgroup");
    // The cgroup we came from, to go back to: our line of that hierarchy.
    const std::string made = procs.substr(0, procs.rfind('/'));
    const std::string parentProcs = made.substr(0, made.rfind('/')) + "/cgroup.procs";
    ASSERT_TRUE(JoinCgroupOf(procs));
    const std::string inside = WorldItem("cgroup");
    for (const Way& way : bothWays) EXPECT_EQ(ServedWorldItem("cgroup", way), inside) << way.name;
    EXPECT_TRUE(JoinCgroupOf(parentProcs));
    // The served children have ended; the server reaps them at its own pace,
    // and a cgroup that still holds a zombie cannot go.
    bool removed = false;
    for (int i = 0; i < 2500 && !removed; i++) {
        removed = rmdir(made.c_str()) == 0;
        if (!removed) SleepMs(2);
    }
    EXPECT_TRUE(removed) << errno;
    EXPECT_NE(inside, before);
}

// The library's limits for a test, put back at its end.
struct ShortServerLimits {
    ShortServerLimits(int helloMs, int retryMs, int startMs) { os::impl::SetServerLimits(helloMs, retryMs, startMs); }
    ~ShortServerLimits() { os::impl::SetServerLimits(5000, 10000, 10000); }
};

// A stopped server, or a stopped standby, holds a creation no longer than
// the start's limit: the library gives that server up and ends it (its
// children with it), the creation is started directly, and the next one is
// served by a new server.
TEST(ServedCreations, AStoppedServerOrStandbyIsGivenUpAndTheCreationStartsDirectly) {
    const ShortServerLimits limits(5000, 10000, 300);
    struct Case {
        const char* what;
        const Way& way;
        bool stopServer;
    } const cases[] = {
        {"the server stopped, a request to it", toServer, true},
        {"the server and its standby stopped, a request to the standby", toStandby, true},
        {"the standby stopped, a request to it", toStandby, false},
    };
    for (const Case& c : cases) {
        const pid_t server = WarmServer();
        ASSERT_GT(server, 0) << c.what;
        ASSERT_TRUE(AwaitOffer(server)) << c.what;
        const std::vector<pid_t> standby = AwaitChildren(server, 1);
        ASSERT_EQ(standby.size(), 1u) << c.what;
        ASSERT_TRUE(StopAndAwait(standby[0])) << c.what;
        if (c.stopServer) {
            ASSERT_TRUE(StopAndAwait(server)) << c.what;
        }
        Child child;
        ASSERT_TRUE(StartServed("exit 4", &child, nullptr, nullptr, c.way)) << c.what;
        EXPECT_EQ(ParentOf(static_cast<pid_t>(child.info.dwProcessId)), getpid()) << "started directly, " << c.what;
        ExpectExitAndClose(&child, 4, c.what);
        EXPECT_TRUE(Reaped(server)) << "the server given up is ended and reaped, " << c.what;
        // A standby stopped before it took its parent-death signal outlives
        // its server (and the creation did not wait for it); continued, it
        // finds its server gone and ends. Still stopped, it is still ours:
        // no other process has its id.
        const std::vector<std::string> stat = ProcStat(standby[0]);
        if (!stat.empty() && stat[0] == "T") kill(standby[0], SIGCONT);

        Child next;
        ASSERT_TRUE(StartServed("exit 5", &next, nullptr, nullptr, c.way)) << c.what;
        const pid_t nextServer = ParentOf(static_cast<pid_t>(next.info.dwProcessId));
        EXPECT_NE(nextServer, server) << c.what;
        EXPECT_NE(nextServer, getpid()) << "served again, " << c.what;
        ExpectExitAndClose(&next, 5, c.what);
    }
}

// A served child that never announces its start, and whose channel a
// process of its own holds open past the end of both it and its server:
// the creation waits for the start's limit, and for it once more for the
// channel after the server is given up, then starts directly. It never
// waits for the holder.
TEST(ServedCreations, AChannelHeldOpenPastItsServerHoldsTheCreationNoLongerThanTwoLimits) {
    const ShortServerLimits limits(5000, 10000, 300);
    ASSERT_GT(WarmServer(), 0);
    for (const Way& way : bothWays) {
        const auto before = std::chrono::steady_clock::now();
        Child child;
        ASSERT_TRUE(StartServed("unannounced-holder", &child, nullptr, nullptr, way)) << way.name;
        const auto waitedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
        EXPECT_EQ(ParentOf(static_cast<pid_t>(child.info.dwProcessId)), getpid()) << "started directly, " << way.name;
        // The holder lives 8 s; a creation that waited for the channel's
        // end would have taken that long.
        EXPECT_LT(waitedMs, 5000) << way.name;
        ExpectExitAndClose(&child, 2, way.name);  // the test child's code for a mode it does not know
    }
}

// A server whose Hello comes late is ended, and its creation started
// directly; the creations that follow go direct without waiting for another
// server until the retry's time, and then a server is started again.
TEST(ServedCreations, AServerThatStartsTooSlowlyIsTriedAgainLater) {
    Child first;  // no server of ours runs once this one's is gone
    ASSERT_TRUE(StartServed("exit 0", &first));
    const pid_t warm = ParentOf(static_cast<pid_t>(first.info.dwProcessId));
    ExpectExitAndClose(&first, 0, "the first");
    ASSERT_EQ(kill(warm, SIGKILL), 0);
    ASSERT_TRUE(Reaped(warm));
    for (int i = 0; i < 2500 && !os::impl::OfferedStandbys().empty(); i++) SleepMs(2);

    const ShortServerLimits limits(100, 1000, 10000);
    ASSERT_EQ(setenv("TROVIK_TEST_SLOW_HELLO_MS", "2000", 1), 0);
    for (const char* what : {"the creation whose server was too slow", "one within the retry's time"}) {
        Child child;
        ASSERT_TRUE(StartServed("exit 6", &child)) << what;
        EXPECT_EQ(ParentOf(static_cast<pid_t>(child.info.dwProcessId)), getpid()) << "started directly, " << what;
        ExpectExitAndClose(&child, 6, what);
    }
    unsetenv("TROVIK_TEST_SLOW_HELLO_MS");
    // The retry's time was fixed when the slow start failed; the server after
    // it gets the usual time for its Hello, which a loaded emulator may need.
    os::impl::SetServerLimits(5000, 1000, 10000);
    SleepMs(1100);
    Child later;
    ASSERT_TRUE(StartServed("exit 7", &later));
    EXPECT_NE(ParentOf(static_cast<pid_t>(later.info.dwProcessId)), getpid()) << "served after the retry's time";
    ExpectExitAndClose(&later, 7, "after the retry's time");
}

// A standby killed while it waits is reaped and forgotten: the next
// creation is served by a fork of its own, also one that took the standby's
// offer (the request is then the server's), and a new standby follows it.
TEST(ServedCreations, AKilledStandbyIsReplacedAndTheNextCreationIsServed) {
    const pid_t server = WarmServer();
    ASSERT_GT(server, 0);
    for (const Way& way : bothWays) {
        const std::vector<pid_t> waiting = AwaitChildren(server, 1);
        ASSERT_EQ(waiting.size(), 1u) << "the standby";
        ASSERT_TRUE(AwaitOffer(server));
        const pid_t standby = waiting[0];
        ASSERT_EQ(kill(standby, SIGKILL), 0);
        bool reaped = false;
        for (int i = 0; i < 2500 && !reaped; i++) {
            reaped = ProcStat(standby).empty() || ParentOf(standby) != server;
            if (!reaped) SleepMs(2);
        }
        EXPECT_TRUE(reaped) << "the server reaps its killed standby";

        Child next;
        ASSERT_TRUE(StartServed("args served", &next, nullptr, nullptr, way)) << way.name;
        const pid_t pid = static_cast<pid_t>(next.info.dwProcessId);
        EXPECT_NE(pid, standby);
        EXPECT_EQ(ParentOf(pid), server);
        EXPECT_EQ(ReadAll(next.output), "served\n") << way.name;
        ExpectExitAndClose(&next, 0, way.name);
        const std::vector<pid_t> after = AwaitChildren(server, 1, {standby, pid});
        ASSERT_EQ(after.size(), 1u) << "a new standby and nothing else, " << way.name;
        EXPECT_NE(after[0], standby);
    }
}

// The kernel drops the descriptors of a message that the receiver has no
// room for: a request that lost some fails with EMFILE rather than starting
// a program with /dev/null in place of a stream, and the server goes on.
// The receiver is the server for a request sent to it, else the standby.
TEST(ServedCreations, ARequestWhoseDescriptorsDidNotAllArriveFailsWithEmfile) {
    const pid_t server = WarmServer();
    ASSERT_GT(server, 0);
    for (const Way& way : bothWays) {
        const std::vector<pid_t> standby = AwaitChildren(server, 1);
        ASSERT_EQ(standby.size(), 1u);
        ASSERT_TRUE(AwaitOffer(server));
        const pid_t receiver = way.flags == toServer.flags ? server : standby[0];
        rlimit before{};
        ASSERT_EQ(0, prlimit(receiver, RLIMIT_NOFILE, nullptr, &before));
        // Its lowest free descriptors are 4 and up (0..3 are /dev/null, its
        // own sit at 10 and up): room for two of the request's three.
        rlimit low = before;
        low.rlim_cur = 6;
        ASSERT_EQ(0, prlimit(receiver, RLIMIT_NOFILE, &low, nullptr));
        Child child;
        const bool started = Start(TestChildLine("args lost"), &child, nullptr, nullptr, way.flags);
        const os::Dword error = os::GetLastError();
        if (receiver == server) {
            ASSERT_EQ(0, prlimit(server, RLIMIT_NOFILE, &before, nullptr));
        }
        EXPECT_FALSE(started) << way.name;
        EXPECT_EQ(error, static_cast<os::Dword>(EMFILE)) << way.name;
        EXPECT_EQ(child.info.hProcess, nullptr);
        CloseIfOpen(&child.input);
        CloseIfOpen(&child.output);
        // Nothing is left of it but a standby: the one that the server was
        // never to hand the request to, or the next one.
        EXPECT_EQ(AwaitChildren(server, 1).size(), 1u) << way.name;

        Child next;
        ASSERT_TRUE(StartServed("args served", &next, nullptr, nullptr, way));
        EXPECT_EQ(ParentOf(static_cast<pid_t>(next.info.dwProcessId)), server);
        EXPECT_EQ(ReadAll(next.output), "served\n") << way.name;
    }
}

TEST(ServedCreations, WhatCannotBeServedIsStartedDirectly) {
    // A program that does not serve (sh takes "QXServe" for a script).
    Child shell;
    ASSERT_TRUE(Start(R"(/bin/sh -c "exit 5")", &shell, nullptr, nullptr, os::CreateFromServer));
    EXPECT_EQ(ParentOf(static_cast<pid_t>(shell.info.dwProcessId)), getpid());
    EXPECT_EQ(os::WaitForSingleObject(shell.info.hProcess, os::Infinite), os::WaitObject0);
    os::Dword code = 0;
    EXPECT_TRUE(os::GetExitCodeProcess(shell.info.hProcess, &code));
    EXPECT_EQ(code, 5u);

    // A request larger than a server takes: a large environment.
    std::string environment = "TROVIK_LARGE=yes";
    environment += '\0';
    const std::string filler(100 * 1024, 'x');
    for (int i = 0; i < 12; i++) environment += "FILLER" + std::to_string(i) + "=" + filler + '\0';
    environment += '\0';
    Child large;
    ASSERT_TRUE(StartServed("env TROVIK_LARGE", &large, environment.c_str()));
    EXPECT_EQ(ParentOf(static_cast<pid_t>(large.info.dwProcessId)), getpid());
    EXPECT_EQ(ReadAll(large.output), "yes\n13\n");
}

// A stand-in for the library: starts the test child as a spawn server on a
// socket pair with little room, asks for creations and stops reading once
// they have started, so that the server's messages queue up in it, then
// goes away. Reports the
// server's pid through `report`; exits 0 when every step held.
int StandInThatGoesWhileMessagesWait(int report) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    // The server's end holds only a few messages (the kernel's least).
    const int least = 1;
    if (setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &least, sizeof least) != 0) return 1;
    const std::string program = TestChildPath();
    const pid_t server = fork();
    if (server == 0) {
        if (dup2(pair[1], 3) != 3) _exit(127);
        execl(program.c_str(), program.c_str(), os::serveArgument, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pair[1]);
    os::impl::ServerMessage hello;
    if (server < 0 || recv(pair[0], &hello, sizeof hello, 0) != static_cast<ssize_t>(sizeof hello)) return 2;
    const char* const words[] = {program.c_str(), "sleep", "200"};
    std::vector<int> channels;
    for (std::uint64_t key = 1; key <= 16; key++) {
        int ours = -1;
        int theirs = -1;
        if (os::impl::MakeChannel(10, &ours, &theirs) != 0) return 3;
        channels.push_back(ours);
        os::impl::SpawnRequest request;
        request.head.kind = os::impl::ServerMessageKind::Spawn;
        request.head.key = key;
        request.newSession = 1;
        request.wordCount = 3;
        request.channel = 0;
        std::string packet(reinterpret_cast<const char*>(&request), sizeof request);
        packet.append("/", 2);
        for (const char* word : words) packet.append(word, std::strlen(word) + 1);
        const int error = os::impl::SendPacket(pair[0], packet.data(), packet.size(), &theirs, 1);
        close(theirs);
        if (error != 0) return 3;
    }
    // Every child's start is read, on its channel; their ends, which the
    // server reports together a moment later, are not, and the server's
    // messages find no room.
    for (const int channel : channels) {
        os::impl::ServerMessage message;
        if (recv(channel, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) return 5;
        if (message.kind != os::impl::ServerMessageKind::Started || message.code != 0) return 5;
    }
    SleepMs(500);
    if (write(report, &server, sizeof server) != static_cast<ssize_t>(sizeof server)) return 4;
    return 0;
}

// The server ends once its served children have, also when it learns of the
// library's end from a send that fails rather than from the socket's end,
// and its standby goes with it.
TEST(ServedCreations, AServerEndsWhenItsLayerGoesWhileItsMessagesWait) {
    int report[2];
    ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
    const pid_t standIn = fork();
    if (standIn == 0) _exit(StandInThatGoesWhileMessagesWait(report[1]));
    close(report[1]);
    pid_t server = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof server), read(report[0], &server, sizeof server));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(standIn, waitpid(standIn, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto gone = [](pid_t pid) {
        const std::vector<std::string> stat = ProcStat(pid);
        return stat.empty() || stat[0] == "Z";  // pid 1 here may not reap
    };
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; i++) {
        ended = gone(server);
        if (!ended) SleepMs(10);
    }
    EXPECT_TRUE(ended) << "the server " << server << " still runs";
    if (!ended) kill(server, SIGKILL);
}

}  // namespace
