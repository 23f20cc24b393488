// Linux: the private declarations that the files of this folder share, and
// nothing else. Only the files of src/os/linux/ and the Linux tests of the
// layer include this header; the rest of the code sees os.h alone.
//
// The files and what each one owns:
//   error.cpp    the thread's last error, FormatMessageA, the C runtime calls
//   futex.cpp    deadlines and the futex words of events and threads
//   handle.cpp   the handle table; CloseHandle, dispatching on the kind
//   pipe.cpp     pipe ends: CreatePipe, ReadFile, WriteFile
//   event.cpp    manual-reset events, named ones in shared memory
//   wait.cpp     WaitForSingleObject, WaitForMultipleObjects, SignalObjectAndWait
//   thread.cpp   the layer's threads: _beginthreadex and detached starts
//   lock.cpp     critical sections
//   process.cpp  the process registry, the reaper, process handles
//   spawn.cpp    process creation (CreateProcessA)
//   module.cpp   the module's file name and the code page
//   cmdline.cpp  the Windows C runtime's command-line splitting
//
// Error codes are errno values, kept in a thread-local last error that only
// this layer sets. Every operation that fault.cpp can break starts with
// fault::Fires, which sets the last error; the operation then returns its
// usual failure value without calling the system.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/os.h"

namespace os::impl {

// --- Errors (error.cpp) ----------------------------------------------------

// Set by this layer only, right where a call failed: errno itself would be
// clobbered by whatever the caller does before it asks.
extern thread_local Dword lastError;

// Set the last error and return the failure value.
Bool FailWith(int error);
Handle FailNull(int error);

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
// One word of a multi-word sleep: its address and the value it was seen at.
struct WordWait {
    Word* word;
    std::uint32_t seen;
};
// As SleepOnWord for several words at once.
int SleepOnWords(const WordWait* words, unsigned count, const Deadline& deadline);
// Sets or pulses: a new generation, bit 0 as asked, and every sleeper woken.
void AdvanceWord(Word* word, bool signalled);

// --- The layer's objects ---------------------------------------------------

enum class Kind : unsigned char { Free, Pipe, Event, Thread, Process };

// A pipe end (pipe.cpp). The descriptor is closed when the last user lets
// go, so a read in progress on another thread never has it closed and
// reused under it.
struct PipeEnd {
    int fd = -1;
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

// A process that this layer started (process.cpp). The fields below `pidfd`
// are guarded by the registry's lock (see ProcessRegistry in process.cpp).
struct ProcessRecord {
    std::uint64_t key = 0;  // the reaper's epoll key; never reused
    pid_t pid = 0;
    int pidfd = -1;         // closed with the record, never while a wait may poll it
    int openHandles = 0;
    bool ended = false;     // the status has been read: exitCode or exitError holds it
    bool reaped = false;
    Dword exitCode = StillActive;
    int exitError = 0;      // the status could not be read (someone else reaped it)
    ~ProcessRecord();
};

// --- The handle table (handle.cpp) -----------------------------------------

struct HandleEntry {
    Kind kind = Kind::Free;
    std::uint32_t generation = 0;
    bool inherit = false;  // recorded only; see SetHandleInformation
    std::shared_ptr<void> object;
};

// Adds an entry; null with the error set when the table is full or memory
// is short.
Handle InsertHandle(Kind kind, std::shared_ptr<void> object, bool inherit = false);
// Removes the entry and moves it to *removed, whose destruction (after the
// lock) may end the object. False with EBADF when h names no entry.
bool TakeHandle(Handle h, HandleEntry* removed);
// A copy of the entry that h names. False with EBADF when there is none.
bool LookupHandle(Handle h, HandleEntry* found);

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
// Whether the process behind the pidfd has ended (its pidfd is readable).
bool ProcessEnded(int pidfd);

// --- Command-line splitting (cmdline.cpp) ----------------------------------

// Splits a command line into words the way a Windows program's C runtime
// builds its argv (see cmdline.cpp for the rules and examples).
// CreateProcessA uses it to give the started program its argv; a null or
// empty line gives no words.
std::vector<std::string> SplitCommandLine(const char* line);

}  // namespace os::impl
