// Linux only: the layer's rollback paths. A case makes the nth call of one
// system call fail through the layer's table of system calls (Syscalls in
// os/linux/internal.h), or finds the handle table with one free entry, and
// checks the error that the operation reports and that nothing is left
// behind: no descriptor, no mapping of an event file, no file in the event
// namespace, no handle-table entry, no process record and no child process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "linux/linux_test_util.h"
#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"
#include "os/os.h"
#include "test_util.h"

namespace {

using os::impl::Syscall;
using os::impl::Syscalls;
using os::impl::sys;

// --- Faults through the table ---------------------------------------------

// One fault at a time: the nth call through the armed entry, made by the
// thread that armed it, fails. Calls of other threads (a thread of an
// earlier case that is still on its way out) are neither counted nor failed.
std::atomic<pid_t> armedThread{0};
std::atomic<unsigned> armedCalls{0};
std::atomic<unsigned> armedNth{0};
std::atomic<int> armedError{0};

// How a system call reports a failure: -1 (or MAP_FAILED) with errno, or the
// error number as its result (posix_spawn, pthread_create).
enum class Fails { WithErrno, WithResult };

template <typename Signature>
struct Injector;
template <typename R, typename... A>
struct Injector<R(A...)> {
    template <Syscall<R(A...)> Syscalls::*entry, Fails style>
    static R Call(A... arguments) {
        if (static_cast<pid_t>(gettid()) != armedThread.load() || armedCalls.fetch_add(1) + 1 != armedNth.load())
            return (sys.*entry).real(arguments...);
        const int error = armedError.load();
        if constexpr (std::is_pointer_v<R>) {
            errno = error;
            return static_cast<R>(MAP_FAILED);
        } else {
            if (style == Fails::WithResult) return static_cast<R>(error);
            errno = error;
            return static_cast<R>(-1);
        }
    }
};

template <typename Member>
struct EntrySignature;
template <typename Signature>
struct EntrySignature<Syscall<Signature> Syscalls::*> {
    using Type = Signature;
};

// Makes the nth call through the entry, counted from now, fail with error.
template <auto entry, Fails style = Fails::WithErrno>
void Arm(unsigned nth, int error) {
    using Signature = typename EntrySignature<decltype(entry)>::Type;
    armedThread = static_cast<pid_t>(gettid());
    armedCalls = 0;
    armedNth = nth;
    armedError = error;
    (sys.*entry).call.store(&Injector<Signature>::template Call<entry, style>);
}

// Whether the armed call was reached: a case whose fault never fired tests
// nothing.
bool Fired() { return armedCalls.load() >= armedNth.load(); }

// --- The operations under test --------------------------------------------

// What a case runs: setUp and tearDown lie outside the comparison.
struct Operation {
    std::function<void()> setUp;
    std::function<bool()> run;  // true when the operation succeeded (it should not)
    std::function<void()> tearDown;
};

// Names used by the event operations; a new one per case.
std::string eventName;
os::Handle existingEvent = nullptr;
os::Handle setUpEvent = nullptr;
Child setUpChild;

bool CreatesAPipe() {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    const bool made = os::CreatePipe(&reader, &writer, nullptr, 0);
    const os::Dword error = os::GetLastError();
    if (made) {
        os::CloseHandle(reader);
        os::CloseHandle(writer);
    }
    os::SetLastError(error);
    return made;
}

// CreatePipe while the lowest descriptors are free, so that pipe2 gives
// ends below 3 and the layer moves them up with fcntl: with 0 free the
// first end moves, with 0 and 1 free both do. The descriptors are put back
// before the caller looks.
bool CreatesAPipeWithLowFdsFree(int free) {
    std::fflush(nullptr);
    int saved[2] = {-1, -1};
    for (int fd = 0; fd < free; fd++) {
        saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        close(fd);
    }
    const bool made = CreatesAPipe();
    const os::Dword error = os::GetLastError();
    for (int fd = 0; fd < free; fd++) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    os::SetLastError(error);
    return made;
}

bool CreatesANamedEvent() {
    const os::Handle event = os::CreateEventA(nullptr, 1, 0, eventName.c_str());
    const os::Dword error = os::GetLastError();
    if (event != nullptr) os::CloseHandle(event);
    os::SetLastError(error);
    return event != nullptr;
}

bool OpensTheNamedEvent() {
    const os::Handle event = os::OpenEventA(os::EventAllAccess, 0, eventName.c_str());
    const os::Dword error = os::GetLastError();
    if (event != nullptr) os::CloseHandle(event);
    os::SetLastError(error);
    return event != nullptr;
}

// The test child served (CreateFromServer), ended and reaped again.
bool CreatesAServedProcess() {
    std::string line = "\"" + TestChildPath() + "\" exit 0";
    os::ProcessInformation info{};
    const bool made = os::CreateProcessA(nullptr, &line[0], nullptr, nullptr, 0, os::CreateFromServer, nullptr,
                                         nullptr, nullptr, &info);
    const os::Dword error = os::GetLastError();
    if (made) {
        os::WaitForSingleObject(info.hProcess, os::Infinite);
        os::CloseHandle(info.hThread);
        os::CloseHandle(info.hProcess);
        Reaped(static_cast<pid_t>(info.dwProcessId));  // by the server, once both handles are closed
    }
    os::SetLastError(error);
    return made;
}

bool CreatesAProcess() {
    char line[] = "/bin/true";
    os::ProcessInformation info{};
    const bool made = os::CreateProcessA(nullptr, line, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, &info);
    const os::Dword error = os::GetLastError();
    if (made) {
        os::WaitForSingleObject(info.hProcess, os::Infinite);
        os::CloseHandle(info.hThread);
        os::CloseHandle(info.hProcess);
        Reaped(static_cast<pid_t>(info.dwProcessId));
    }
    os::SetLastError(error);
    return made;
}

unsigned OS_STDCALL ReturnAtOnce(void*) { return 0; }

bool StartsAThread() {
    const os::Handle thread =
        reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr));
    const os::Dword error = os::GetLastError();
    if (thread != nullptr) {
        os::WaitForSingleObject(thread, os::Infinite);
        os::CloseHandle(thread);
    }
    os::SetLastError(error);
    return thread != nullptr;
}

void Nothing() {}

void MakeExistingEvent() { existingEvent = os::CreateEventA(nullptr, 1, 0, eventName.c_str()); }
void CloseExistingEvent() {
    if (existingEvent != nullptr) os::CloseHandle(existingEvent);
    existingEvent = nullptr;
}

const Operation createPipe{Nothing, CreatesAPipe, Nothing};
const Operation createPipeFd0Free{Nothing, [] { return CreatesAPipeWithLowFdsFree(1); }, Nothing};
const Operation createPipeFds01Free{Nothing, [] { return CreatesAPipeWithLowFdsFree(2); }, Nothing};
const Operation createNamedEvent{Nothing, CreatesANamedEvent, Nothing};
const Operation createExistingEvent{MakeExistingEvent, CreatesANamedEvent, CloseExistingEvent};
const Operation openEvent{MakeExistingEvent, OpensTheNamedEvent, CloseExistingEvent};
const Operation createProcess{Nothing, CreatesAProcess, Nothing};
// A creation served by the test child's spawn server, which set-up starts,
// once its standby's offer has come (the reader takes it in at its own pace).
void StartAServer() {
    CreatesAServedProcess();
    for (int i = 0; i < 2500 && os::impl::OfferedStandbys().empty(); i++) SleepMs(2);
}
const Operation createServedProcess{StartAServer, CreatesAServedProcess, Nothing};
// A start that makes a thread of its own: an idle thread would take it
// without any pthread_create (an earlier test's exit monitors stay idle for
// a second after their helpers' ends, which come late at the 3.10 level,
// where the armed call was then never made), so none is left first.
void NoIdleThread() {
    for (int i = 0; i < 300 && os::impl::IdleThreadCount() != 0; i++) SleepMs(10);
    ASSERT_EQ(0u, os::impl::IdleThreadCount());
}
const Operation startThread{NoIdleThread, StartsAThread, Nothing};
const Operation waitOnEvent{[] { setUpEvent = os::CreateEventA(nullptr, 1, 0, nullptr); },
                            [] { return os::WaitForSingleObject(setUpEvent, 10000) != os::WaitFailed; },
                            [] { CloseIfOpen(&setUpEvent); }};
const Operation waitOnTwoEvents{[] { setUpEvent = os::CreateEventA(nullptr, 1, 0, nullptr); },
                                [] {
                                    const os::Handle both[2] = {setUpEvent, setUpEvent};
                                    return os::WaitForMultipleObjects(2, both, 0, 10000) != os::WaitFailed;
                                },
                                [] { CloseIfOpen(&setUpEvent); }};
const Operation waitOnProcess{[] { Start(R"(/bin/sh -c "read x")", &setUpChild); },
                              [] { return os::WaitForSingleObject(setUpChild.info.hProcess, 10000) != os::WaitFailed; },
                              [] {
                                  CloseIfOpen(&setUpChild.input);
                                  os::WaitForSingleObject(setUpChild.info.hProcess, os::Infinite);
                                  const pid_t pid = static_cast<pid_t>(setUpChild.info.dwProcessId);
                                  CloseIfOpen(&setUpChild.output);
                                  CloseIfOpen(&setUpChild.info.hProcess);
                                  CloseIfOpen(&setUpChild.info.hThread);
                                  Reaped(pid);
                              }};

// Whether a case's call is made on this kernel: the layer uses pidfds and
// futex_waitv only where the kernel has them (Kernel() in internal.h), and
// their fallbacks elsewhere; a case for the other branch is skipped.
bool Always() { return true; }
bool WithPidfd() { return os::impl::Kernel().pidfd; }
bool WithoutPidfd() { return !os::impl::Kernel().pidfd; }
bool WithFutexWaitv() { return os::impl::Kernel().futexWaitv; }
bool WithoutFutexWaitv() { return !os::impl::Kernel().futexWaitv; }

struct Case {
    const char* what;
    void (*arm)(unsigned nth, int error);
    unsigned nth;
    int error;
    const Operation* operation;
    bool (*applies)() = Always;
};

// The reaper runs (started by a first creation that has ended and been
// reaped), so that the counted calls are the operation's own.
class Rollbacks : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreatesAProcess()) << os::GetLastError(); }
    void TearDown() override { os::impl::RestoreSyscalls(); }

    void RunCase(const Case& c) {
        SCOPED_TRACE(c.what);
        if (!c.applies()) return;
        eventName = UniqueName("Rollback");
        c.operation->setUp();
        const Leftovers before = Now();
        c.arm(c.nth, c.error);
        os::SetLastError(0);
        const bool succeeded = c.operation->run();
        const os::Dword error = os::GetLastError();
        const bool fired = Fired();
        os::impl::RestoreSyscalls();
        const Leftovers after = Now();
        EXPECT_TRUE(fired) << "the armed call was never made";
        EXPECT_FALSE(succeeded);
        EXPECT_EQ(error, static_cast<os::Dword>(c.error));
        EXPECT_TRUE(after == before) << "before: " << Describe(before) << "\nafter:  " << Describe(after);
        const bool nameStays = c.operation == &createExistingEvent || c.operation == &openEvent;
        EXPECT_EQ(EventFileExists(eventName), nameStays);
        c.operation->tearDown();
        EXPECT_FALSE(EventFileExists(eventName));
    }
};

TEST_F(Rollbacks, AFailedSystemCallLeavesNothingBehind) {
    const Case cases[] = {
        {"pipe2", Arm<&Syscalls::pipe2>, 1, EMFILE, &createPipe},
        {"fcntl moving the first end", Arm<&Syscalls::fcntl>, 1, EMFILE, &createPipeFd0Free},
        {"fcntl moving the second end", Arm<&Syscalls::fcntl>, 2, EMFILE, &createPipeFds01Free},
        {"openat of a new event's file", Arm<&Syscalls::openat>, 1, EACCES, &createNamedEvent},
        {"fchmod of a new event", Arm<&Syscalls::fchmod>, 1, EPERM, &createNamedEvent},
        {"ftruncate of a new event", Arm<&Syscalls::ftruncate>, 1, ENOSPC, &createNamedEvent},
        {"mmap of a new event", Arm<&Syscalls::mmap>, 1, ENOMEM, &createNamedEvent},
        {"linkat giving a new event its name", Arm<&Syscalls::linkat>, 1, EIO, &createNamedEvent},
        {"openat of this process's existing event", Arm<&Syscalls::openat>, 2, EIO, &createExistingEvent},
        {"fstat of this process's existing event", Arm<&Syscalls::fstat>, 1, EIO, &createExistingEvent},
        {"mmap of this process's existing event", Arm<&Syscalls::mmap>, 2, ENOMEM, &createExistingEvent},
        {"openat of an opened event", Arm<&Syscalls::openat>, 1, EACCES, &openEvent},
        {"mmap of an opened event", Arm<&Syscalls::mmap>, 1, ENOMEM, &openEvent},
        {"the child's spawn", Arm<&Syscalls::spawnChild, Fails::WithResult>, 1, ENOMEM, &createProcess},
        {"pidfd_open of the new child", Arm<&Syscalls::pidfdOpen>, 1, EMFILE, &createProcess, WithPidfd},
        {"epoll_ctl adding the new child", Arm<&Syscalls::epollCtl>, 1, ENOMEM, &createProcess, WithPidfd},
        {"pthread_create of the new child's watcher", Arm<&Syscalls::pthreadCreate, Fails::WithResult>, 1, EAGAIN,
         &createProcess, WithoutPidfd},
        {"pthread_create", Arm<&Syscalls::pthreadCreate, Fails::WithResult>, 1, EAGAIN, &startThread},
        {"sendmsg of a served creation's request", Arm<&Syscalls::sendmsg>, 1, ENOBUFS, &createServedProcess},
        {"futex of a wait", Arm<&Syscalls::futex>, 1, EINVAL, &waitOnEvent},
        {"futex_waitv of a wait", Arm<&Syscalls::futexWaitv>, 1, EINVAL, &waitOnTwoEvents, WithFutexWaitv},
        {"futex of a wait on two events", Arm<&Syscalls::futex>, 1, EINVAL, &waitOnTwoEvents, WithoutFutexWaitv},
        {"poll of a process wait", Arm<&Syscalls::poll>, 2, EINVAL, &waitOnProcess, WithPidfd},
    };
    for (const Case& c : cases) RunCase(c);
}

// The handle table with one free entry: an operation that needs two fails
// at its second and gives the first back.
TEST_F(Rollbacks, AFullHandleTableLeavesNothingBehind) {
    const int mappings = SharedEventMappings();  // the library's own marker (libraryTag) stays
    ASSERT_TRUE(CreatesAServedProcess());  // its server runs before any comparison
    std::vector<os::Handle> filler;
    for (;;) {
        const os::Handle event = os::CreateEventA(nullptr, 1, 0, nullptr);
        if (event == nullptr) break;
        filler.push_back(event);
    }
    ASSERT_EQ(os::GetLastError(), static_cast<os::Dword>(EMFILE));
    ASSERT_FALSE(filler.empty());
    os::CloseHandle(filler.back());
    filler.pop_back();
    const Operation* operations[] = {&createPipe, &createProcess, &createServedProcess};
    for (const Operation* operation : operations) {
        SCOPED_TRACE(operation == &createPipe ? "CreatePipe" : operation == &createProcess ? "CreateProcessA" : "served");
        const Leftovers before = Now();
        os::SetLastError(0);
        EXPECT_FALSE(operation->run());
        EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EMFILE));
        EXPECT_TRUE(Now() == before) << "before: " << Describe(before) << "\nafter:  " << Describe(Now());
    }
    // With no entry free, a named event is made and mapped, then finds no
    // entry: it removes its mapping and its name again.
    eventName = UniqueName("Full");
    os::Handle last = os::CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(CreatesANamedEvent());
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EMFILE));
    EXPECT_FALSE(EventFileExists(eventName));
    EXPECT_EQ(SharedEventMappings(), mappings);
    os::CloseHandle(last);
    for (const os::Handle event : filler) os::CloseHandle(event);
}

// The reaper starts at the first creation of a process. Its start is tested
// in a fresh process (gtest's threadsafe death-test style runs the test
// program anew), where no creation has started it yet: a failed start fails
// the creation and leaves nothing, and the next creation starts it.
int FailedReaperStart(void (*arm)(unsigned, int), int error) {
    const Leftovers before = Now();
    arm(1, error);
    os::SetLastError(0);
    const bool made = CreatesAProcess();
    const os::Dword reported = os::GetLastError();
    const bool fired = Fired();
    os::impl::RestoreSyscalls();
    const Leftovers after = Now();
    int failures = 0;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
        failures += ok ? 0 : 1;
    };
    check(fired, "the armed call was never made");
    check(!made, "the creation succeeded");
    check(reported == static_cast<os::Dword>(error), "last error " + std::to_string(reported));
    check(after == before, "before: " + Describe(before) + "\nafter:  " + Describe(after));
    check(CreatesAProcess(), "the next creation failed: " + std::to_string(os::GetLastError()));
    return failures == 0 ? 0 : 1;
}

TEST(RollbacksFresh, AFailedReaperStartLeavesNothingAndIsRetried) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without pidfds there is no reaper; the thread that fails is then the
    // new child's watcher, with the same outcome.
    const struct {
        const char* what;
        void (*arm)(unsigned, int);
        int error;
        bool (*applies)();
    } cases[] = {
        {"epoll_create1", Arm<&Syscalls::epollCreate1>, EMFILE, WithPidfd},
        {"pthread_create", Arm<&Syscalls::pthreadCreate, Fails::WithResult>, EAGAIN, Always},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.applies()) continue;
        EXPECT_EXIT(std::_Exit(FailedReaperStart(c.arm, c.error)), testing::ExitedWithCode(0), "");
    }
}

}  // namespace
