// The process table: the 100 slots of the processes launched through the
// console helper, and the exit monitor that frees a slot when its process
// ends.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/os.h"

constexpr int processTableSize = 100;

// One entry of the process table.
//
// States (pid):
//   never reserved  0, serial 0, no handles           zero fill of the table
//   reserved       -1, new serial, events added       AllocProcessSlot, exec0
//   running        helper's process id (> 0)          exec0 under tableLock
//   free            0, serial of its last use         ReleaseProcessSlot
// The exit monitor frees a running slot once its helper has ended and its
// launch has completed (launchCompleted), whatever the state of the wait
// event; only a slot whose launch is still in its readiness wait stays with
// that launch, which owns the outcome.
//
// When a slot is free for the count of "Too many processes": a slot is free
// once its helper has ended, which is moments after its command; the exit
// code does not hold it (the monitor keeps the code apart, see below). A
// slot whose command has ended but whose helper has not yet gone is running
// still, so a launch that finds no free slot waits for one within a short
// bound (fullTableTries, helper_launch.cpp) before it fails: the launch fails
// only when all 100 slots hold live commands, or helpers that did not end
// within that time. The launch and the monitor each look
// at the other's flag after setting their own (both sequentially
// consistent), so at least one of them sees both set and releases.
//
// Every field is read without tableLock, so each is an atomic single word:
// writers store with release order and readers load with acquire order, so
// a reader that sees a pid or serial also sees what was written before it.
//
// Uses and release (the guard word). raise, waitFor, the exit monitor and the
// launch in its readiness wait touch the slot's pid and event handles only
// while they hold a use, taken with AcquireSlotUse and given back with
// ReleaseSlotUse. ReleaseProcessSlot marks the slot as releasing; whoever
// lets go last (the releaser itself when no use is held, else the last user)
// closes the three events (unless the release keeps them for the slot's next
// launch) and sets pid to 0. So:
//   - no event handle is closed while anybody uses it;
//   - nobody waits: not the monitor (it never waits for tableLock or for a
//     user), not raise or waitFor (they never wait for a launch);
//   - a slot that is releasing or free takes no new use, and a user checks
//     the serial after taking its use, so it never acts on a slot that has
//     meanwhile been reserved again under another serial (a slot cannot be
//     reserved while a use is held, because it is not free until then).
// AllocProcessSlot clears the guard only after it has stored the new serial,
// so a use taken after that check sees the new serial.
struct ProcessSlot {
    std::atomic<std::int32_t> pid;
    std::atomic<std::int32_t> serial;
    std::atomic<os::Handle> eventBreak;
    std::atomic<os::Handle> eventWait;
    std::atomic<os::Handle> eventTerm;
    // Bits 0..29: the number of uses held; bit 30: the release keeps the
    // events; bit 31: releasing.
    std::atomic<std::uint32_t> guard;
    // Set by the exit monitor once the helper has ended. A slot left running
    // after its helper ended (an interrupt it never acknowledged) keeps an
    // id that the system may give to another process; raise and waitFor
    // never open a process for such a slot, so they never reach a stranger.
    std::atomic<bool> helperEnded;
    // Set by exec0 once the readiness wait has ended in success; from then
    // on the slot is its exit monitor's to free. Cleared at reservation.
    std::atomic<bool> launchCompleted;
    // The reading ends of the command's stdout and stderr pipes, as handed
    // to the Java side, for a launch whose caller asked for their release at
    // the end (the long channels form); else null. Set by exec0 before
    // launchCompleted, cleared at reservation; read once, by whoever frees
    // the slot after the helper's end (ReleaseEndedOutputs).
    std::atomic<os::Handle> outputEnds[2];
    // Who keeps the exit code: exitEndSeen set by the exit monitor once it
    // has the code (before helperEnded), exitWaiterOpened by a waitFor that
    // has the helper's process open (it reads the code from there). Each
    // sets its bit and then looks at the other's (both sequentially
    // consistent): a monitor that finds no waiter keeps the code as unread
    // and a waitFor that comes after it takes that code away; a monitor that
    // finds one drops it. So a code is kept unread exactly when no waitFor
    // will read it from the process. Cleared at reservation.
    std::atomic<std::uint32_t> exitWatch;
};
constexpr std::uint32_t exitEndSeen = 1u;
constexpr std::uint32_t exitWaiterOpened = 2u;

// The helper has ended: the command's output pipes are released as far as
// their writers allow (os::ReleaseEndedPipe). Called once per launch, by the
// exit monitor or by exec0, whichever frees the slot.
void ReleaseEndedOutputs(ProcessSlot* slot);

// --- The exit codes kept for waitFor ------------------------------------------
//
// A short command's helper often ends, and its slot is freed and taken by
// the next launch, before the launch's waitFor has begun (the Java side
// calls it from an exit waiter that a thread pool starts, which can take
// any number of launches under load), so the exit monitors keep the codes
// apart from the slots, by serial, in two stores (exit_codes.cpp), read and
// written without a lock:
//   - the unread codes: the code of every helper whose end no waitFor had
//     the process open to see (exitWatch), kept until a waitFor takes it,
//     whatever the number of launches in between. The store grows by
//     chunks of 1,024 records, which stay while the library is loaded; a
//     code is lost only when no memory can be had for a new chunk.
//   - the ring of the latest 256 codes, read or not, which answers a later
//     waitFor of the same serial (the Java side asks once per launch; a
//     native caller may ask again) for as long as it holds the code.
constexpr int exitRecordCount = 256;
using ExitRecord = std::atomic<std::uint64_t>;
void RecordExitCode(std::int32_t serial, std::uint32_t exitCode);
// The ring's code for serial; false when none is (any more).
bool RecordedExitCode(std::int32_t serial, std::uint32_t* exitCode);
// Keeps serial's code until TakeUnreadExitCode takes it; returns its record,
// or null when no memory could be had for it.
ExitRecord* KeepUnreadExitCode(std::int32_t serial, std::uint32_t exitCode);
// Drops a record that KeepUnreadExitCode returned (a waitFor reads the code
// from the process instead).
void ForgetUnreadExitCode(ExitRecord* record);
// Takes serial's unread code out of the store; false when there is none.
bool TakeUnreadExitCode(std::int32_t serial, std::uint32_t* exitCode);

// Null until the first reservation; then the table, which never moves and
// is never freed while the library is loaded. Published with release order
// only after its zero fill, so a lookup never sees slots that are not zero.
extern std::atomic<ProcessSlot*> processTable;
// The last serial given; changed only by AllocProcessSlot, under tableLock.
extern std::int32_t serialCounter;

// Reserves the free slot of lowest index under a new serial. Null when all
// 100 slots are in use or the table cannot be allocated (then processTable
// stays null and a later call tries again). Takes tableLock for its run.
ProcessSlot* AllocProcessSlot();
// The slot that bears serial, free or not; null when none does. No lock.
ProcessSlot* FindProcessSlot(std::int32_t serial);
// The first slot in table order whose pid is processId; null when none
// does or the table does not exist yet. No lock. The exit monitor's lookup.
ProcessSlot* FindSlotByProcessId(std::int32_t processId);
// Frees the slot: closes and clears its events, then sets pid to 0. When a
// use is held, the last user finishes it. A slot already releasing or free
// is left as it is. No lock; may be called with tableLock held.
void ReleaseProcessSlot(ProcessSlot* slot);
// As ReleaseProcessSlot, but the slot keeps its three events for its next
// launch (which resets them; see exec0). Only for a slot whose events no
// process holds any more: its helper has ended (the exit monitor's release)
// or was never started. A release that may leave a helper running (one that
// never reported readiness) uses ReleaseProcessSlot, so that helper can
// never act on a later launch's events.
void ReleaseProcessSlotKeepingEvents(ProcessSlot* slot);

// Takes a use of the slot if it is not releasing and bears serial.
bool AcquireSlotUse(ProcessSlot* slot, std::int32_t serial);
// Takes a use of the slot, whatever its serial, if it is not releasing.
bool AcquireSlotUse(ProcessSlot* slot);
void ReleaseSlotUse(ProcessSlot* slot);
// A use of a slot for one scope, given back at its end (see ProcessSlot).
class SlotUse {
public:
    SlotUse() = default;
    ~SlotUse() { Drop(); }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;
    // Takes a use of slot if it is not releasing and bears serial.
    bool Take(ProcessSlot* candidate, std::int32_t serial) {
        Drop();
        if (candidate == nullptr || !AcquireSlotUse(candidate, serial)) return false;
        slot = candidate;
        return true;
    }
    ProcessSlot* Get() const { return slot; }
    void Drop() {
        if (slot != nullptr) ReleaseSlotUse(slot);
        slot = nullptr;
    }

private:
    ProcessSlot* slot = nullptr;
};
// True once a release has begun or finished (or the slot is not running).
bool SlotReleased(const ProcessSlot* slot);
int SlotIndex(const ProcessSlot* slot);

// --- tableLock ---------------------------------------------------------------
//
// The library's only lock. The load handler creates it before any native
// method can run and deletes it at the unload.
extern os::CriticalSection tableLock;

// tableLock guards reservation: it is held by
// AllocProcessSlot for its whole run, and by exec0 from recording the
// helper's process id until it has dealt with the outcome of its readiness
// wait. Rules, asserted in debug and sanitizer builds:
//   - it is taken only through TableLockGuard, never twice by one thread (so
//     AllocProcessSlot is never called with it held);
//   - it is never taken, nor waited for, inside a LockFreeZone: the exit
//     monitor (the launch that holds the lock may be waiting for the
//     monitor's end), raise and waitFor (they never wait for a launch);
//   - the readiness wait and the recording of the process id run with it
//     held (AssertTableLockHeld).
// It is the library's only lock, so no order between locks arises.
class TableLockGuard {
public:
    TableLockGuard();
    ~TableLockGuard();
    TableLockGuard(const TableLockGuard&) = delete;
    TableLockGuard& operator=(const TableLockGuard&) = delete;
};

// Marks the code of the calling thread, for its scope, as code that must
// never take tableLock. Zones nest.
class LockFreeZone {
public:
    LockFreeZone();
    ~LockFreeZone();
    LockFreeZone(const LockFreeZone&) = delete;
    LockFreeZone& operator=(const LockFreeZone&) = delete;
};

// Whether the calling thread holds tableLock. Tracked in debug and
// sanitizer builds only; always false in release builds.
bool TableLockHeldHere();
void AssertTableLockHeld();

// The exit monitor: the thread routine started for each helper launch. Its
// argument is the helper's process handle, which it owns from then on and
// closes at its end. Returns 0.
unsigned OS_STDCALL MonitorProcessExit(void* process);
