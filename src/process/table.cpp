// The process table: reservation under tableLock, lookups and releases
// without it. The rules of the guard word stand beside ProcessSlot.
#include <cassert>
#include <climits>
#include <cstring>
#include <new>

#include "process/process.h"

std::atomic<ProcessSlot*> processTable{nullptr};
std::int32_t serialCounter = 0;

namespace {

constexpr std::uint32_t releasing = 0x80000000u;
constexpr std::uint32_t keepingEvents = 0x40000000u;  // set with `releasing` by ReleaseProcessSlotKeepingEvents
constexpr std::uint32_t useMask = 0x3FFFFFFFu;

// Called with tableLock held.
ProcessSlot* CreateTable() {
    void* memory = os::Malloc(sizeof(ProcessSlot) * processTableSize);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(ProcessSlot) * processTableSize);
    ProcessSlot* slots = static_cast<ProcessSlot*>(memory);
    for (int i = 0; i < processTableSize; i++) new (&slots[i]) ProcessSlot{};
    processTable.store(slots, std::memory_order_release);
    return slots;
}

// Called with tableLock held. After 2,147,483,647 reservations the counter
// starts again at 1, passing over every serial that a slot still bears (a
// free slot too: FindProcessSlot still finds it by its old serial), so
// serials stay positive and none is ever seen on two slots.
std::int32_t NextSerial(const ProcessSlot* slots) {
    for (;;) {
        serialCounter = serialCounter == INT_MAX ? 1 : serialCounter + 1;
        bool held = false;
        for (int i = 0; i < processTableSize && !held; i++)
            held = slots[i].serial.load(std::memory_order_relaxed) == serialCounter;
        if (!held) return serialCounter;
    }
}

// Called by whoever lets go last, with the guard word as it was then.
void FinishRelease(ProcessSlot* slot, std::uint32_t guard) {
    std::atomic<os::Handle>* events[] = {&slot->eventBreak, &slot->eventWait, &slot->eventTerm};
    for (std::atomic<os::Handle>* event : events) {
        if (guard & keepingEvents) break;  // they stay with the slot for its next launch
        const os::Handle h = event->exchange(nullptr, std::memory_order_acq_rel);
        if (h != nullptr) os::CloseHandle(h);
    }
    // Last: the handles are gone before a reservation can find the slot free.
    slot->pid.store(0, std::memory_order_release);
}

}  // namespace

ProcessSlot* AllocProcessSlot() {
    // tableLock: held for the whole reservation, so creating the table,
    // finding a free slot, marking it reserved and drawing the serial are one
    // step for every other reservation. Taken after no other lock.
    const TableLockGuard lock;
    ProcessSlot* slots = processTable.load(std::memory_order_acquire);
    if (slots == nullptr) slots = CreateTable();
    ProcessSlot* found = nullptr;
    for (int i = 0; slots != nullptr && i < processTableSize && found == nullptr; i++) {
        if (slots[i].pid.load(std::memory_order_acquire) == 0) found = &slots[i];
    }
    if (found != nullptr) {
        found->pid.store(-1, std::memory_order_relaxed);
        found->helperEnded.store(false, std::memory_order_relaxed);
        found->launchCompleted.store(false, std::memory_order_relaxed);
        for (std::atomic<os::Handle>& end : found->outputEnds) end.store(nullptr, std::memory_order_relaxed);
        found->exitWatch.store(0, std::memory_order_relaxed);
        found->serial.store(NextSerial(slots), std::memory_order_release);
        found->guard.store(0, std::memory_order_release);  // after the serial: see ProcessSlot
    }
    return found;
}

ProcessSlot* FindProcessSlot(std::int32_t serial) {
    ProcessSlot* slots = processTable.load(std::memory_order_acquire);
    if (slots == nullptr) return nullptr;
    for (int i = 0; i < processTableSize; i++) {
        if (slots[i].serial.load(std::memory_order_acquire) == serial) return &slots[i];
    }
    return nullptr;
}

ProcessSlot* FindSlotByProcessId(std::int32_t processId) {
    ProcessSlot* slots = processTable.load(std::memory_order_acquire);
    if (slots == nullptr) return nullptr;
    for (int i = 0; i < processTableSize; i++) {
        if (slots[i].pid.load(std::memory_order_acquire) == processId) return &slots[i];
    }
    return nullptr;
}

void ReleaseProcessSlot(ProcessSlot* slot) {
    const std::uint32_t before = slot->guard.fetch_or(releasing, std::memory_order_acq_rel);
    if (before & releasing) return;             // released already, or being released
    if ((before & useMask) == 0) FinishRelease(slot, before | releasing);  // else the last user finishes it
}

void ReleaseProcessSlotKeepingEvents(ProcessSlot* slot) {
    std::uint32_t before = slot->guard.load(std::memory_order_acquire);
    do {
        if (before & releasing) return;  // released already, or being released: that release holds
    } while (!slot->guard.compare_exchange_weak(before, before | releasing | keepingEvents,
                                                std::memory_order_acq_rel, std::memory_order_acquire));
    if ((before & useMask) == 0) FinishRelease(slot, before | releasing | keepingEvents);
}

bool AcquireSlotUse(ProcessSlot* slot) {
    std::uint32_t guard = slot->guard.load(std::memory_order_acquire);
    do {
        if (guard & releasing) return false;
    } while (!slot->guard.compare_exchange_weak(guard, guard + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
    return true;
}

bool AcquireSlotUse(ProcessSlot* slot, std::int32_t serial) {
    if (!AcquireSlotUse(slot)) return false;
    if (slot->serial.load(std::memory_order_acquire) == serial) return true;
    ReleaseSlotUse(slot);
    return false;
}

void ReleaseSlotUse(ProcessSlot* slot) {
    const std::uint32_t before = slot->guard.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & useMask) == 1u && (before & releasing)) FinishRelease(slot, before);
}

bool SlotReleased(const ProcessSlot* slot) {
    return (slot->guard.load(std::memory_order_acquire) & releasing) != 0 ||
           slot->pid.load(std::memory_order_acquire) <= 0;
}

int SlotIndex(const ProcessSlot* slot) {
    return static_cast<int>(slot - processTable.load(std::memory_order_acquire));
}

// --- tableLock and its checked rules ------------------------------------------

os::CriticalSection tableLock;

#if !defined(NDEBUG)
namespace {
// Per thread: whether it holds tableLock, and how deep it is in lock-free
// zones. Plain thread-locals: only their own thread reads or writes them.
thread_local bool holdsTableLock = false;
thread_local int lockFreeDepth = 0;
}  // namespace
#endif

TableLockGuard::TableLockGuard() {
#if !defined(NDEBUG)
    assert(!holdsTableLock && "tableLock is never taken twice by one thread");
    assert(lockFreeDepth == 0 && "tableLock is never taken by an exit monitor, raise or waitFor");
#endif
    os::EnterCriticalSection(&tableLock);
#if !defined(NDEBUG)
    holdsTableLock = true;
#endif
}

TableLockGuard::~TableLockGuard() {
#if !defined(NDEBUG)
    holdsTableLock = false;
#endif
    os::LeaveCriticalSection(&tableLock);
}

LockFreeZone::LockFreeZone() {
#if !defined(NDEBUG)
    lockFreeDepth++;
#endif
}

LockFreeZone::~LockFreeZone() {
#if !defined(NDEBUG)
    lockFreeDepth--;
#endif
}

bool TableLockHeldHere() {
#if !defined(NDEBUG)
    return holdsTableLock;
#else
    return false;
#endif
}

void AssertTableLockHeld() { assert(TableLockHeldHere() && "called with tableLock held"); }
