// Linux only: the behaviour that os_linux.cpp builds on top of the kernel -
// the C runtime's command-line splitting, futex events, waits, process
// records and reaping, what a child receives, and pipe writes without
// SIGPIPE. The children are the system's own small programs.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "test_util.h"

namespace {

// --- Helpers ----------------------------------------------------------------

void CloseIfOpen(os::Handle* h) {
    // Setting the handle to null makes a second call harmless, so a test can close a handle early
    // and Child's destructor will not close the same value again.
    if (*h != nullptr) os::CloseHandle(*h);
    *h = nullptr;
}

// A child whose stdin and stdout (and stderr) are pipes of ours.
struct Child {
    // Filled by CreateProcessA. After a failed start both handles are still null, and the
    // destructor skips them.
    os::ProcessInformation info{};
    os::Handle input = nullptr;   // writes to its stdin
    os::Handle output = nullptr;  // reads its stdout and stderr
    // Closes handles but neither waits for the process nor ends it. A child blocked on its stdin
    // sees the end of input once the write end is gone.
    ~Child() {
        CloseIfOpen(&input);
        CloseIfOpen(&output);
        CloseIfOpen(&info.hProcess);
        CloseIfOpen(&info.hThread);
    }
};

// Starts the line with both pipes attached and leaves this side's ends in the Child, which owns
// them even when the start fails. The line is taken by value because CreateProcessA gets a
// writable buffer. A null environment hands on ours; otherwise it is a block of null-terminated
// entries closed by an empty one.
bool Start(std::string line, Child* child, const char* environment = nullptr, const char* directory = nullptr,
           os::Dword flags = 0) {
    os::Handle stdinRead = nullptr;
    os::Handle stdoutWrite = nullptr;
    if (!os::CreatePipe(&stdinRead, &child->input, nullptr, 0)) return false;
    // Only the local read end needs closing on this path; child->input already belongs to the
    // Child.
    if (!os::CreatePipe(&child->output, &stdoutWrite, nullptr, 0)) {
        os::CloseHandle(stdinRead);
        return false;
    }
    os::StartupInfo startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = os::StartfUseStdHandles;
    startup.hStdInput = stdinRead;
    startup.hStdOutput = stdoutWrite;
    startup.hStdError = stdoutWrite;
    const bool started = os::CreateProcessA(nullptr, &line[0], nullptr, nullptr, 1, flags,
                                            const_cast<char*>(environment), directory, &startup, &child->info);
    // Saved before the two closes and put back after them, since they may change the last error
    // and callers check the reason of a failed start.
    const os::Dword error = os::GetLastError();
    // The child has its own copies by now. If this process kept the write end, reading the output
    // would never reach the end of the data, and with the read end kept a write to a dead child
    // would not fail.
    os::CloseHandle(stdinRead);
    os::CloseHandle(stdoutWrite);
    os::SetLastError(error);
    return started;
}

// Runs the line with stdin at its end and returns what it printed.
std::string Output(const std::string& line, const char* environment = nullptr, const char* directory = nullptr) {
    Child child;
    // The error number goes into the returned text, so a failed start shows up as a readable
    // mismatch in the caller's comparison.
    if (!Start(line, &child, environment, directory)) return "<not started: " + std::to_string(os::GetLastError()) + ">";
    CloseIfOpen(&child.input);
    // Read to the end before waiting: a child that prints more than the pipe holds blocks until
    // someone reads, and waiting first would then hang both sides.
    std::string text = ReadAll(child.output);
    os::WaitForSingleObject(child.info.hProcess, os::Infinite);
    return text;
}

// 0xDEAD marks a failed start; it lies above the range of 0 to 255 that an exit status can carry.
// The output is not read, so this suits lines that print little or nothing.
os::Dword ExitCodeOf(const std::string& line) {
    Child child;
    if (!Start(line, &child)) return 0xDEADu;
    CloseIfOpen(&child.input);
    os::WaitForSingleObject(child.info.hProcess, os::Infinite);
    os::Dword code = 0;
    os::GetExitCodeProcess(child.info.hProcess, &code);
    return code;
}

// The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp,
// session, ...; empty when the process is gone (reaped).
std::vector<std::string> ProcStat(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    // The command name stands in parentheses and may itself hold blanks or a closing parenthesis,
    // so the last one is searched for. From "12 (a) b) Z 1 5 5" the fields are Z, 1, 5, 5: index 0
    // is the state and index 3 the session.
    const std::size_t end = all.rfind(')');
    if (end == std::string::npos) return fields;
    std::istringstream rest(all.substr(end + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Waits (bounded) until the process is reaped; false if it stays.
bool Reaped(pid_t pid) {
    // 5000 looks with 2 ms between them, so about 10 s before giving up. A zombie still has a stat
    // entry and therefore counts as not reaped.
    for (int i = 0; i < 5000; i++) {
        if (ProcStat(pid).empty()) return true;
        SleepMs(2);
    }
    return false;
}

// True while the thread sleeps in a futex call; lets a test act only once
// its waiters are really waiting, with no timing guess.
bool SleepsInFutex(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    // For a blocked thread the kernel puts the system call's number first. A running thread shows
    // a word instead, which leaves 0 here, and a file that cannot be opened leaves -1; neither is
    // a futex call.
    file >> number;
    return number == SYS_futex || number == SYS_futex_waitv;
}

// Each waiter must store its thread id before it starts to wait; 0 means that it has not got that
// far. Running out of tries records a failure but returns, so the caller goes on and can still
// join its threads.
void AwaitSleeping(const std::vector<std::atomic<pid_t>*>& tids) {
    for (int i = 0; i < 10000; i++) {
        bool all = true;
        for (const std::atomic<pid_t>* tid : tids) all = all && tid->load() != 0 && SleepsInFutex(tid->load());
        if (all) return;
        SleepMs(1);
    }
    ADD_FAILURE() << "the waiters never went to sleep";
}

bool ShmExists(const std::string& name) {
    struct stat info{};
    // The C library keeps shared memory objects as files in /dev/shm. The "trovik-" prefix is part
    // of the object's name there, not of the event name that the tests pass.
    return stat(("/dev/shm/trovik-" + name).c_str(), &info) == 0;
}

std::string UniqueName(const char* what) {
    static std::atomic<int> counter{0};
    // The process id keeps test programs running side by side apart, and the counter keeps names
    // within one program apart.
    return std::string("TrovikTest") + what + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// --- Command-line splitting -----------------------------------------------------

TEST(SplitCommandLine, FollowsTheWindowsCRuntime) {
    // The first word follows its own quoting rules, hence the separate cases for it. For later
    // words, a\\\"b has three backslashes before the quote: 2*1+1, so one backslash stays and the
    // quote is an ordinary character, giving a\"b.
    const struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {R"(prog "a b" c)", {"prog", "a b", "c"}},
        {R"(prog a\"b)", {"prog", R"(a"b)"}},                  // 2n+1 backslashes: a literal quote
        {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
        {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},             // 2n backslashes: n, and the quote toggles
        {R"(prog a\\\\"b c")", {"prog", R"(a\\b c)"}},
        {R"(prog a\\b\ c\\)", {"prog", R"(a\\b\)", R"(c\\)"}},  // not before a quote: literal
        {R"(prog "a b\\")", {"prog", R"(a b\)"}},
        {R"(prog "" x "")", {"prog", "", "x", ""}},
        {R"(prog "a""b" c)", {"prog", R"(a"b)", "c"}},          // doubled quote inside quotes
        {R"(prog a"b c"d)", {"prog", "ab cd"}},
        {R"(prog "open x)", {"prog", "open x"}},
        {"prog\ta\t\tb", {"prog", "a", "b"}},
        {"prog   a   b   ", {"prog", "a", "b"}},
        {" prog a", {"", "prog", "a"}},                         // the program name ends at the first blank
        {R"("/dir a/p" x)", {"/dir a/p", "x"}},
        {R"(pro"g r"am\ x)", {R"(prog ram\)", "x"}},            // program name: quotes go, backslashes stay
        {R"(C:\a\"b c)", {R"(C:\a\b c)"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(os::SplitCommandLine(c.line), c.words) << "line: [" << c.line << "]";
    // A null line gives no words, like the empty line in the table.
    EXPECT_TRUE(os::SplitCommandLine(nullptr).empty());
}

// --- Events ---------------------------------------------------------------

TEST(Events, StayAsSetUntilReset) {
    for (const os::Bool initial : {0, 1}) {
        // The second argument asks for manual reset and the third is the initial state, so both
        // starting states go through the same steps.
        os::Handle event = os::CreateEventA(nullptr, 1, initial, nullptr);
        ASSERT_NE(event, nullptr);
        // A timeout of 0 just reports the present state. The 100 ms wait further down has to run
        // out instead, so both kinds of timeout are covered.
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
            // One slot per thread, atomic because the main thread reads the ids while the waiters
            // are still starting.
            std::atomic<pid_t> tids[3] = {};
            std::atomic<os::Dword> results[3] = {};
            std::vector<std::thread> waiters;
            for (int i = 0; i < 3; i++) {
                // i is captured by value, since the loop changes it while the threads start; the
                // rest is captured by reference and outlives them because they are joined below.
                waiters.emplace_back([&, i] {
                    tids[i] = static_cast<pid_t>(gettid());
                    const os::Handle both[2] = {other, event};
                    // Threads 0 and 1 wait on the event alone. Thread 2 waits on both, with the
                    // event at index 1 and the other one left unset, so its result must be
                    // WaitObject0 + 1.
                    results[i] = i < 2 ? os::WaitForSingleObject(event, 10000)
                                       : os::WaitForMultipleObjects(2, both, 0, 10000);
                });
            }
            // Needed before the release: a pulse leaves nothing behind, so a thread that began to
            // wait after it would sleep out its 10 s and report a timeout.
            AwaitSleeping({&tids[0], &tids[1], &tids[2]});
            action.release(event);
            for (std::thread& waiter : waiters) waiter.join();
            EXPECT_EQ(results[0], os::WaitObject0);
            EXPECT_EQ(results[1], os::WaitObject0);
            EXPECT_EQ(results[2], os::WaitObject0 + 1);
            // The event must be reset again for those who come later, both for a mere look and for
            // a wait that lasts.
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
    // Creating a name that exists still succeeds; EEXIST in the last error is how the caller
    // learns that its initial state, 0 here against 1 above, was not applied.
    os::Handle again = os::CreateEventA(nullptr, 1, 0, name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EEXIST));
    EXPECT_EQ(os::WaitForSingleObject(again, 0), os::WaitObject0);  // opened in the state it had
    os::Handle opened = os::OpenEventA(os::EventAllAccess, 0, name.c_str());
    ASSERT_NE(opened, nullptr);
    // The reset goes through one handle and is seen through another, then the set likewise, which
    // shows that the three handles share one state.
    os::ResetEvent(opened);
    EXPECT_EQ(os::WaitForSingleObject(created, 0), os::WaitTimeout);
    os::SetEvent(again);
    EXPECT_EQ(os::WaitForSingleObject(opened, 0), os::WaitObject0);

    CloseIfOpen(&opened);  // an opened event never removes the name
    EXPECT_TRUE(ShmExists(name));
    CloseIfOpen(&created);
    CloseIfOpen(&again);
    // Checked after both creating handles are closed, so the test does not fix which of the two
    // closes removes the name.
    EXPECT_FALSE(ShmExists(name));
}

// The JVM exits with the events of running helpers still open; their names
// must not stay in /dev/shm.
TEST(Events, ExitWithNamedEventsOpenLeavesNoShmObject) {
    // Chosen before the fork, so parent and child mean the same object even though their process
    // ids differ.
    const std::string name = UniqueName("Exit");
    std::fflush(nullptr);  // the child's exit must not print our buffered output again
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child also checks that the object is there. Without that, its absence at the end
        // would prove nothing about the clean-up at exit.
        const bool created = os::CreateEventA(nullptr, 1, 0, name.c_str()) != nullptr && ShmExists(name);
        std::exit(created ? 0 : 1);  // runs the exit hooks, the handle still open
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(ShmExists(name));
}

TEST(Events, OpenRefusesMissingAndForeignLookingObjects) {
    const std::string name = UniqueName("Foreign");
    // A missing object gives ENOENT, whereas one that exists but is not acceptable gives EACCES
    // below.
    EXPECT_EQ(os::OpenEventA(os::EventAllAccess, 0, name.c_str()), nullptr);
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(ENOENT));

    const std::string shmName = "/trovik-" + name;
    // O_EXCL makes the test stop if the name is already taken. The descriptor stays open so that
    // the loop can change the mode and size of this one object.
    const int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const struct {
        const char* what;
        mode_t mode;
        off_t size;
    } cases[] = {{"readable by others", 0644, 4}, {"too small", 0600, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mode is set with fchmod because the umask can take bits away from the mode given to
        // shm_open. Each case spoils one property: 0644 with the four bytes of a futex word, then
        // 0600 with no bytes.
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        EXPECT_EQ(os::OpenEventA(os::EventAllAccess, 0, name.c_str()), nullptr);
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EACCES));
        // Creating must refuse as well, rather than take over an object that opening has turned
        // down.
        EXPECT_EQ(os::CreateEventA(nullptr, 1, 0, name.c_str()), nullptr);
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EACCES));
    }
    close(fd);
    EXPECT_TRUE(ShmExists(name));  // a refused object is not removed
    // No event handle was ever given out for this object, so the test has to remove the name
    // itself.
    shm_unlink(shmName.c_str());
}

// --- Waiting --------------------------------------------------------------

unsigned OS_STDCALL ReturnAtOnce(void*) { return 0; }

// Thread body that lasts until the test sets the event passed in. The event must stay open until
// the thread has ended.
unsigned OS_STDCALL WaitForGo(void* go) {
    os::WaitForSingleObject(static_cast<os::Handle>(go), os::Infinite);
    return 0;
}

TEST(Waiting, LowestSignalledIndexWins) {
    os::Handle events[3] = {};
    for (os::Handle& e : events) e = os::CreateEventA(nullptr, 1, 0, nullptr);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, 0), os::WaitTimeout);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, 100), os::WaitTimeout);
    // The events are set from the highest index down and stay set, so the expected answer moves 2,
    // 1, 0. Reporting the event that was set first would fail at the second step.
    os::SetEvent(events[2]);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, os::Infinite), os::WaitObject0 + 2);
    os::SetEvent(events[1]);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, os::Infinite), os::WaitObject0 + 1);
    os::SetEvent(events[0]);
    EXPECT_EQ(os::WaitForMultipleObjects(3, events, 0, 0), os::WaitObject0);

    os::Handle ended = reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr));
    ASSERT_NE(ended, nullptr);
    // The end of a thread signals its handle, and the handle stays signalled, so the two
    // multi-waits below can use it again.
    EXPECT_EQ(os::WaitForSingleObject(ended, os::Infinite), os::WaitObject0);
    os::ResetEvent(events[1]);
    const os::Handle readiness[2] = {events[1], ended};
    EXPECT_EQ(os::WaitForMultipleObjects(2, readiness, 0, os::Infinite), os::WaitObject0 + 1);
    // An event and a thread are both ready here; the position in the array decides, not the kind
    // of object.
    const os::Handle bothSignalled[2] = {events[0], ended};
    EXPECT_EQ(os::WaitForMultipleObjects(2, bothSignalled, 0, os::Infinite), os::WaitObject0);
    CloseIfOpen(&ended);
    for (os::Handle& e : events) CloseIfOpen(&e);
}

TEST(Waiting, ThreadEndReleasesASleepingMultiWait) {
    os::Handle go = os::CreateEventA(nullptr, 1, 0, nullptr);
    os::Handle never = os::CreateEventA(nullptr, 1, 0, nullptr);
    os::Handle thread = reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, WaitForGo, go, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    std::atomic<pid_t> tid{0};
    // Starts as a failure, so a wait that never stored its result cannot pass for a success.
    std::atomic<os::Dword> result{os::WaitFailed};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(gettid());
        const os::Handle objects[2] = {never, thread};
        result = os::WaitForMultipleObjects(2, objects, 0, 10000);
    });
    // The waiter has to be asleep before the thread may end. Otherwise the wait could find the
    // thread already finished, and the waking of a sleeping wait would go untested.
    AwaitSleeping({&tid});
    os::SetEvent(go);
    waiter.join();
    EXPECT_EQ(result, os::WaitObject0 + 1);
    CloseIfOpen(&thread);
    CloseIfOpen(&never);
    // Closed last, because the thread waits on this event until it ends, and the result above has
    // confirmed that end.
    CloseIfOpen(&go);
}

TEST(Waiting, BadHandlesFailTheWait) {
    os::Handle event = os::CreateEventA(nullptr, 1, 1, nullptr);
    os::Handle closed = os::CreateEventA(nullptr, 1, 1, nullptr);
    CloseIfOpen(&closed);
    // Flipping bit 16 leaves the low 16 bits as they are, so the value differs from the handle of
    // an open event in that single bit.
    const os::Handle stale = os::IntToHandle(os::HandleToInt(event) ^ 0x10000);  // another generation
    for (const os::Handle bad : {os::Handle(nullptr), stale, os::IntToHandle(0x7FFF0000 | 0xFFFF)}) {
        // Cleared on each pass, so that EBADF must come from the calls of this pass and not from
        // the one before.
        os::SetLastError(0);
        EXPECT_EQ(os::WaitForSingleObject(bad, 0), os::WaitFailed);
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
        // The event at index 0 is signalled, yet the wait must fail: a bad handle counts even when
        // a better one stands before it.
        const os::Handle pair[2] = {event, bad};
        EXPECT_EQ(os::WaitForMultipleObjects(2, pair, 0, 0), os::WaitFailed);
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
    }
    const os::Handle one[1] = {event};
    EXPECT_EQ(os::WaitForMultipleObjects(1, one, 1, 0), os::WaitFailed);  // waitAll is not offered
    CloseIfOpen(&event);
}

// The console helper's handshake: it acknowledges with SignalObjectAndWait
// (set the wait event, wait on the break event) and the library resets the
// wait event, pulses the break event and waits for the acknowledgement. A
// pulse that follows the signal at once must never be lost.
TEST(Waiting, SignalObjectAndWaitNeverMissesAPulseRightAfterItsSignal) {
    constexpr int rounds = 2000;
    os::Handle wait = os::CreateEventA(nullptr, 1, 0, nullptr);
    os::Handle brk = os::CreateEventA(nullptr, 1, 0, nullptr);
    std::atomic<int> released{0};
    std::thread helper([&] {
        for (int i = 0; i < rounds; i++) {
            // One round: this call sets the wait event and sleeps on the break event; the main
            // thread wakes, resets the wait event and pulses; the next call then sets the wait
            // event again, which acknowledges that pulse.
            if (os::SignalObjectAndWait(wait, brk, 10000, 0) != os::WaitObject0) return;
            released++;
        }
        // 2000 pulses need 2001 signals. The first call above signals readiness, the other 1999
        // acknowledge the pulses before them, and this one acknowledges the last.
        os::SetEvent(wait);
    });
    ASSERT_EQ(os::WaitForSingleObject(wait, 10000), os::WaitObject0);  // readiness
    int acknowledged = 0;
    for (int i = 0; i < rounds; i++) {
        // Reset before the pulse: the other way round, the helper could acknowledge at once and
        // the reset would wipe that out, leaving the wait below to time out.
        os::ResetEvent(wait);
        os::PulseEvent(brk);
        // Stops at the first lost pulse, since going on could cost 10 s a round. The helper's own
        // wait is bounded too, so the join returns.
        if (os::WaitForSingleObject(wait, 10000) != os::WaitObject0) break;
        acknowledged++;
    }
    helper.join();
    EXPECT_EQ(acknowledged, rounds);
    EXPECT_EQ(released, rounds);
    CloseIfOpen(&wait);
    CloseIfOpen(&brk);
}

// --- Processes ------------------------------------------------------------

TEST(Processes, ExitCodeStaysReadableThroughEveryHandleOpenAtTheEnd) {
    Child child;
    // The shell blocks in read until its stdin is closed, so the process is surely still running
    // during the first checks.
    ASSERT_TRUE(Start(R"(/bin/sh -c "read x; exit 7")", &child));
    const pid_t pid = static_cast<pid_t>(child.info.dwProcessId);
    // A second handle, independent of the two from the creation. It is the one that keeps the exit
    // code readable after those are closed.
    os::Handle opened = os::OpenProcess(os::ProcessAllAccess, 0, child.info.dwProcessId);
    ASSERT_NE(opened, nullptr);
    os::Dword code = 0;
    EXPECT_TRUE(os::GetExitCodeProcess(child.info.hProcess, &code));
    EXPECT_EQ(code, os::StillActive);
    EXPECT_EQ(os::WaitForSingleObject(opened, 0), os::WaitTimeout);

    CloseIfOpen(&child.input);  // the shell's read ends
    // The child's thread handle is waited on here instead of the process handle; it too must
    // become signalled when the process ends.
    EXPECT_EQ(os::WaitForSingleObject(child.info.hThread, os::Infinite), os::WaitObject0);
    EXPECT_TRUE(os::GetExitCodeProcess(child.info.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseIfOpen(&child.info.hProcess);
    CloseIfOpen(&child.info.hThread);
    ASSERT_FALSE(ProcStat(pid).empty());  // a handle is open: the pid stays taken (zombie)
    EXPECT_EQ(ProcStat(pid)[0], "Z");
    os::Handle late = os::OpenProcess(os::ProcessAllAccess, 0, child.info.dwProcessId);
    EXPECT_NE(late, nullptr);  // the record lives while a handle is open
    CloseIfOpen(&late);
    EXPECT_EQ(os::WaitForSingleObject(opened, 0), os::WaitObject0);
    // Set back to 0, so that the 7 has to come from the remaining handle and not from the earlier
    // call.
    code = 0;
    EXPECT_TRUE(os::GetExitCodeProcess(opened, &code));
    EXPECT_EQ(code, 7u);

    CloseIfOpen(&opened);  // the last handle of an ended process reaps it
    // Looked at once, without polling: the reaping must be finished when CloseHandle returns.
    EXPECT_TRUE(ProcStat(pid).empty());
    EXPECT_EQ(os::OpenProcess(os::ProcessAllAccess, 0, static_cast<os::Dword>(pid)), nullptr);
}

TEST(Processes, DeathBySignalGives128PlusTheSignal) {
    EXPECT_EQ(ExitCodeOf(R"(/bin/sh -c "exit 0")"), 0u);
    EXPECT_EQ(ExitCodeOf(R"(/bin/sh -c "exit 255")"), 255u);
    // The line reaches the shell unchanged, so $$ is the shell's own id and it kills itself:
    // signal 9 gives 137, and signal 15 below gives 143.
    EXPECT_EQ(ExitCodeOf(R"(/bin/sh -c "kill -KILL $$")"), 128u + SIGKILL);
    EXPECT_EQ(ExitCodeOf(R"(/bin/sh -c "kill -TERM $$")"), 128u + SIGTERM);
}

TEST(Processes, OnlyOurOwnProcessesCanBeOpened) {
    // This program, its parent, process 1 and two numbers that are no process. 0 and -1 matter
    // because kill() takes them for a whole group and for all reachable processes.
    for (const os::Dword pid : {static_cast<os::Dword>(getpid()), static_cast<os::Dword>(getppid()), 1u, 0u,
                                static_cast<os::Dword>(-1)}) {
        os::SetLastError(0);
        EXPECT_EQ(os::OpenProcess(os::ProcessAllAccess, 0, pid), nullptr) << pid;
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(ESRCH));
    }
}

TEST(Processes, NoZombieWhenTheHandlesAreClosedAtOnce) {
    // The first child may have ended before its handles are closed, while the second most likely
    // outlives them. Reaping must work in both orders.
    for (const char* line : {R"(/bin/sh -c "exit 3")", R"(/bin/sh -c "sleep 0.05")"}) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s", line);
        os::ProcessInformation info{};
        ASSERT_TRUE(os::CreateProcessA(nullptr, buffer, nullptr, nullptr, 0, os::CreateNewConsole, nullptr, nullptr,
                                       nullptr, &info));
        os::CloseHandle(info.hThread);
        os::CloseHandle(info.hProcess);
        // Polled, unlike after the last close of an ended process, since the sleeping child ends
        // some time after its handles are gone.
        EXPECT_TRUE(Reaped(static_cast<pid_t>(info.dwProcessId))) << line;
    }
}

TEST(Processes, ChildReceivesExactlyTheGivenEnvironmentAndDirectory) {
    // The literal is passed as a plain pointer, so its inner nulls survive: A=1, B=x y, then an
    // empty entry that ends the block.
    EXPECT_EQ(Output("/usr/bin/env", "A=1\0B=x y\0\0"), "A=1\nB=x y\n");
    // An empty block means an empty environment. That differs from a null pointer, with which the
    // child gets this process's variables, as the next check shows.
    EXPECT_EQ(Output("/usr/bin/env", "\0\0"), "");
    setenv("TROVIK_OS_TEST", "inherited", 1);
    EXPECT_EQ(Output(R"(/bin/sh -c "echo $TROVIK_OS_TEST")"), "inherited\n");  // no block: ours
    unsetenv("TROVIK_OS_TEST");

    char folder[] = "/tmp/trovik-os-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    char resolved[PATH_MAX];
    // pwd -P prints the path with symbolic links resolved, so the expected folder is resolved too,
    // in case /tmp is a link.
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
    // The mask belongs to the calling thread, which is also the one that starts the child below.
    // The ignored signals apply to the whole process.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction ignore{};
    struct sigaction oldInt{};
    struct sigaction oldPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGPIPE, &ignore, &oldPipe);
    // /proc/self is grep's own entry, so the child reports on itself. All zeros mean that no
    // signal is blocked or ignored. The raw string needs the x delimiter because the pattern
    // contains a closing parenthesis followed by a quote.
    EXPECT_EQ(Output(R"x(grep -E "^Sig(Blk|Ign)" /proc/self/status)x"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    // Put back before the test ends, because later tests run in the same process and would
    // otherwise inherit the ignored and blocked signals.
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(Processes, NewConsoleMeansANewSession) {
    for (const os::Dword flags : {os::Dword(0), os::CreateNewConsole}) {
        Child child;
        // The shell waits in read, so its stat entry cannot vanish before the session is looked
        // up.
        ASSERT_TRUE(Start(R"(/bin/sh -c "read x")", &child, nullptr, nullptr, flags));
        const std::vector<std::string> stat = ProcStat(static_cast<pid_t>(child.info.dwProcessId));
        ASSERT_GE(stat.size(), 4u);
        // The leader of a new session gives it its own process id. Without the flag the child
        // stays in the session of this test program.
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
    // These failures must come from the creation call itself, with its error number, and not as an
    // exit code of a child that started and then failed. The pipes exist by then, and Child closes
    // them.
    for (const auto& c : cases) {
        Child child;
        EXPECT_FALSE(Start(c.line, &child, nullptr, c.directory)) << c.line;
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(c.error)) << c.line;
        EXPECT_EQ(child.info.hProcess, nullptr);
    }
}

// --- Pipes, handles and texts --------------------------------------------

TEST(Pipes, WriteWithoutReaderFailsWithEpipeAndNoSignal) {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 512));
    EXPECT_GT(os::HandleToInt(reader), 0);
    EXPECT_GT(os::HandleToInt(writer), 0);
    CloseIfOpen(&reader);
    // Starts at a value that cannot be right, so the failing write has to store the 0 itself.
    os::Dword written = 99;
    EXPECT_FALSE(os::WriteFile(writer, "x", 1, &written, nullptr));  // SIGPIPE would end this test program
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EPIPE));
    EXPECT_EQ(written, 0u);
    sigset_t pending;
    // Surviving the write is not enough: a SIGPIPE that was merely blocked would stay pending and
    // could strike once it is unblocked.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    CloseIfOpen(&writer);
}

TEST(Pipes, EndOfDataIsAnEmptySuccessfulRead) {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 0));
    os::Dword count = 0;
    ASSERT_TRUE(os::WriteFile(writer, "abc", 3, &count, nullptr));
    CloseIfOpen(&writer);
    char buffer[8];
    // Data written before the writer closed is still delivered. The read asks for 8 bytes and
    // returns with the 3 there are; the next one succeeds with 0, which is how a reader recognises
    // the end.
    EXPECT_TRUE(os::ReadFile(reader, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(os::ReadFile(reader, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    CloseIfOpen(&reader);
}

TEST(Handles, ClosedAndStaleValuesAreRefused) {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 0));
    // Keeps the value past the close, to try it again both before and after its table entry may
    // have been reused.
    const os::Handle old = reader;
    EXPECT_TRUE(os::CloseHandle(reader));
    EXPECT_FALSE(os::CloseHandle(old));
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
    EXPECT_FALSE(os::CloseHandle(nullptr));
    os::Handle newReader = nullptr;
    os::Handle newWriter = nullptr;
    ASSERT_TRUE(os::CreatePipe(&newReader, &newWriter, nullptr, 0));  // may take the old entry again
    // Even if an entry is reused, the new handle must have another value, or the old one would
    // silently refer to the new pipe.
    EXPECT_NE(newReader, old);
    EXPECT_NE(newWriter, old);
    char byte;
    os::Dword count = 0;
    EXPECT_FALSE(os::ReadFile(old, &byte, 1, &count, nullptr));
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
    // The handle is open and valid here, so the refusal comes from its kind alone.
    EXPECT_FALSE(os::SetEvent(writer));  // a pipe end is no event
    for (os::Handle* h : {&writer, &newReader, &newWriter}) CloseIfOpen(h);
}

TEST(Texts, SystemMessagesAndModuleName) {
    const struct {
        os::Dword code;
        const char* text;
    } cases[] = {{EPIPE, "Broken pipe"}, {ENOENT, "No such file or directory"}, {99999, "Unknown error 99999"}};
    for (const auto& c : cases) {
        char* text = nullptr;
        // The call allocates the text and stores its address through the last pointer argument
        // given, so the caller must release it with LocalFree. The returned length leaves out the
        // terminator.
        const os::Dword length = os::FormatMessageA(0x1300, nullptr, c.code, os::LangUserDefault, &text, 0, nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(length, std::strlen(c.text));
        os::LocalFree(text);
    }
    // Releasing null must be accepted; returning from the call is the whole check.
    os::LocalFree(nullptr);

    char expected[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", expected), nullptr);
    char name[PATH_MAX];
    // ReturnAtOnce is part of this test program, so the module found from its address is the
    // executable that /proc/self/exe points to.
    void* module = os::ModuleOf(reinterpret_cast<const void*>(&ReturnAtOnce));
    EXPECT_EQ(os::GetModuleFileNameA(module, name, sizeof name), std::strlen(expected));
    EXPECT_STREQ(name, expected);
    char small[5];
    // A name that does not fit is cut to 4 characters and a terminator, and the result equals the
    // buffer size of 5. A full result is thus the caller's sign that the name was cut.
    EXPECT_EQ(os::GetModuleFileNameA(module, small, sizeof small), sizeof small);
    EXPECT_EQ(std::string(small), std::string(expected, 4));
}

}  // namespace
