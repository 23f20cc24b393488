// Linux: the private declarations that the files of this folder share, and
// nothing else. Only the files of src/os/linux/ and the Linux tests of the
// layer include this header; the library's other code sees os.h alone, the
// console helper os.h and helper_linux.h, and the tests' hooks are in
// test_hooks.h.
//
// The files and what each one owns:
//   error.cpp    the thread's last error, FormatMessageA, the C runtime calls
//   futex.cpp    deadlines and the futex words of events and threads
//   handle.cpp   the handle table; CloseHandle, dispatching on the kind
//   pipe.cpp     pipe ends: CreatePipe, ReadFile, WriteFile
//   event.cpp    manual-reset events, named ones in files of the namespace
//   namespace.cpp the event namespace: a private directory, creators, leftovers
//   wait.cpp     WaitForSingleObject, WaitForMultipleObjects, and the waits
//                from an earlier reading (ReadEventState, WaitForEventSince)
//   thread.cpp   the layer's threads: _beginthreadex and detached starts
//   lock.cpp     critical sections, and the layer's own locks with their rules
//   process.cpp  the process registry and the reaper
//   process_handle.cpp  OpenProcess, GetExitCodeProcess, GetProcessId
//   spawn.cpp    process creation (CreateProcessA)
//   spawn_child.cpp  the child's side of a creation, from clone to execve
//   server/      the spawn server, described in server/server.h: the
//                library's side (servers.cpp, creation.cpp), a served
//                creation's state
//                (served.cpp), the packets (packet.cpp); and, linked into
//                the console helper only, the server's loop (serve.cpp) and
//                the served child's side (served_child.cpp)
//   child_end.cpp  the console helper's watch of its command's end
//   module.cpp   the module's file name and the code page
//   cmdline.cpp  the Windows C runtime's command-line splitting
//   kernel.cpp   which of the kernel's newer interfaces this kernel has
//   syscall.cpp  the table of system calls that the files above make
//
// Errors go one way. Inside this folder every function that can fail
// returns 0 or an errno value (or its result, with the errno through an out
// parameter) and never reads or writes the thread's last error. Only the
// public operations of os.h set the last error, once, at their edge: the
// FailWith family below, or fault::Fires for an injected fault, which is
// the first thing such an operation does. A success leaves the last error
// as it was, as on Windows (CreateEventA alone sets it on success, to 0 or
// EEXIST, as Windows sets ERROR_ALREADY_EXISTS). An allocation that fails
// becomes ENOMEM where it happens, through Allocating; no std::bad_alloc
// leaves this folder.
//
// Where an operation deviates from the Windows behaviour that it imitates,
// the comment at the operation says how.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "os/helper_linux.h"
#include "os/linux/server/server.h"
#include "os/os.h"

struct futex_waitv;  // <linux/futex.h>, which only futex.cpp includes

namespace os::impl {

// --- System calls (syscall.cpp) --------------------------------------------

// The system calls that the layer makes and whose failure it handles, as a
// table of typed entries that a test can make fail (see syscall.cpp): `real`
// is the system's, `call` the one in use (relaxed: a test swaps it while the
// layer's threads may call it).
template <typename Signature>
struct Syscall;
template <typename R, typename... A>
struct Syscall<R(A...)> {
    using Function = R (*)(A...);
    constexpr Syscall(Function function) : real(function), call(function) {}
    R operator()(A... arguments) const { return call.load(std::memory_order_relaxed)(arguments...); }
    void Restore() { call.store(real, std::memory_order_relaxed); }
    const Function real;
    std::atomic<Function> call;
};

struct ChildPlan;  // spawn_child.cpp

struct Syscalls {
    // Events (event.cpp): openat(directory, name, flags, mode)
    Syscall<int(int, const char*, int, mode_t)> openat;
    Syscall<int(int, const char*, int, const char*, int)> linkat;
    Syscall<int(int, struct stat*)> fstat;
    Syscall<int(int, mode_t)> fchmod;
    Syscall<int(int, off_t)> ftruncate;
    Syscall<void*(void*, std::size_t, int, int, int, off_t)> mmap;
    // Pipes (pipe.cpp)
    Syscall<int(int*, int)> pipe2;
    Syscall<int(int, int, int)> fcntl;  // fcntl(fd, command, int argument)
    // Futex words (futex.cpp): futex(word, op, value, timeout, bitset)
    Syscall<long(std::uint32_t*, int, std::uint32_t, const timespec*, std::uint32_t)> futex;
    Syscall<long(futex_waitv*, unsigned, unsigned, const timespec*, clockid_t)> futexWaitv;
    // Waiting on processes (wait.cpp, process.cpp)
    Syscall<int(pollfd*, nfds_t, int)> poll;
    // Processes and the reaper (spawn.cpp, process.cpp); spawnChild gives 0 or
    // an errno value as its result (SpawnChild, spawn_child.cpp)
    Syscall<int(ChildPlan*, pid_t*)> spawnChild;
    Syscall<int(pid_t, unsigned)> pidfdOpen;
    Syscall<int(idtype_t, id_t, siginfo_t*, int)> waitid;
    Syscall<int(int)> epollCreate1;
    Syscall<int(int, int, int, epoll_event*)> epollCtl;
    Syscall<int(int, epoll_event*, int, int)> epollWait;
    // Threads (thread.cpp)
    Syscall<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)> pthreadCreate;
    // The spawn server (server/servers.cpp, server/packet.cpp)
    Syscall<int(int, int, int, int*)> socketpair;
    Syscall<ssize_t(int, const msghdr*, int)> sendmsg;
};

extern Syscalls sys;


// --- The layer's own locks (lock.cpp) -------------------------------------

// The layer has seven locks of its own; each guards one record, and the
// record's comment says what it guards. Their rules, stated once here and
// asserted in debug and sanitizer builds (where NDEBUG is not defined) by
// LayerLockGuard and LayerLockHeld:
//   - no lock is taken twice by one thread (std::mutex is not recursive);
//   - the handle table's lock is never held together with the process
//     registry's lock, and no other lock is taken under it;
//   - the created-names lock and the idle threads' lock are leaves: no
//     other lock is taken under them;
//   - a pipe end's read lock and the event namespace's lock are taken with
//     no other lock of the layer held, and none is taken under them (the
//     read lock is held across its read(), the one blocking call that a
//     lock of the layer is held for);
//   - the spawn server's lock is taken with no other lock held, none is
//     taken under it, and it is held across the server's start (a spawn and
//     the wait for the server's first message), so that concurrent
//     creations start one server at a time;
//   - no other blocking system call (a futex wait, a poll or epoll wait
//     with a timeout, a spawn) is made while any of them is held;
//   - an object of the handle table (pipe end, event, process record) ends
//     after the table's lock is released, and a process record after the
//     registry's lock too (their destructors close and unmap).
// The critical sections of os.h are the caller's locks, not the layer's.
enum class LayerLock : unsigned {
    HandleTable = 1u,
    ProcessRegistry = 2u,
    CreatedNames = 4u,
    PipeRead = 8u,
    EventNamespace = 16u,
    SpawnServer = 32u,
    IdleThreads = 64u,
};

struct LayerMutex {
    std::mutex mutex;
    const LayerLock which;
    explicit LayerMutex(LayerLock lock) : which(lock) {}
};

// Takes the mutex for its scope, asserting the rules above first.
struct LayerLockGuard {
    explicit LayerLockGuard(LayerMutex& mutex);
    ~LayerLockGuard();
    LayerLockGuard(const LayerLockGuard&) = delete;
    LayerLockGuard& operator=(const LayerLockGuard&) = delete;
    LayerMutex& held;
};

// Whether the calling thread holds the lock, or any of the layer's locks.
// Only meaningful where NDEBUG is not defined; use them in asserts only.
bool LayerLockHeld(LayerLock lock);
bool AnyLayerLockHeld();

// --- Errors (error.cpp) ----------------------------------------------------

// For the public operations' edge only: set the last error to `error` and
// give the operation's failure value.
Bool FailWith(int error);
Handle FailNull(int error);
Dword FailWait(int error);

// Runs work (returning 0 or an errno value, or nothing) and gives its result,
// or ENOMEM when an allocation in it failed. The one place where a
// std::bad_alloc becomes an error code.
template <typename Work>
int Allocating(Work&& work) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            return 0;
        } else {
            return work();
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// std::make_shared through Allocating: 0 or ENOMEM.
template <typename T>
int MakeShared(std::shared_ptr<T>* made) noexcept {
    return Allocating([&] { *made = std::make_shared<T>(); });
}

// --- Deadlines (futex.cpp) -------------------------------------------------

// Every timed wait counts against CLOCK_MONOTONIC, so that a wakeup that
// turns out to be spurious goes back to sleep for the time that is left.
struct Deadline {
    bool infinite = true;
    timespec at{};
};

Deadline DeadlineAfter(Dword milliseconds);
// The earlier of the deadline and `milliseconds` from now.
Deadline CapDeadline(const Deadline& deadline, Dword milliseconds);
bool Passed(const Deadline& deadline);
// For poll: -1 without a limit, else the milliseconds left, rounded up.
int PollTimeout(const Deadline& deadline);

// --- Futex words (futex.cpp) -----------------------------------------------

// An event's or a thread's state: one 32-bit word that the kernel sleeps
// on, bit 0 "signalled" and a generation above it (see futex.cpp).
using Word = std::atomic<std::uint32_t>;
static_assert(sizeof(Word) == sizeof(std::uint32_t) && Word::is_always_lock_free,
              "the kernel sleeps on the atomic's own 32 bits");

constexpr std::uint32_t signalledBit = 1u;
constexpr std::uint32_t generationStep = 2u;

void WakeAll(Word* word);
// Sleeps while *word still holds `seen`. Returns 0 when woken, timed out,
// interrupted or when the word had already changed; else the errno.
int SleepOnWord(Word* word, std::uint32_t seen, const Deadline& deadline);
// One word of a multi-word sleep: its address, the value it was seen at,
// and whether it lies in shared memory, where another process may change it.
struct WordWait {
    Word* word;
    std::uint32_t seen;
    bool shared;
};
// As SleepOnWord for several words at once.
int SleepOnWords(const WordWait* words, unsigned count, const Deadline& deadline);
// Sets or pulses: a new generation, bit 0 as asked, and every sleeper woken.
void AdvanceWord(Word* word, bool signalled);

// --- The layer's objects ---------------------------------------------------

enum class Kind : unsigned char { Free, Pipe, Event, Thread, Process };

// The read-ahead of a pipe's reading end (pipe.cpp): what one read of up to
// readAheadSize bytes brought and the caller did not ask for yet.
constexpr std::size_t readAheadSize = 64 * 1024;
struct ReadAhead {
    std::size_t begin = 0;  // bytes[begin, end) are buffered
    std::size_t end = 0;
    char bytes[readAheadSize];
};

// A pipe end (pipe.cpp). The descriptor is closed when the last user lets
// go (a reference, or a use of its handle), so a read in progress on another
// thread never has it closed and reused under it.
// Lock rules: `readLock` guards `readAhead` and is held by ReadFile across
// its read() (so bytes go out in the order they came); it is a leaf, and no
// other lock of the layer is held with it (asserted: LayerLock above).
struct PipeEnd {
    int fd = -1;
    LayerMutex readLock{LayerLock::PipeRead};
    std::unique_ptr<ReadAhead> readAhead;  // made at the end's first read
    // Guarded by readLock: what ReleaseEndedPipe took from the pipe at its
    // writers' end, served before anything else; fd is -1 once that met the
    // end of the data.
    std::string kept;
    std::size_t keptBegin = 0;
    ~PipeEnd();
};

// A manual-reset event (event.cpp). `word` points to `localWord` for an
// unnamed event, or into the shared page of a named one.
struct Event {
    Word* word = nullptr;
    Word localWord{0};
    void* mapping = nullptr;
    std::string unlinkName;  // the shm object that this event removes at its end
    ~Event();
};

// A thread started by _beginthreadex (thread.cpp). Kept alive by the thread
// itself until its routine has returned and by each handle to it.
struct ThreadRecord {
    Word ended{0};  // bit 0 set, and sleepers woken, after the routine returned
    ThreadRoutine routine = nullptr;
    void* argument = nullptr;
};

// Threads of _beginthreadex whose routine has returned wait idle this long
// for the next start, at most this many at once (thread.cpp).
constexpr Dword idleThreadMs = 1000;
constexpr std::size_t maxIdleThreads = 16;

// A process that this layer started (process.cpp). The fields below `pidfd`
// are guarded by the registry's lock (see ProcessRegistry in process.cpp).
// A served record (`server` set) is a child of the spawn server, not of
// this process: its start, its end and its exit code come on its creation
// channel or from the server (server/server.h), and its end lets the
// server reap it.
struct ProcessRecord {
    std::uint64_t key = 0;  // the reaper's epoll key, the server's name for it; never reused
    pid_t pid = 0;
    std::shared_ptr<ServerConnection> server;  // set before registration, then constant
    int pidfd = -1;         // closed with the record, never while a wait may poll it
    int openHandles = 0;
    bool ended = false;     // the status has been read: exitCode or exitError holds it
    bool reaped = false;
    Dword exitCode = StillActive;
    int exitError = 0;      // the status could not be read (someone else reaped it)
    // Bit 0 set, and sleepers woken, once `ended` is; what a wait sleeps on
    // where there is no pidfd and no channel to poll.
    Word endedWord{0};
    ServedPart served;      // a served record's creation (server/server.h)
    ~ProcessRecord();
};

// Call with the registry's lock held: the record's status is known.
inline void MarkEndedLocked(ProcessRecord& record) {
    record.ended = true;
    record.endedWord.store(signalledBit, std::memory_order_release);
    WakeAll(&record.endedWord);
}

// --- The handle table (handle.cpp) -----------------------------------------

struct HandleEntry {
    Kind kind = Kind::Free;
    std::uint32_t generation = 0;
    std::shared_ptr<void> object;
};

// Adds an entry for the object and gives its handle in *h: 0, EMFILE when
// the table is full or ENOMEM.
int InsertHandle(Kind kind, std::shared_ptr<void> object, Handle* h);
// Removes the entry of a handle that a failed operation made and never gave
// out; accepts null. The object ends when the caller lets go of it.
void DropHandle(Handle h);
// A copy of the entry that h names: 0, or EBADF when there is none.
int LookupHandle(Handle h, HandleEntry* found);

// A use of the object that h names, taken without the table's lock, for
// the calls that run often on one handle (a pipe end's reads and writes).
// While it lasts the object stays in its entry, even when another thread
// closes the handle: the close is done at once for everyone else (the
// handle names nothing from then on) and the last use lets go of the
// object. Ending a use may so take the table's lock and end the object:
// end it with no lock of the layer held. Not for process handles, whose
// close does more than let go (see CloseHandle).
struct HandleSlot;  // handle.cpp
struct HandleUse {
    HandleSlot* slot = nullptr;
    std::uint32_t index = 0;
    void* object = nullptr;
};
// 0 and the use, or EBADF when h names no open object of the kind.
int BeginUse(Handle h, Kind kind, HandleUse* use);
void EndUse(const HandleUse& use);

// BeginUse and EndUse for a scope: `error` is 0 when `object` is there.
template <typename T>
struct ObjectUse {
    ObjectUse(Handle h, Kind kind) : error(BeginUse(h, kind, &use)) {}
    ~ObjectUse() {
        if (error == 0) EndUse(use);
    }
    ObjectUse(const ObjectUse&) = delete;
    ObjectUse& operator=(const ObjectUse&) = delete;
    T* object() const { return static_cast<T*>(use.object); }
    HandleUse use;  // before `error`, which its initializer fills
    const int error;
};

// The object of the kind given that h names: 0, or EBADF when h names none
// or an object of another kind.
template <typename T>
int LookupObject(Handle h, Kind kind, std::shared_ptr<T>* object) {
    HandleEntry entry;
    const int error = LookupHandle(h, &entry);
    if (error != 0) return error;
    if (entry.kind != kind) return EBADF;
    *object = std::static_pointer_cast<T>(std::move(entry.object));
    return 0;
}

// --- Events (event.cpp) and their namespace (namespace.cpp) ---------------

// A named event's file: the futex word that every process maps, then the
// record of the process that made it, complete before the file gets its
// name (see CreateFresh in event.cpp).
struct EventFile {
    Word word;
    std::uint32_t magic;  // eventFileMagic
    std::uint64_t creatorStart;
    std::int32_t creatorPid;
};
constexpr std::uint32_t eventFileMagic = 0x4B565254u;  // "TRVK"

// A process as /proc shows it: its pid there and its start time (clock
// ticks after boot). Two processes that live at the same time never share
// both; a pid reused later comes with another start time.
struct ProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t start = 0;  // 0: not known
    bool operator==(const ProcessIdentity& o) const { return pid == o.pid && start == o.start; }
};

// This process's identity.
ProcessIdentity OwnIdentity();
// The creator recorded in an event file: 0, EACCES for a file that holds no
// complete record, or the errno of the read.
int ReadCreator(int fd, ProcessIdentity* creator);

// The namespace's directory: 0 and *fd, or the errno of a failed set-up.
// Sets the namespace up at the first call in a process.
int EventDirectory(int* fd);
// The directory as it is now, without setting anything up: -1 when none.
int CurrentEventDirectory();

// --- Threads (thread.cpp) --------------------------------------------------

// Starts a detached thread with the asynchronous signals blocked, after
// pinning the module. Returns 0 or the error number.
int StartDetachedThread(void* (*start)(void*), void* argument, std::size_t stackSize);

// --- Processes (process.cpp) -----------------------------------------------

// Starts the reaper at the first process creation; a failure is retried at
// the next one. Returns 0 or the error number.
int EnsureReaper();
// Adds a new record with its open handles to the registry and the reaper.
int RegisterProcess(const std::shared_ptr<ProcessRecord>& record);
// One handle to the record is gone; the last one reaps an ended process.
void ReleaseProcessHandle(const std::shared_ptr<ProcessRecord>& record);
// Adds a served record, before its creation is asked for, so that every
// word of the server about it finds it: 0 or ENOMEM.
int RegisterServedProcess(const std::shared_ptr<ProcessRecord>& record);
// Takes a record that was never handed out back out of the registry.
void UnregisterProcess(const std::shared_ptr<ProcessRecord>& record);
// The news of a served creation, under the registry's lock: from its
// server's reader, for the record of the key (a record that it ends with no
// handle left is reaped), from its creator, or for every record of a server
// that has gone.
void TellServed(const ServerConnection* server, std::uint64_t key, const ServedNews& news);
void TellRecord(const std::shared_ptr<ProcessRecord>& record, const ServedNews& news);
void ServerGone(const ServerConnection* server);
// The record of a process of ours that has not been reaped, with one more
// handle counted open; null when there is none.
std::shared_ptr<ProcessRecord> OpenRecord(Dword processId);
// The record's exit code (StillActive while it runs), read without reaping:
// 0, or the errno of a status that could not be read.
int ReadExitCode(ProcessRecord& record, Dword* exitCode);
// Whether the process behind the pidfd has ended (its pidfd is readable).
bool ProcessEnded(int pidfd);
// Whether a served record's creation channel has told its end: false while
// nothing has come, and once the channel has ended silent. Takes the
// registry's lock only when the channel is readable.
bool ChannelToldEnd(const std::shared_ptr<ProcessRecord>& record);

// --- The child's start (spawn_child.cpp) ----------------------------------

// What a new child does between its clone and its exec, prepared by the
// parent; the child reads it in the parent's memory and writes `error` only.
struct ChildPlan {
    static constexpr int keepStandard = -1;  // the child keeps the caller's descriptor
    static constexpr int nullStandard = -2;  // the child gets /dev/null
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* directory = nullptr;  // null: the caller's
    int standard[3] = {keepStandard, keepStandard, keepStandard};  // each a descriptor of 3 or above, or one of the two
    bool newSession = false;
    bool closeRange = false;              // Kernel().closeRange
    // 10 or above: becomes the child's fd 3 (the event namespace's directory,
    // eventNamespaceFd of helper_linux.h, or a spawn server's socket)
    int fourthDescriptor = -1;
    std::atomic<int> error{0};            // the errno of the step that failed, else 0
    std::array<char, 4096> scratch{};     // for the listing of /proc/self/fd
};

// Starts the child of the plan: 0 with *pid, or the errno of the clone or of
// the child's failed step (the child is then reaped, and nothing is left).
int SpawnChild(ChildPlan* plan, pid_t* pid);

// --- The kernel's newer interfaces (kernel.cpp) ----------------------------

// What this kernel has, probed once; each interface's fallback is described
// in kernel.cpp.
struct KernelInterfaces {
    bool pidfd = false;
    bool futexWaitv = false;
    bool closeRange = false;
};
const KernelInterfaces& Kernel();

// --- Command-line splitting (cmdline.cpp) ----------------------------------

// Splits a command line into words the way a Windows program's C runtime
// builds its argv (see cmdline.cpp for the rules and examples).
// CreateProcessA uses it to give the started program its argv; a null or
// empty line gives no words. Allocates: run it under Allocating.
std::vector<std::string> SplitCommandLine(const char* line);

}  // namespace os::impl
