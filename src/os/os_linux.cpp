// Linux (x86_64, glibc 2.36 or later, kernel 5.16 or later): the operations
// of os.h with the Windows behaviour that the rest of the code was written
// against, built on the kernel's own objects.
//
//   handles    one table of the layer's objects (pipe ends, events, threads,
//              processes); a handle is a small positive int with a
//              generation part, so a stale value is most often refused.
//   pipes      pipe2 file descriptors.
//   events     manual-reset events on a futex word; a named one lives in a
//              POSIX shared-memory object "/trovik-<name>" that the console
//              helper opens from its own process.
//   waiting    futex and futex_waitv for events and threads, the pidfd for
//              processes.
//   processes  posix_spawn, a pidfd per process the layer started, and one
//              reaper thread that reaps a process once it has ended and no
//              handle to it is open (as Windows keeps a process id in use
//              while a handle is open).
//
// Error codes are errno values, kept in a thread-local last error that only
// this layer sets. Every operation that fault.cpp can break starts with
// fault::Fires, which sets the last error; the operation then returns its
// usual failure value without calling the system.
//
// Where an operation deviates from the Windows behaviour that it imitates,
// the comment at the operation says how.
#include "os/os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

extern char** environ;

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace os {

namespace {

using fault::Fires;
using fault::Op;

// --- Last error -----------------------------------------------------------

// Set by this layer only, right where a call failed: errno itself would be
// clobbered by whatever the caller does before it asks.
thread_local Dword lastError = 0;

Bool FailWith(int error) {
    lastError = static_cast<Dword>(error);
    return 0;
}

Handle FailNull(int error) {
    lastError = static_cast<Dword>(error);
    return nullptr;
}

// --- Deadlines ------------------------------------------------------------

// Every timed wait counts against CLOCK_MONOTONIC, so that a wakeup that
// turns out to be spurious goes back to sleep for the time that is left.
struct Deadline {
    bool infinite = true;
    timespec at{};
};

timespec MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec AddMilliseconds(timespec t, Dword milliseconds) {
    t.tv_sec += static_cast<time_t>(milliseconds / 1000);
    t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

Deadline DeadlineAfter(Dword milliseconds) {
    Deadline deadline;
    if (milliseconds == Infinite) return deadline;
    deadline.infinite = false;
    deadline.at = AddMilliseconds(MonotonicNow(), milliseconds);
    return deadline;
}

// The earlier of the deadline and `milliseconds` from now.
Deadline CapDeadline(const Deadline& deadline, Dword milliseconds) {
    const Deadline cap = DeadlineAfter(milliseconds);
    return deadline.infinite || Before(cap.at, deadline.at) ? cap : deadline;
}

bool Passed(const Deadline& deadline) { return !deadline.infinite && !Before(MonotonicNow(), deadline.at); }

// For poll: -1 without a limit, else the milliseconds left, rounded up so
// that the last fraction of a millisecond is slept and not spun.
int PollTimeout(const Deadline& deadline) {
    if (deadline.infinite) return -1;
    const timespec now = MonotonicNow();
    if (!Before(now, deadline.at)) return 0;
    const long long nanoseconds =
        (static_cast<long long>(deadline.at.tv_sec) - now.tv_sec) * 1000000000LL + (deadline.at.tv_nsec - now.tv_nsec);
    return static_cast<int>(std::min<long long>((nanoseconds + 999999) / 1000000, INT_MAX));
}

// --- Futex words ----------------------------------------------------------

// An event's or a thread's state is one 32-bit word that the kernel sleeps
// on: bit 0 is "signalled", bits 1..31 a generation that SetEvent and
// PulseEvent advance. A waiter that read generation g is released when it
// sees bit 0 set or a generation other than g, so a pulse releases exactly
// the waiters present at that moment and still leaves the event reset.
// Named events' words lie in shared memory mapped by several processes, so
// every futex operation here is the shared (not the private) kind.
using Word = std::atomic<std::uint32_t>;
static_assert(sizeof(Word) == sizeof(std::uint32_t) && Word::is_always_lock_free,
              "the kernel sleeps on the atomic's own 32 bits");

constexpr std::uint32_t signalledBit = 1u;
constexpr std::uint32_t generationStep = 2u;

std::uint32_t* KernelWord(Word* word) { return reinterpret_cast<std::uint32_t*>(word); }

void WakeAll(Word* word) { syscall(SYS_futex, KernelWord(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// Sleeps while *word still holds `seen`. Returns 0 when woken, timed out,
// interrupted or when the word had already changed; else the errno.
int SleepOnWord(Word* word, std::uint32_t seen, const Deadline& deadline) {
    const long done = syscall(SYS_futex, KernelWord(word), FUTEX_WAIT_BITSET, seen,
                              deadline.infinite ? nullptr : &deadline.at, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (done == 0 || errno == ETIMEDOUT || errno == EAGAIN || errno == EINTR) return 0;
    return errno;
}

// As SleepOnWord for several words at once (futex_waitv, Linux 5.16).
int SleepOnWords(futex_waitv* words, unsigned count, const Deadline& deadline) {
    const long done = syscall(SYS_futex_waitv, words, count, 0, deadline.infinite ? nullptr : &deadline.at,
                              CLOCK_MONOTONIC);
    if (done >= 0 || errno == ETIMEDOUT || errno == EAGAIN || errno == EINTR) return 0;
    return errno;
}

// Sets or pulses: a new generation, bit 0 as asked, and every sleeper woken.
void AdvanceWord(Word* word, bool signalled) {
    std::uint32_t old = word->load(std::memory_order_relaxed);
    std::uint32_t next = 0;
    do {
        next = ((old & ~signalledBit) + generationStep) | (signalled ? signalledBit : 0u);
    } while (!word->compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    WakeAll(word);
}

// --- Objects --------------------------------------------------------------

enum class Kind : unsigned char { Free, Pipe, Event, Thread, Process };

// A pipe end. The descriptor is closed when the last user lets go, so a read
// in progress on another thread never has it closed and reused under it.
struct PipeEnd {
    int fd = -1;
    ~PipeEnd() {
        // Not retried after EINTR: the descriptor may already be reused.
        if (fd >= 0) close(fd);
    }
};

// The shm names that events made by CreateEventA in this process still
// hold. A process that exits with such events open (the JVM leaves the
// events of running helpers open) removes the names at its exit, so
// nothing stays in /dev/shm; the helpers keep their mappings. Only a process
// killed outright leaves its names behind.
// Lock rules: `lock` guards `names` only; it is a leaf (no other lock is
// taken under it) and is held for no system call but shm_unlink.
struct CreatedNames {
    std::mutex lock;
    std::vector<std::string> names;  // one entry per live event, so a name may repeat
};

// Never destroyed: the exit hook and late event destructors may run after
// the static destructors.
CreatedNames& Created() {
    static CreatedNames* created = new CreatedNames;
    return *created;
}

void RemoveCreatedNamesAtExit() {
    CreatedNames& created = Created();
    std::lock_guard<std::mutex> guard(created.lock);
    for (const std::string& name : created.names) shm_unlink(name.c_str());
    created.names.clear();  // an event destroyed later finds its name gone and unlinks nothing
}

// Records a name that the event will remove; false when memory is short.
bool AddCreatedName(const std::string& name) {
    static std::once_flag hook;
    std::call_once(hook, [] { std::atexit(RemoveCreatedNamesAtExit); });
    CreatedNames& created = Created();
    std::lock_guard<std::mutex> guard(created.lock);
    try {
        created.names.push_back(name);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Removes the name, unless the exit hook has done so already.
void RemoveCreatedName(const std::string& name) {
    CreatedNames& created = Created();
    std::lock_guard<std::mutex> guard(created.lock);
    const auto found = std::find(created.names.begin(), created.names.end(), name);
    if (found == created.names.end()) return;
    created.names.erase(found);
    shm_unlink(name.c_str());
}

// A manual-reset event. `word` points to `localWord` for an unnamed event,
// or into the shared page of a named one.
struct Event {
    Word* word = nullptr;
    Word localWord{0};
    void* mapping = nullptr;
    std::string unlinkName;  // the shm object that this event removes at its end (see CreatedNames)
    ~Event() {
        if (mapping != nullptr) munmap(mapping, sizeof(Word));
        if (!unlinkName.empty()) RemoveCreatedName(unlinkName);
    }
};

// A thread started by _beginthreadex. Kept alive by the thread itself until
// its routine has returned and by each handle to it.
struct ThreadRecord {
    Word ended{0};  // bit 0 set, and sleepers woken, after the routine returned
    ThreadRoutine routine = nullptr;
    void* argument = nullptr;
};

// A process that this layer started. The fields below `pidfd` are guarded
// by the registry's lock (see ProcessRegistry).
struct ProcessRecord {
    std::uint64_t key = 0;  // the reaper's epoll key; never reused
    pid_t pid = 0;
    int pidfd = -1;         // closed with the record, never while a wait may poll it
    int openHandles = 0;
    bool ended = false;     // the status has been read: exitCode or exitError holds it
    bool reaped = false;
    Dword exitCode = StillActive;
    int exitError = 0;      // the status could not be read (someone else reaped it)
    ~ProcessRecord() {
        if (pidfd >= 0) close(pidfd);
    }
};

// --- The handle table -----------------------------------------------------

// A handle value is (generation << 16) | (index + 1): never 0, at most
// 0x7FFFFFFF, so it travels in a Java int as a positive number. Freed indexes
// are reused oldest first and each reuse advances the generation, so a stale
// value meets EBADF unless its index went round 32768 times.
constexpr std::uint32_t indexBits = 16;
constexpr std::uint32_t maxEntries = (1u << indexBits) - 1;
constexpr std::uint32_t generationMask = 0x7FFF;

struct HandleEntry {
    Kind kind = Kind::Free;
    std::uint32_t generation = 0;
    bool inherit = false;  // recorded only; see SetHandleInformation
    std::shared_ptr<void> object;
};

// Lock rules: `lock` guards `entries` and `freeIndexes`. It is held only to
// find, add or remove an entry: never across a system call that can block,
// never together with the process registry's lock, and no other lock is
// taken under it. An entry's object leaves the table by a copy or a move of
// its reference under the lock; the system calls on it and its destruction
// run after the lock is released.
struct HandleTable {
    std::mutex lock;
    std::vector<HandleEntry> entries;
    std::deque<std::uint32_t> freeIndexes;
};

// Never destroyed: threads of this layer may still use the table while the
// process runs its static destructors at exit.
HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

bool DecodeHandle(Handle h, std::uint32_t* index, std::uint32_t* generation) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(h);
    if (value == 0 || value > 0x7FFFFFFFu || (value & maxEntries) == 0) return false;
    *index = static_cast<std::uint32_t>(value & maxEntries) - 1;
    *generation = static_cast<std::uint32_t>(value >> indexBits);
    return true;
}

// Call with the table's lock held. The live entry that h names, or null.
HandleEntry* FindEntryLocked(HandleTable& table, Handle h) {
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    if (!DecodeHandle(h, &index, &generation) || index >= table.entries.size()) return nullptr;
    HandleEntry& entry = table.entries[index];
    if (entry.kind == Kind::Free || entry.generation != generation) return nullptr;
    return &entry;
}

// Adds an entry; null with the error set when the table is full or memory
// is short.
Handle InsertHandle(Kind kind, std::shared_ptr<void> object, bool inherit = false) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    std::uint32_t index = 0;
    try {
        if (!table.freeIndexes.empty()) {
            index = table.freeIndexes.front();
            table.freeIndexes.pop_front();
        } else if (table.entries.size() < maxEntries) {
            index = static_cast<std::uint32_t>(table.entries.size());
            table.entries.emplace_back();
        } else {
            return FailNull(EMFILE);
        }
    } catch (const std::bad_alloc&) {
        return FailNull(ENOMEM);
    }
    HandleEntry& entry = table.entries[index];
    entry.kind = kind;
    entry.inherit = inherit;
    entry.object = std::move(object);
    return reinterpret_cast<Handle>(static_cast<std::uintptr_t>((entry.generation << indexBits) | (index + 1)));
}

// Removes the entry and moves it to *removed, whose destruction (after the
// lock) may end the object. False with EBADF when h names no entry.
bool TakeHandle(Handle h, HandleEntry* removed) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    HandleEntry* entry = FindEntryLocked(table, h);
    if (entry == nullptr) {
        FailWith(EBADF);
        return false;
    }
    *removed = std::move(*entry);
    entry->kind = Kind::Free;
    entry->object.reset();
    entry->generation = (entry->generation + 1) & generationMask;
    const std::uint32_t index = static_cast<std::uint32_t>(entry - table.entries.data());
    try {
        table.freeIndexes.push_back(index);
    } catch (const std::bad_alloc&) {
        // The index is lost to reuse; the handle is closed all the same.
    }
    return true;
}

// A copy of the entry that h names. False with EBADF when there is none.
bool LookupHandle(Handle h, HandleEntry* found) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    const HandleEntry* entry = FindEntryLocked(table, h);
    if (entry == nullptr) {
        FailWith(EBADF);
        return false;
    }
    *found = *entry;
    return true;
}

template <typename T>
std::shared_ptr<T> LookupObject(Handle h, Kind kind) {
    HandleEntry entry;
    if (!LookupHandle(h, &entry)) return nullptr;
    if (entry.kind != kind) {
        FailWith(EBADF);
        return nullptr;
    }
    return std::static_pointer_cast<T>(std::move(entry.object));
}

// --- Threads of the layer -------------------------------------------------

// The JVM unloads libtrovik.so when the class loader that loaded it is
// collected, and that may happen while a thread that this layer started
// still runs code of the library: an exit monitor lives as long as its
// console helper, the reaper for ever. Such a thread would then execute
// unmapped memory. So before the first thread starts, the module is pinned
// (kept mapped until the process ends). The shared library's load handler
// provides the pinning (module_linux.cpp); a program that links this layer
// statically has no module to pin and leaves it undefined.
extern "C" void TrovikPinModule() __attribute__((weak));

void PinModule() {
    static std::once_flag once;
    if (TrovikPinModule != nullptr) std::call_once(once, TrovikPinModule);
}

// Starts a detached thread. The asynchronous signals are blocked in it, so a
// signal meant for the process goes to one of the caller's threads (the
// JVM's) and never interrupts ours. Returns 0 or the error number.
int StartDetachedThread(void* (*start)(void*), void* argument, std::size_t stackSize) {
    PinModule();
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) return error;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0)
        error = pthread_attr_setstacksize(&attributes,
                                          std::max(stackSize, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, synchronous);
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, start, argument);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return error;
}

// The start of a _beginthreadex thread; owns the heap copy of its reference.
void* RunThreadRoutine(void* argument) {
    std::shared_ptr<ThreadRecord> thread;
    {
        std::unique_ptr<std::shared_ptr<ThreadRecord>> own(static_cast<std::shared_ptr<ThreadRecord>*>(argument));
        thread = std::move(*own);
    }
    thread->routine(thread->argument);
    thread->ended.store(signalledBit, std::memory_order_release);
    WakeAll(&thread->ended);
    return nullptr;
}

// --- Process records and the reaper ---------------------------------------

// Lock rules: `lock` guards `records`, `reaperStarted` and the mutable
// fields of every ProcessRecord. It is held for short, non-blocking work
// only (waitid with WNOHANG, epoll_ctl, a vector update); it is never held
// together with the handle table's lock.
//
// Reaping, exactly once, under the lock: a process is reaped when it has
// ended and no handle to it is open. The reaper thread does it for ends that
// come with no handle open; CloseHandle of the last handle does it for a
// process that had already ended. Until then its zombie keeps the pid from
// being reused, as a Windows process id stays in use while a handle is open.
// Only our own pids are ever reaped (never waitpid(-1)): the JVM reaps the
// children that it started itself.
struct ProcessRegistry {
    std::mutex lock;
    std::vector<std::shared_ptr<ProcessRecord>> records;  // started by us, not yet reaped
    int epollFd = -1;                                     // the reaper's pidfds
    bool reaperStarted = false;
    std::uint64_t nextKey = 1;
};

// Never destroyed, like the handle table.
ProcessRegistry& Registry() {
    static ProcessRegistry* registry = new ProcessRegistry;
    return *registry;
}

Dword ExitCodeOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<Dword>(info.si_status) & 0xFF;
    return 128u + static_cast<Dword>(info.si_status);  // killed by signal N: 128 + N, as a shell reports it
}

// Call with the registry's lock held. Reads the status of an ended process
// without reaping it (WNOWAIT) and caches it; afterwards record.ended tells.
void RefreshStatusLocked(ProcessRecord& record) {
    if (record.ended) return;
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(record.pidfd), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
        record.exitError = errno;  // ECHILD: reaped behind our back, the status is lost
        record.ended = true;
        record.reaped = true;
        return;
    }
    if (info.si_pid == 0) return;  // still running
    record.exitCode = ExitCodeOf(info);
    record.ended = true;
}

// Call with the registry's lock held, for an ended record with no handle.
void ReapLocked(ProcessRegistry& registry, const std::shared_ptr<ProcessRecord>& record) {
    if (!record->reaped) {
        siginfo_t info{};
        waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(record->pidfd), &info, WEXITED | WNOHANG);
        record->reaped = true;
    }
    epoll_ctl(registry.epollFd, EPOLL_CTL_DEL, record->pidfd, nullptr);
    auto& records = registry.records;
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
}

// The reaper: woken through epoll when one of our processes ends. Each
// pidfd is registered one-shot, since it stays readable once the process has
// ended; a record whose key is gone was reaped by CloseHandle meanwhile.
void OnProcessEnded(std::uint64_t key) {
    ProcessRegistry& registry = Registry();
    std::shared_ptr<ProcessRecord> reaped;  // ends (closing its pidfd) after the lock is released
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const std::shared_ptr<ProcessRecord>& record : registry.records) {
        if (record->key != key) continue;
        RefreshStatusLocked(*record);
        if (!record->ended) {
            epoll_event again{};
            again.events = EPOLLIN | EPOLLONESHOT;
            again.data.u64 = key;
            epoll_ctl(registry.epollFd, EPOLL_CTL_MOD, record->pidfd, &again);
        } else if (record->openHandles == 0) {
            reaped = record;  // ReapLocked drops the registry's reference
            ReapLocked(registry, reaped);
        }
        return;
    }
}

void* RunReaper(void* argument) {
    const int epollFd = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
    for (;;) {
        std::array<epoll_event, 16> events{};
        const int count = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < count; i++) OnProcessEnded(events[i].data.u64);
    }
    return nullptr;
}

// Starts the reaper at the first process creation; a failure is retried at
// the next one. Returns 0 or the error number.
int EnsureReaper() {
    ProcessRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (registry.reaperStarted) return 0;
    if (registry.epollFd < 0) {
        registry.epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (registry.epollFd < 0) return errno;
    }
    const int error =
        StartDetachedThread(RunReaper, reinterpret_cast<void*>(static_cast<std::intptr_t>(registry.epollFd)), 0);
    if (error == 0) registry.reaperStarted = true;
    return error;
}

// Adds a new record with its open handles to the registry and the reaper.
int RegisterProcess(const std::shared_ptr<ProcessRecord>& record) {
    ProcessRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    record->key = registry.nextKey++;
    try {
        registry.records.push_back(record);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = record->key;
    if (epoll_ctl(registry.epollFd, EPOLL_CTL_ADD, record->pidfd, &event) != 0) {
        const int error = errno;
        registry.records.pop_back();
        return error;
    }
    return 0;
}

// One handle to the record is gone; the last one reaps an ended process.
void ReleaseProcessHandle(const std::shared_ptr<ProcessRecord>& record) {
    ProcessRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (--record->openHandles > 0) return;
    RefreshStatusLocked(*record);
    if (record->ended) ReapLocked(registry, record);
}

// A creation that fails after the child exists ends and reaps that child,
// so the failed CreateProcessA leaves no process behind.
Bool AbandonChild(pid_t pid, int error) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return FailWith(error);
}

// --- Process creation -----------------------------------------------------

// 0 when path names an executable regular file, else ENOENT, EACCES, ...
int CheckExecutable(const std::string& path) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EACCES;
    if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

// A relative path made absolute against the caller's directory, so that
// the child's own working directory does not change what it names.
std::string FromCallerDirectory(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::array<char, PATH_MAX> here{};
    if (getcwd(here.data(), here.size()) == nullptr) return path;
    return std::string(here.data()) + "/" + path;
}

// The program to run: the application name when given, else the first word:
// a path when it holds a '/', else searched in the caller's PATH.
// Deviation from Windows: no search of the caller's own folder, the system
// folders or the child's PATH, and no ".exe" is appended.
int FindProgram(const char* applicationName, const std::vector<std::string>& words, std::string* program) {
    std::string name = applicationName != nullptr ? applicationName : (words.empty() ? "" : words[0]);
    if (name.empty()) return ENOENT;
    if (applicationName != nullptr || name.find('/') != std::string::npos) {
        *program = FromCallerDirectory(name);
        return CheckExecutable(*program);
    }
    const char* path = std::getenv("PATH");
    const std::string searchPath = path != nullptr ? path : "/bin:/usr/bin";
    int error = ENOENT;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
        const std::string folder = end > start ? searchPath.substr(start, end - start) : ".";
        const std::string candidate = FromCallerDirectory(folder + "/" + name);
        const int found = CheckExecutable(candidate);
        if (found == 0) {
            *program = candidate;
            return 0;
        }
        if (found == EACCES) error = EACCES;  // one that exists but may not run: say so
        if (end == searchPath.size()) return error;
        start = end + 1;
    }
}

// Pointers to the entries of a Windows environment block (NUL-terminated
// entries ended by an empty one), ended by a null pointer.
std::vector<char*> EnvironmentEntries(char* block) {
    std::vector<char*> entries;
    for (char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) entries.push_back(entry);
    entries.push_back(nullptr);
    return entries;
}

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    // The pipe ends that become the child's 0..2, alive until the spawn is done.
    std::array<std::shared_ptr<PipeEnd>, 3> standardEnds;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's signals: an empty mask and every signal at its default, even
// those that the caller blocks or ignores. CREATE_NEW_CONSOLE becomes a new
// session (setsid): no terminal, so a Ctrl-C at the caller's terminal does
// not reach it.
//
// The default set is filled byte by byte, not with sigfillset: sigfillset
// leaves out glibc's two internal signals (32 and 33), and glibc's spawn then
// sets those to SIG_IGN in the child, which an exec keeps. glibc's sigset_t
// is a plain bit array, one bit per signal, and posix_spawn copies it as is.
void SetSpawnAttributes(SpawnSetup* setup, Dword creationFlags) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if ((creationFlags & CreateNewConsole) != 0) flags |= POSIX_SPAWN_SETSID;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    std::memset(&all, 0xFF, sizeof all);
    posix_spawnattr_setsigmask(&setup->attributes, &none);
    posix_spawnattr_setsigdefault(&setup->attributes, &all);
    posix_spawnattr_setflags(&setup->attributes, flags);
}

// The child's descriptors: with STARTF_USESTDHANDLES the three pipe ends
// become its 0, 1 and 2 (their fds are 3 or above, so no dup2 clobbers
// another's source), else it keeps the caller's 0..2; nothing from 3 up
// reaches it. Deviation from Windows: bInheritHandles and the handles'
// inherit flags have no effect, and a null standard handle gives /dev/null.
int SetSpawnFiles(SpawnSetup* setup, const StartupInfo* startupInfo, const char* currentDirectory) {
    if (startupInfo != nullptr && (startupInfo->dwFlags & StartfUseStdHandles) != 0) {
        const Handle standard[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
        for (int fd = 0; fd < 3; fd++) {
            if (standard[fd] == nullptr) {
                posix_spawn_file_actions_addopen(&setup->actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
                continue;
            }
            setup->standardEnds[fd] = LookupObject<PipeEnd>(standard[fd], Kind::Pipe);
            if (setup->standardEnds[fd] == nullptr) return EBADF;
            posix_spawn_file_actions_adddup2(&setup->actions, setup->standardEnds[fd]->fd, fd);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&setup->actions, 3);
    if (currentDirectory != nullptr) posix_spawn_file_actions_addchdir_np(&setup->actions, currentDirectory);
    return 0;
}

// Gives the started child its record and the two handles of *info.
Bool AdoptChild(pid_t pid, ProcessInformation* info) {
    const int pidfd = pidfd_open(pid, 0);  // works on a zombie too: nobody else reaps our child
    if (pidfd < 0) return AbandonChild(pid, errno);
    std::shared_ptr<ProcessRecord> record;
    try {
        record = std::make_shared<ProcessRecord>();
    } catch (const std::bad_alloc&) {
        close(pidfd);
        return AbandonChild(pid, ENOMEM);
    }
    record->pid = pid;
    record->pidfd = pidfd;
    record->openHandles = 2;  // hProcess and hThread, not yet visible to anyone
    const Handle process = InsertHandle(Kind::Process, record);
    const Handle thread = process != nullptr ? InsertHandle(Kind::Process, record) : nullptr;
    int error = thread != nullptr ? RegisterProcess(record) : static_cast<int>(lastError);
    if (error != 0) {
        HandleEntry dropped;
        if (process != nullptr) TakeHandle(process, &dropped);
        if (thread != nullptr) TakeHandle(thread, &dropped);
        return AbandonChild(pid, error);
    }
    info->hProcess = process;
    info->hThread = thread;
    info->dwProcessId = static_cast<Dword>(pid);
    info->dwThreadId = static_cast<Dword>(pid);
    return 1;
}

Bool StartProcess(const char* applicationName, char* commandLine, Dword creationFlags, void* environment,
                  const char* currentDirectory, const StartupInfo* startupInfo, ProcessInformation* info) {
    if (info == nullptr) return FailWith(EINVAL);
    std::vector<std::string> words = SplitCommandLine(commandLine);
    std::string program;
    int error = FindProgram(applicationName, words, &program);
    if (error != 0) return FailWith(error);
    if (words.empty()) words.push_back(applicationName);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> entries;
    if (environment != nullptr) entries = EnvironmentEntries(static_cast<char*>(environment));
    char** envp = environment != nullptr ? entries.data() : environ;

    error = EnsureReaper();
    if (error != 0) return FailWith(error);
    SpawnSetup setup;
    SetSpawnAttributes(&setup, creationFlags);
    error = SetSpawnFiles(&setup, startupInfo, currentDirectory);
    if (error != 0) return FailWith(error);
    // glibc's posix_spawn reports a failed chdir or exec as its own result,
    // so a program that cannot start fails here and not as a child's exit.
    pid_t pid = 0;
    error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp);
    if (error != 0) return FailWith(error);
    return AdoptChild(pid, info);
}

// --- Waiting --------------------------------------------------------------

constexpr Dword maxWaitObjects = 64;  // MAXIMUM_WAIT_OBJECTS
// How often a wait that mixes processes with events or threads looks at the
// processes. No hot path mixes them: the library multi-waits only on
// {event, thread} and waits on a process alone.
constexpr Dword mixedPollMs = 10;

// One object of a wait: a futex word (event, thread) or a pidfd (process),
// kept alive by `owner` for as long as the wait runs.
struct Waitable {
    std::shared_ptr<void> owner;
    Word* word = nullptr;
    int pidfd = -1;
    std::uint32_t seen = 0;  // the word as read when the wait began
};

bool LookupWaitable(Handle h, Waitable* waitable) {
    HandleEntry entry;
    if (!LookupHandle(h, &entry)) return false;
    waitable->owner = entry.object;
    switch (entry.kind) {
        case Kind::Event:
            waitable->word = std::static_pointer_cast<Event>(entry.object)->word;
            break;
        case Kind::Thread:
            waitable->word = &std::static_pointer_cast<ThreadRecord>(entry.object)->ended;
            break;
        case Kind::Process:
            waitable->pidfd = std::static_pointer_cast<ProcessRecord>(entry.object)->pidfd;
            break;
        default:
            FailWith(EBADF);  // a pipe end is not waitable
            return false;
    }
    if (waitable->word != nullptr) waitable->seen = waitable->word->load(std::memory_order_acquire);
    return true;
}

bool ProcessEnded(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return poll(&ended, 1, 0) > 0;
}

bool Signalled(const Waitable& waitable) {
    if (waitable.word == nullptr) return ProcessEnded(waitable.pidfd);
    const std::uint32_t now = waitable.word->load(std::memory_order_acquire);
    return ((waitable.seen | now) & signalledBit) != 0 || (now & ~signalledBit) != (waitable.seen & ~signalledBit);
}

// Sleeps until one of the objects may have changed or the deadline passes.
// Returns 0, or the errno of a failed sleep.
int SleepOnObjects(const Waitable* objects, Dword count, const Deadline& deadline) {
    std::array<futex_waitv, maxWaitObjects> words{};
    std::array<pollfd, maxWaitObjects> processes{};
    unsigned wordCount = 0;
    unsigned processCount = 0;
    const Waitable* lastWord = nullptr;
    for (Dword i = 0; i < count; i++) {
        if (objects[i].word != nullptr) {
            lastWord = &objects[i];
            futex_waitv& word = words[wordCount++];
            word.val = objects[i].seen;
            word.uaddr = reinterpret_cast<std::uintptr_t>(KernelWord(objects[i].word));
            word.flags = FUTEX_32;  // shared: no FUTEX_PRIVATE_FLAG
        } else {
            processes[processCount++] = pollfd{objects[i].pidfd, POLLIN, 0};
        }
    }
    if (wordCount == 0) {
        if (poll(processes.data(), processCount, PollTimeout(deadline)) < 0 && errno != EINTR) return errno;
        return 0;
    }
    const Deadline until = processCount == 0 ? deadline : CapDeadline(deadline, mixedPollMs);
    if (wordCount == 1) return SleepOnWord(lastWord->word, lastWord->seen, until);
    return SleepOnWords(words.data(), wordCount, until);
}

// The wait itself, over objects whose words were read at its start: the
// lowest index that is signalled wins, after every wakeup too.
Dword WaitOnObjects(const Waitable* objects, Dword count, Dword milliseconds) {
    const Deadline deadline = DeadlineAfter(milliseconds);
    for (;;) {
        for (Dword i = 0; i < count; i++) {
            if (Signalled(objects[i])) return WaitObject0 + i;
        }
        if (Passed(deadline) || milliseconds == 0) return WaitTimeout;
        const int error = SleepOnObjects(objects, count, deadline);
        if (error != 0) {
            FailWith(error);
            return WaitFailed;
        }
    }
}

}  // namespace

// --- Errors ---------------------------------------------------------------

Dword GetLastError() { return lastError; }

void SetLastError(Dword code) { lastError = code; }

// The text is strerror_r's (GNU), without the line break that Windows ends
// its texts with; for a code without a text it is glibc's "Unknown error N",
// which is the system's text all the same. languageId is not looked at.
Dword FormatMessageA(Dword flags, const void* /*source*/, Dword messageId, Dword /*languageId*/, char** buffer,
                     Dword /*size*/, void* /*arguments*/) {
    if (Fires(Op::FormatMessageA)) return 0;
    constexpr Dword supported = FormatMessageAllocateBuffer | FormatMessageIgnoreInserts | FormatMessageFromSystem;
    if (flags != supported || buffer == nullptr) return FailWith(EINVAL);
    char scratch[256];
    const char* text = strerror_r(static_cast<int>(messageId), scratch, sizeof scratch);
    const std::size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return FailWith(ENOMEM);
    std::memcpy(copy, text, length + 1);
    *buffer = copy;
    return static_cast<Dword>(length);
}

void* LocalFree(void* memory) {
    std::free(memory);
    return nullptr;
}

// --- Handles, pipes and files --------------------------------------------

Bool CloseHandle(Handle h) {
    if (Fires(Op::CloseHandle)) return 0;
    HandleEntry removed;
    if (!TakeHandle(h, &removed)) return 0;
    if (removed.kind == Kind::Process) ReleaseProcessHandle(std::static_pointer_cast<ProcessRecord>(removed.object));
    return 1;  // the object ends here unless another thread still uses it
}

// The size is a hint that Linux does not need: the pipe keeps the kernel's
// default size, which is never smaller than what the caller asked for in
// practice (64 KiB).
Bool CreatePipe(Handle* readEnd, Handle* writeEnd, const SecurityAttributes* attributes, Dword /*sizeHint*/) {
    if (Fires(Op::CreatePipe)) return 0;
    if (readEnd == nullptr || writeEnd == nullptr) return FailWith(EINVAL);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return FailWith(errno);
    // Both ends above 2, so that a dup2 onto 0..2 for a child never
    // clobbers the source of another one.
    for (int& fd : fds) {
        if (fd >= 3) continue;
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        close(fd);
        fd = moved;
        if (moved < 0) {
            for (const int other : fds)
                if (other >= 0) close(other);
            return FailWith(error);
        }
    }
    const bool inherit = attributes != nullptr && attributes->bInheritHandle != 0;
    std::shared_ptr<PipeEnd> reader;
    std::shared_ptr<PipeEnd> writer;
    try {
        reader = std::make_shared<PipeEnd>();
        reader->fd = fds[0];
        writer = std::make_shared<PipeEnd>();
        writer->fd = fds[1];
    } catch (const std::bad_alloc&) {
        if (reader == nullptr) close(fds[0]);
        close(fds[1]);
        return FailWith(ENOMEM);
    }
    const Handle r = InsertHandle(Kind::Pipe, std::move(reader), inherit);
    if (r == nullptr) return 0;
    const Handle w = InsertHandle(Kind::Pipe, std::move(writer), inherit);
    if (w == nullptr) {
        const Dword error = lastError;
        HandleEntry dropped;
        TakeHandle(r, &dropped);
        return FailWith(static_cast<int>(error));
    }
    *readEnd = r;
    *writeEnd = w;
    return 1;
}

// Deviation from Windows: the inherit flag is recorded only. A child on
// Linux receives nothing but its fds 0..2 (see CreateProcessA), whatever the
// flags say.
Bool SetHandleInformation(Handle h, Dword mask, Dword flags) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    HandleEntry* entry = FindEntryLocked(table, h);
    if (entry == nullptr) return FailWith(EBADF);
    if ((mask & HandleFlagInherit) != 0) entry->inherit = (flags & HandleFlagInherit) != 0;
    return 1;
}

// Waits until at least one byte, the end of the data or an error. Deviation
// from Windows: the end of the data (the writer closed) is success with 0
// bytes, never ERROR_BROKEN_PIPE.
Bool ReadFile(Handle h, void* buffer, Dword toRead, Dword* read, void* /*overlapped*/) {
    if (Fires(Op::ReadFile)) return 0;
    if (read != nullptr) *read = 0;
    const std::shared_ptr<PipeEnd> end = LookupObject<PipeEnd>(h, Kind::Pipe);
    if (end == nullptr) return 0;
    ssize_t done = 0;
    do {
        done = ::read(end->fd, buffer, toRead);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return FailWith(errno);
    if (read != nullptr) *read = static_cast<Dword>(done);
    return 1;
}

// True when a SIGPIPE would not end the process: it is ignored or handled
// (a JVM installs a handler of its own at its start). Read once, at the
// first write: a process that changes it later is not looked at again.
bool PipeSignalHarmless() {
    static const bool harmless = [] {
        struct sigaction current{};
        sigaction(SIGPIPE, nullptr, &current);
        return (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
    }();
    return harmless;
}

ssize_t WriteRetrying(int fd, const void* buffer, Dword toWrite) {
    ssize_t done = 0;
    do {
        done = ::write(fd, buffer, toWrite);
    } while (done < 0 && errno == EINTR);
    return done;
}

// A write under a blocked SIGPIPE; the signal that an EPIPE raised is taken
// off again (unless one was pending already, which is somebody else's).
ssize_t WriteShieldingPipeSignal(int fd, const void* buffer, Dword toWrite) {
    sigset_t pipeSignal;
    sigset_t previous;
    sigset_t pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t done = WriteRetrying(fd, buffer, toWrite);
    const int error = done < 0 ? errno : 0;
    if (error == EPIPE && !wasPending) {
        const timespec zero{};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return done;
}

// One write; a partial count is reported as the count. A write to a pipe
// whose reader is gone fails with EPIPE and never raises a SIGPIPE that
// would end the process. Where the signal would be harmless anyway (in a
// JVM), the write goes straight through: shielding costs three system calls
// per chunk.
Bool WriteFile(Handle h, const void* buffer, Dword toWrite, Dword* written, void* /*overlapped*/) {
    if (Fires(Op::WriteFile)) return 0;
    if (written != nullptr) *written = 0;
    const std::shared_ptr<PipeEnd> end = LookupObject<PipeEnd>(h, Kind::Pipe);
    if (end == nullptr) return 0;
    const ssize_t done = PipeSignalHarmless() ? WriteRetrying(end->fd, buffer, toWrite)
                                              : WriteShieldingPipeSignal(end->fd, buffer, toWrite);
    if (done < 0) return FailWith(errno);
    if (written != nullptr) *written = static_cast<Dword>(done);
    return 1;
}

// --- Events ---------------------------------------------------------------

namespace {

constexpr const char* shmPrefix = "/trovik-";

// Opened objects must be the calling user's own, private and big enough:
// anything else is someone else's or not one of our events.
int CheckOwnEvent(int fd) {
    struct stat info{};
    if (fstat(fd, &info) != 0) return errno;
    if (info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
        info.st_size < static_cast<off_t>(sizeof(Word)))
        return EACCES;
    return 0;
}

// Maps the event's word from an open shm descriptor (closed by the caller).
int MapWord(int fd, Event* event) {
    void* page = mmap(nullptr, sizeof(Word), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return errno;
    event->mapping = page;
    // The page holds one lock-free atomic word, zero when made by ftruncate.
    event->word = static_cast<Word*>(page);
    return 0;
}

int OpenExisting(const std::string& shmName, Event* event) {
    const int fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    int error = CheckOwnEvent(fd);
    if (error == 0) error = MapWord(fd, event);
    close(fd);
    return error;
}

// Creates the named event, or opens the existing one with the state it has
// (*existed then true). The object made here removes the name at its end.
int CreateNamed(const char* name, bool initialState, Event* event, bool* existed) {
    std::string shmName = std::string(shmPrefix) + name;
    for (int attempt = 0; attempt < 4; attempt++) {
        const int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // fchmod: a umask must not take away the owner's rights.
            int error = fchmod(fd, 0600) == 0 && ftruncate(fd, sizeof(Word)) == 0 ? 0 : errno;
            if (error == 0) error = MapWord(fd, event);
            close(fd);
            if (error != 0) {
                shm_unlink(shmName.c_str());
                return error;
            }
            event->word->store(initialState ? signalledBit : 0u, std::memory_order_release);
            if (!AddCreatedName(shmName)) {
                shm_unlink(shmName.c_str());
                return ENOMEM;
            }
            event->unlinkName.swap(shmName);
            return 0;
        }
        if (errno != EEXIST) return errno;
        const int error = OpenExisting(shmName, event);
        if (error == ENOENT) continue;  // removed between the two opens: make it anew
        if (error != 0) return error;
        if (!AddCreatedName(shmName)) return ENOMEM;
        event->unlinkName.swap(shmName);
        *existed = true;
        return 0;
    }
    return EAGAIN;
}

}  // namespace

// Deviations from Windows: only manual-reset events (an auto-reset one fails
// with EINVAL); the security attributes are not looked at; a name may not
// hold '/'. A named event's object leaves /dev/shm when the event that
// CreateEventA made in this process is destroyed (its last handle closed):
// events opened before keep working, but the name no longer finds them,
// whereas Windows keeps a name while any handle to it is open. On success
// the last error is EEXIST when the name existed, else 0, as Windows gives
// ERROR_ALREADY_EXISTS.
Handle CreateEventA(const SecurityAttributes* /*attributes*/, Bool manualReset, Bool initialState, const char* name) {
    if (Fires(Op::CreateEventA)) return nullptr;
    if (!manualReset) return FailNull(EINVAL);
    if (name != nullptr && std::strchr(name, '/') != nullptr) return FailNull(EINVAL);
    try {
        auto event = std::make_shared<Event>();
        bool existed = false;
        if (name == nullptr || *name == '\0') {
            event->word = &event->localWord;
            event->localWord.store(initialState ? signalledBit : 0u, std::memory_order_relaxed);
        } else {
            const int error = CreateNamed(name, initialState != 0, event.get(), &existed);
            if (error != 0) return FailNull(error);
        }
        const Handle h = InsertHandle(Kind::Event, std::move(event));
        if (h != nullptr) lastError = existed ? EEXIST : 0;
        return h;
    } catch (const std::bad_alloc&) {
        return FailNull(ENOMEM);
    }
}

// Opens an existing named event: ENOENT when there is none, EACCES when the
// object is not the calling user's own private event. The access mask and
// the inherit flag are not looked at. Never removes the name.
Handle OpenEventA(Dword /*access*/, Bool /*inherit*/, const char* name) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) return FailNull(EINVAL);
    try {
        auto event = std::make_shared<Event>();
        const int error = OpenExisting(std::string(shmPrefix) + name, event.get());
        if (error != 0) return FailNull(error);
        return InsertHandle(Kind::Event, std::move(event));
    } catch (const std::bad_alloc&) {
        return FailNull(ENOMEM);
    }
}

Bool SetEvent(Handle h) {
    const std::shared_ptr<Event> event = LookupObject<Event>(h, Kind::Event);
    if (event == nullptr) return 0;
    AdvanceWord(event->word, true);
    return 1;
}

Bool ResetEvent(Handle h) {
    const std::shared_ptr<Event> event = LookupObject<Event>(h, Kind::Event);
    if (event == nullptr) return 0;
    event->word->fetch_and(~signalledBit, std::memory_order_acq_rel);
    return 1;
}

// A new generation with bit 0 clear: the waiters present now see the
// generation change and go; later ones find the event reset.
Bool PulseEvent(Handle h) {
    const std::shared_ptr<Event> event = LookupObject<Event>(h, Kind::Event);
    if (event == nullptr) return 0;
    AdvanceWord(event->word, false);
    return 1;
}

// --- Waiting --------------------------------------------------------------

Dword WaitForSingleObject(Handle h, Dword milliseconds) {
    if (Fires(Op::WaitForSingleObject)) return WaitFailed;
    Waitable object;
    if (!LookupWaitable(h, &object)) return WaitFailed;
    return WaitOnObjects(&object, 1, milliseconds);
}

// Deviation from Windows: waitAll TRUE is not supported (EINVAL). A wait
// that mixes processes with events or threads looks at the processes every
// 10 ms; the other waits sleep in the kernel until a change.
Dword WaitForMultipleObjects(Dword count, const Handle* handles, Bool waitAll, Dword milliseconds) {
    if (Fires(Op::WaitForMultipleObjects)) return WaitFailed;
    if (count == 0 || count > maxWaitObjects || handles == nullptr || waitAll) {
        FailWith(EINVAL);
        return WaitFailed;
    }
    std::array<Waitable, maxWaitObjects> objects;
    for (Dword i = 0; i < count; i++) {
        if (!LookupWaitable(handles[i], &objects[i])) return WaitFailed;
    }
    return WaitOnObjects(objects.data(), count, milliseconds);
}

// The awaited object's word is read first, then toSignal is set, then the
// wait sleeps on the word as read: a pulse of the awaited event that comes
// right after the signal is never missed. Deviation from Windows: toSignal
// must be an event; alertable is not looked at.
Dword SignalObjectAndWait(Handle toSignal, Handle toWaitOn, Dword milliseconds, Bool /*alertable*/) {
    Waitable object;
    if (!LookupWaitable(toWaitOn, &object)) return WaitFailed;
    if (!SetEvent(toSignal)) return WaitFailed;
    return WaitOnObjects(&object, 1, milliseconds);
}

// --- Processes and threads ------------------------------------------------

// Deviations from Windows:
// - the command line is split into argv by the C runtime's rules
//   (SplitCommandLine); the program is applicationName when given, else the
//   first word, searched in the caller's PATH when it holds no '/';
// - a missing or non-executable program, an empty command line or a missing
//   working directory fail at once with their errno;
// - hProcess and hThread are two handles to the same process, and
//   dwThreadId is the process id;
// - CREATE_NEW_CONSOLE gives a new session; CREATE_NO_WINDOW, wShowWindow and
//   the security attributes are not looked at;
// - the child inherits no handle but its 0..2, its signal mask is empty and
//   every signal has its default disposition.
Bool CreateProcessA(const char* applicationName, char* commandLine, const SecurityAttributes* /*processAttributes*/,
                    const SecurityAttributes* /*threadAttributes*/, Bool /*inheritHandles*/, Dword creationFlags,
                    void* environment, const char* currentDirectory, StartupInfo* startupInfo,
                    ProcessInformation* processInformation) {
    if (Fires(Op::CreateProcessA)) return 0;
    try {
        return StartProcess(applicationName, commandLine, creationFlags, environment, currentDirectory, startupInfo,
                            processInformation);
    } catch (const std::bad_alloc&) {
        return FailWith(ENOMEM);
    }
}

// The system's text is UTF-8 bytes here, so this is CreateProcessA;
// CREATE_UNICODE_ENVIRONMENT is not looked at.
Bool CreateProcess(const Tchar* applicationName, Tchar* commandLine, const SecurityAttributes* processAttributes,
                   const SecurityAttributes* threadAttributes, Bool inheritHandles, Dword creationFlags,
                   void* environment, const Tchar* currentDirectory, StartupInfo* startupInfo,
                   ProcessInformation* processInformation) {
    return CreateProcessA(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                          creationFlags, environment, currentDirectory, startupInfo, processInformation);
}

// Deviation from Windows: finds only processes that this layer started and
// has not reaped (others, and the ids 0 and (Dword)-1, give ESRCH). A process
// that has ended is found as long as a handle to it is open. The access mask
// and the inherit flag are not looked at.
Handle OpenProcess(Dword /*access*/, Bool /*inherit*/, Dword processId) {
    if (Fires(Op::OpenProcess)) return nullptr;
    if (processId == 0 || processId == static_cast<Dword>(-1)) return FailNull(ESRCH);
    std::shared_ptr<ProcessRecord> record;
    {
        ProcessRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        for (const std::shared_ptr<ProcessRecord>& candidate : registry.records) {
            if (static_cast<Dword>(candidate->pid) == processId && !candidate->reaped) {
                record = candidate;
                record->openHandles++;
                break;
            }
        }
    }
    if (record == nullptr) return FailNull(ESRCH);
    const Handle h = InsertHandle(Kind::Process, record);
    if (h == nullptr) {
        const Dword error = lastError;
        ReleaseProcessHandle(record);
        return FailNull(static_cast<int>(error));
    }
    return h;
}

// STILL_ACTIVE while the process runs, else its exit code, or 128 + N after a
// death by signal N. Read without reaping, so every open handle gives it.
Bool GetExitCodeProcess(Handle process, Dword* exitCode) {
    const std::shared_ptr<ProcessRecord> record = LookupObject<ProcessRecord>(process, Kind::Process);
    if (record == nullptr) return 0;
    if (exitCode == nullptr) return FailWith(EINVAL);
    ProcessRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    RefreshStatusLocked(*record);
    if (record->ended && record->exitError != 0) return FailWith(record->exitError);
    *exitCode = record->ended ? record->exitCode : StillActive;
    return 1;
}

Dword GetProcessId(Handle process) {
    const std::shared_ptr<ProcessRecord> record = LookupObject<ProcessRecord>(process, Kind::Process);
    return record != nullptr ? static_cast<Dword>(record->pid) : 0;
}

Dword GetCurrentProcessId() { return static_cast<Dword>(getpid()); }

// A detached pthread; the result is a handle that becomes signalled once the
// routine has returned. Deviations from Windows: the flags must be 0 (no
// CREATE_SUSPENDED), the thread id is the handle's value, the routine's
// result is not kept, and the thread blocks the asynchronous signals.
std::uintptr_t _beginthreadex(void* /*security*/, unsigned stackSize, ThreadRoutine routine, void* argument,
                              unsigned flags, unsigned* threadId) {
    if (Fires(Op::BeginThread)) return 0;
    if (routine == nullptr || flags != 0) {
        FailWith(EINVAL);
        return 0;
    }
    std::shared_ptr<ThreadRecord> thread;
    std::shared_ptr<ThreadRecord>* threadsOwn = nullptr;
    try {
        thread = std::make_shared<ThreadRecord>();
        threadsOwn = new std::shared_ptr<ThreadRecord>(thread);
    } catch (const std::bad_alloc&) {
        FailWith(ENOMEM);
        return 0;
    }
    thread->routine = routine;
    thread->argument = argument;
    const Handle h = InsertHandle(Kind::Thread, thread);
    if (h == nullptr) {
        delete threadsOwn;
        return 0;
    }
    const int error = StartDetachedThread(RunThreadRoutine, threadsOwn, stackSize);
    if (error != 0) {
        delete threadsOwn;
        HandleEntry dropped;
        TakeHandle(h, &dropped);
        FailWith(error);
        return 0;
    }
    if (threadId != nullptr) *threadId = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(h));
    return reinterpret_cast<std::uintptr_t>(h);
}

// --- Locks ----------------------------------------------------------------

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::opaque), "a mutex fits the opaque storage");
static_assert(alignof(pthread_mutex_t) <= alignof(CriticalSection), "and is aligned there");

pthread_mutex_t* MutexOf(CriticalSection* section) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->opaque));
}

}  // namespace

// Recursive, as a Windows critical section is.
void InitializeCriticalSection(CriticalSection* section) {
    pthread_mutex_t* mutex = new (section->opaque) pthread_mutex_t;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(CriticalSection* section) { pthread_mutex_destroy(MutexOf(section)); }

void EnterCriticalSection(CriticalSection* section) { pthread_mutex_lock(MutexOf(section)); }

void LeaveCriticalSection(CriticalSection* section) { pthread_mutex_unlock(MutexOf(section)); }

// --- Module and code page -------------------------------------------------

// Deviation from Windows: a "module" is any address inside it; the module's
// file is found from the address when asked for.
void* ModuleOf(const void* address) { return const_cast<void*>(address); }

// The file of the object that contains `module`, canonical (symlinks
// resolved) even when it was loaded through a link; the main program's when
// `module` is null or lies in it. ERANGE with a cut name when it does not
// fit, as Windows gives ERROR_INSUFFICIENT_BUFFER.
Dword GetModuleFileNameA(void* module, char* fileName, Dword size) {
    if (fileName == nullptr || size == 0) return FailWith(EINVAL);
    const char* name = "";
    Dl_info info{};
    link_map* map = nullptr;
    if (module != nullptr) {
        if (dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
            return FailWith(EINVAL);
        name = map->l_name;
    }
    if (name == nullptr || *name == '\0') name = "/proc/self/exe";  // the main program's entry has no name
    std::array<char, PATH_MAX> resolved{};
    const char* path = realpath(name, resolved.data()) != nullptr ? resolved.data() : name;
    const std::size_t length = std::strlen(path);
    if (length >= size) {
        std::memcpy(fileName, path, size - 1);
        fileName[size - 1] = '\0';
        FailWith(ERANGE);
        return size;
    }
    std::memcpy(fileName, path, length + 1);
    return static_cast<Dword>(length);
}

// Linux has no ANSI code page: paths are bytes, with no lead bytes.
LeadByteRanges AnsiCodePageLeadBytes() { return LeadByteRanges{}; }

// The bytes of a file name are the kernel's own: nothing to convert.
std::int32_t AnsiToText(const char* text, std::int32_t length, Tchar* out) {
    if (length < 0) return -1;
    std::memcpy(out, text, static_cast<std::size_t>(length));
    return length;
}

// --- C runtime ------------------------------------------------------------

void* Malloc(std::size_t size) {
    if (Fires(Op::Malloc)) return nullptr;
    void* memory = std::malloc(size);
    if (memory == nullptr) FailWith(ENOMEM);
    return memory;
}

void Free(void* memory) { std::free(memory); }

char* StrDup(const char* text) {
    if (Fires(Op::StrDup)) return nullptr;
    if (text == nullptr) {
        FailWith(EINVAL);
        return nullptr;
    }
    char* copy = strdup(text);
    if (copy == nullptr) FailWith(ENOMEM);
    return copy;
}

// --- Linux: the Windows C runtime's splitting -----------------------------

// The rules, as a Windows program's C runtime builds argv:
// - The first word, the program name, runs up to the first blank or tab
//   outside double quotes; quotes are removed, backslashes are literal:
//     "C:\a b\p.exe" x   ->  C:\a b\p.exe | x
//   A line that starts with a blank therefore has an empty program name.
// - Further words are separated by runs of blanks and tabs. Inside a word:
//   2n backslashes + quote   -> n backslashes, and the quote toggles quoting
//       a\\"b c"             ->  a\b c
//   2n+1 backslashes + quote -> n backslashes and a literal quote
//       a\"b                 ->  a"b
//   backslashes not before a quote are literal
//       a\\b\                ->  a\\b\   (as typed)
//   inside quotes a doubled quote is a literal quote, and quoting goes on
//       "a""b"               ->  a"b
//   an empty quoted word is a word:   "" -> (empty word)
std::vector<std::string> SplitCommandLine(const char* line) {
    std::vector<std::string> words;
    if (line == nullptr || *line == '\0') return words;
    const char* p = line;
    std::string program;
    bool quoted = false;
    for (; *p != '\0' && (quoted || (*p != ' ' && *p != '\t')); p++) {
        if (*p == '"')
            quoted = !quoted;
        else
            program += *p;
    }
    words.push_back(std::move(program));
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0') return words;
        std::string word;
        quoted = false;
        while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
            std::size_t backslashes = 0;
            while (*p == '\\') {
                backslashes++;
                p++;
            }
            if (*p != '"') {
                word.append(backslashes, '\\');
                if (backslashes == 0) word += *p++;
                continue;
            }
            word.append(backslashes / 2, '\\');
            if (backslashes % 2 == 1) {
                word += '"';
            } else if (quoted && p[1] == '"') {
                word += '"';
                p++;
            } else {
                quoted = !quoted;
            }
            p++;
        }
        words.push_back(std::move(word));
    }
}

}  // namespace os
