// Linux: the private declarations that the files of this folder share, and
// nothing else. Only the files of src/os/linux/ and the Linux tests of the
// layer include this header; the rest of the code sees os.h alone.
//
// The files and what each one owns:
//   error.cpp    the thread's last error, FormatMessageA, the C runtime calls
//   futex.cpp    deadlines and the futex words of events and threads
//   handle.cpp   the handle table; CloseHandle, dispatching on the kind
//   pipe.cpp     pipe ends: CreatePipe, ReadFile, WriteFile
//   event.cpp    manual-reset events, named ones in files of the namespace
//   namespace.cpp the event namespace: a private directory, creators, leftovers
//   wait.cpp     WaitForSingleObject, WaitForMultipleObjects, SignalObjectAndWait,
//                ReadEventState, WaitForEventSince
//   thread.cpp   the layer's threads: _beginthreadex and detached starts
//   lock.cpp     critical sections, and the layer's own locks with their rules
//   process.cpp  the process registry, the reaper, process handles
//   spawn.cpp    process creation (CreateProcessA)
//   spawn_child.cpp  the child's side of a creation, from clone to execve
//   server.cpp   the spawn server as the library sees it: its start, the
//                creations that it serves, the thread that reads its news
//   serve.cpp    the spawn server's own loop, in the served program
//   packet.cpp   the packets that both send over the server's sockets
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

#include "os/os.h"

struct futex_waitv;  // <linux/futex.h>, which only futex.cpp includes

namespace os::impl {

// --- System calls (syscall.cpp) --------------------------------------------

// The system calls that the layer makes and whose failure it handles go
// through this table, so that a test can make one of them fail and the
// layer's own rollback paths run. Each entry is a typed function pointer
// with the system's signature (or, for a variadic or raw system call, a
// fixed one): `real` is the system's, `call` the one in use. `call` is
// atomic (relaxed) because a test swaps it while threads of the layer may
// call it; the calls themselves stay plain: sys.pipe2(fds, O_CLOEXEC).
// Releases (close, munmap, shm_unlink, kill and the reaping waitpid) are
// not in the table: they cannot be rolled back, so their failure has no
// path to test. A kernel fallback joins the table as the entry's `real`.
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
    // The spawn server (server.cpp, packet.cpp)
    Syscall<int(int, int, int, int*)> socketpair;
    Syscall<ssize_t(int, const msghdr*, int)> sendmsg;
};

extern Syscalls sys;

// Puts the system's own function back into every entry.
void RestoreSyscalls();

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
// go, so a read in progress on another thread never has it closed and
// reused under it.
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
// How many wait now; for tests.
std::size_t IdleThreadCount();

// A process that this layer started (process.cpp). The fields below `pidfd`
// are guarded by the registry's lock (see ProcessRegistry in process.cpp).
struct ServerConnection;  // server.cpp

// A served record (`server` set) is a child of the spawn server, not of this
// process: its start, its end and its exit code come from the server's
// messages (server.cpp), and its end lets the server reap it.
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
    // where there is no pidfd.
    Word endedWord{0};
    // Served records: bit 0 set, and the creator woken, once the server has
    // answered the creation; startError is its errno, 0 when it runs.
    Word startedWord{0};
    int startError = 0;
    // The creator reads the start's answer on a standby's channel: what the
    // server's messages would answer (its Ended: 0, its end: EPIPE) waits in
    // startIfChannelSilent (-1: nothing yet) until the channel has given no
    // answer, since they can overtake the standby's, which comes another way.
    bool startOnChannel = false;
    int startIfChannelSilent = -1;
    // Served records: our end of the served program's channel (the
    // standby's, when the request went straight to it, else one that the
    // program sent with its Started), on which it announces its exit
    // (Ended) just before it exits; -1 when there is none. Set before the
    // creator hears of the start, so before any handle is handed out, then
    // constant; closed with the record. The announcement is peeked at, not
    // read, so the channel stays readable for every wait from then on, as a
    // pidfd does. channelSilent is set once the channel has ended without an
    // announcement (the program was killed): the server's Ended then tells
    // the end, and waits go by endedWord.
    int channel = -1;
    std::atomic<bool> channelSilent{false};
    ~ProcessRecord();
};

// --- The handle table (handle.cpp) -----------------------------------------

struct HandleEntry {
    Kind kind = Kind::Free;
    std::uint32_t generation = 0;
    bool inherit = false;  // recorded only; see SetHandleInformation
    std::shared_ptr<void> object;
};

// Adds an entry for the object and gives its handle in *h: 0, EMFILE when
// the table is full or ENOMEM.
int InsertHandle(Kind kind, std::shared_ptr<void> object, bool inherit, Handle* h);
// Removes the entry and moves it to *removed, whose destruction (after the
// lock) may end the object: 0, or EBADF when h names no entry.
int TakeHandle(Handle h, HandleEntry* removed);
// Removes the entry of a handle that a failed operation made and never gave
// out; accepts null. The object ends when the caller lets go of it.
void DropHandle(Handle h);
// A copy of the entry that h names: 0, or EBADF when there is none.
int LookupHandle(Handle h, HandleEntry* found);
// The number of live entries; for the layer's tests.
std::size_t LiveHandleCount();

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
// False only when no process with the identity lives; an identity that is
// not fully known, or that /proc cannot tell about, may be alive.
bool IdentityAlive(const ProcessIdentity& creator);
// The creator recorded in an event file: 0, EACCES for a file that holds no
// complete record, or the errno of the read.
int ReadCreator(int fd, ProcessIdentity* creator);
// Removes the event files in the directory whose creator is dead.
void RemoveLeftoverEvents(int directory);
// The namespace's directory: 0 and *fd, or the errno of a failed set-up.
// Sets the namespace up at the first call in a process.
int EventDirectory(int* fd);
// The directory as it is now, without setting anything up: -1 when none.
int CurrentEventDirectory();
// The directory's path; for the layer's tests.
int EventDirectoryPath(std::string* path);
// The two steps of the namespace's set-up, for the layer's tests too. The
// base folder (runtimeDirectory when it is absolute, ours and writable by
// nobody else, else /dev/shm) opened in *base, with its name and the usual
// name of our directory in it.
int OpenEventBase(const char* runtimeDirectory, int* base, std::string* baseName, std::string* usual);
// The usual directory in base, made when missing, or, when that name is held
// by anything but a private directory of ours, a new one beside it made by
// mkdtemp (*temporary then true): its checked descriptor and its path.
int OpenEventDirectoryIn(int base, const std::string& baseName, const std::string& usual, int* fd,
                         std::string* path, bool* temporary);

// SetEvent's work: 0, or EBADF when h names no event.
int SignalEvent(Handle h);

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
// message of the server about it finds it: 0 or ENOMEM.
int RegisterServedProcess(const std::shared_ptr<ProcessRecord>& record);
// Takes a record that was never handed out back out of the registry.
void UnregisterProcess(const std::shared_ptr<ProcessRecord>& record);
// The registry's side of the server's messages (server.cpp's reader). Each
// takes the registry's lock; records that end go with `ended`, after it.
// A start with no error keeps the child's channel (-1: it made none) in the
// record; otherwise it is closed.
void ServedProcessStarted(const ServerConnection* server, std::uint64_t key, pid_t pid, int error, int channel);
// The creator's side of a start answered on a standby's channel: before the
// request goes; then with the standby's answer (its pid and errno), or with
// none (the channel's end came first), after which the server's messages
// answer it, those that came meanwhile included.
void ExpectStartOnChannel(ProcessRecord& record);
// A start answered with no error keeps the channel in the record (it
// announces the end there), unless the record has ended already; otherwise
// the channel is closed.
void StartOnChannel(ProcessRecord& record, pid_t pid, int error, int channel);
void NoStartOnChannel(ProcessRecord& record);
void ServedProcessEnded(const ServerConnection* server, std::uint64_t key, pid_t pid, Dword exitCode,
                        std::vector<std::shared_ptr<ProcessRecord>>* ended);
// The server is gone: creations under way fail with EPIPE, and its running
// processes count as ended by SIGKILL, which is how they end (each is tied
// to the server by its parent-death signal).
void ServerGone(const ServerConnection* server, std::vector<std::shared_ptr<ProcessRecord>>* ended);
// Whether the process behind the pidfd has ended (its pidfd is readable).
bool ProcessEnded(int pidfd);
// Whether a served record's channel has told its end: false while nothing
// has come, and once the channel has ended silent. Takes the registry's
// lock only when the channel is readable.
bool ChannelToldEnd(const std::shared_ptr<ProcessRecord>& record);
// The number of records in the registry (started, not yet reaped); for the
// layer's tests.
std::size_t RegisteredProcessCount();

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
    // eventNamespaceFd, or a spawn server's socket)
    int fourthDescriptor = -1;
    std::atomic<int> error{0};            // the errno of the step that failed, else 0
    std::array<char, 4096> scratch{};     // for the listing of /proc/self/fd
};

// Starts the child of the plan: 0 with *pid, or the errno of the clone or of
// the child's failed step (the child is then reaped, and nothing is left).
int SpawnChild(ChildPlan* plan, pid_t* pid);

// --- The spawn server (server.cpp, serve.cpp) ------------------------------
//
// A creation with CreateFromServer is served: its program, started once as
// "program serveArgument" with a socket to this process as its fd 3, forks a
// copy of itself for each creation and runs it without an exec (see
// ServeCreations in os.h). This process then spawns nothing: no clone of its
// address space, no stack mapped and unmapped per start, no second program
// start. Messages are SOCK_SEQPACKET packets, one each: a ServerMessage, or a
// spawn request (SpawnRequest, its text and its descriptors by SCM_RIGHTS).
//   server -> layer: Hello once at its start; StandbyReady, with the
//                    standby's end of its channel by SCM_RIGHTS (the server
//                    keeps no copy), when it has forked a standby for us to
//                    hand a request to ourselves; Ended when a child has
//                    ended
//   child  -> layer: Started, from the forked child itself when its set-up
//                    has failed (code: the errno), or from the served program
//                    once it runs as asked (AnnounceStarted: its pid), on
//                    the standby's channel when the request came straight
//                    from us (SpawnRequest::direct), else on the server's
//                    socket with the layer's end of a channel of the
//                    child's own by SCM_RIGHTS; Ended on that channel, when
//                    it announces its exit code (AnnounceExit) just before
//                    it exits. The layer keeps the channel in the record, so
//                    a wait on the process sees the end itself, without the
//                    reader or the server (whose Ended then changes
//                    nothing); a child that made no channel announces on
//                    the server's socket
//   layer  -> server: Spawn; Taken, before the request goes to an offered
//                    standby, so that the server knows the standby's key
//                    before the standby can end with the request; Release
//                    once no handle is left, after which the server reaps
//                    the child (until then its zombie keeps the pid)
//   layer  -> standby: its Spawn request (direct), on its channel
// Every message about a child names it by its record's key; StandbyReady
// and Taken name the standby by the serial that the server gives it.
enum class ServerMessageKind : std::uint32_t { Hello = 1, Spawn, Started, Ended, Release, StandbyReady, Taken };

struct ServerMessage {
    ServerMessageKind kind{};
    std::int32_t pid = 0;
    std::uint32_t code = 0;     // Started: 0 or an errno; Ended: the exit code
    std::uint32_t standby = 0;  // StandbyReady, Taken: the standby's serial, never 0
    std::uint64_t key = 0;
};

// Followed by the working directory (the caller's when the creation names
// none), the words and the environment's entries, each ended by a NUL.
struct SpawnRequest {
    ServerMessage head;
    std::uint32_t newSession = 0;
    std::uint32_t wordCount = 0;
    std::uint32_t entryCount = 0;
    // Index into the descriptors that come with the request, or -1 for
    // /dev/null (standard) or none (fourth).
    std::int32_t standard[3] = {-1, -1, -1};
    std::int32_t fourth = -1;
    // 1 when the layer sent it straight to a standby, which then answers
    // Started on its channel; the server clears it in what it serves.
    std::uint32_t direct = 0;
};

// The largest request a server takes; a larger one is spawned directly.
constexpr std::size_t maxSpawnRequest = 1u << 20;

// The most descriptors that a packet carries: a request's three standard
// ones and its fourth.
constexpr std::size_t maxPacketDescriptors = 4;

// Sends one packet (packet.cpp), blocking for room: 0 or the errno of the
// send (EMSGSIZE for one larger than the socket takes, EPIPE once its peer
// is gone). Through sys.sendmsg.
int SendPacket(int socket, const void* data, std::size_t length, const int* descriptors, std::size_t count);
// SendPacket without blocking: EAGAIN when the socket has no room now.
int SendPacketNow(int socket, const void* data, std::size_t length, const int* descriptors, std::size_t count);
// The descriptors that came with a packet received into *header (by
// SCM_RIGHTS): the first `room` of them go to kept, in order, the others are
// closed. Returns how many were kept.
int TakeDescriptors(msghdr* header, int* kept, int room);
// Receives one packet into data (at most length bytes) with the descriptors
// that came beside it, close-on-exec, taken as TakeDescriptors takes them
// (*keptCount of them in kept), and the packet's flags (MSG_TRUNC,
// MSG_CTRUNC) in *flags: the count of bytes, as recvmsg gives it (an
// interrupted receive is the caller's to retry).
ssize_t ReceivePacket(int socket, void* data, std::size_t length, int* kept, int room, int* keptCount, int* flags);

// The served creation of CreateProcessA. 0 with *served and the record
// registered, its pid known and no handle made yet; 0 without *served when
// the program has no server (it does not serve, or it could not start) or
// the request could not reach it (too large, the server gone): the caller
// spawns directly then. Else the errno of the creation itself (a missing
// working directory, say), with nothing left.
int SpawnServed(const ChildPlan& plan, std::shared_ptr<ProcessRecord>* record, bool* served);
// Tells the server that no handle to the child is left, so that it reaps it.
void SendRelease(const ServerConnection& server, std::uint64_t key);
// Our end of the channel of the standby that each running server offers
// us, with the server's pid (for tests).
struct OfferedStandby {
    pid_t server;
    int channel;
};
std::vector<OfferedStandby> OfferedStandbys();

// --- The kernel's newer interfaces (kernel.cpp) ----------------------------

// What this kernel has, probed once; each interface has its fallback:
//   pidfd       pidfd_open (5.3) and waitid(P_PIDFD) (5.4). Without: no
//               reaper thread and no pidfd; each process gets a watcher thread
//               that waits for its end by its pid (waitid P_PID with WNOWAIT,
//               so the status stays readable) and then signals the record's
//               endedWord, which waits sleep on (process.cpp, wait.cpp).
//   futexWaitv  futex_waitv (5.16). Without: a wait over several words sleeps
//               on one word of the process that every local change bumps, or
//               on its first shared word for at most a millisecond at a time
//               (futex.cpp).
//   closeRange  close_range (5.9). Without: the child closes its descriptors
//               from 3 up by the list in /proc/self/fd, or every one up to its
//               limit when /proc is missing (spawn_child.cpp).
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
