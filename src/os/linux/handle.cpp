// Linux: the handle table, one table of the layer's objects (pipe ends,
// events, threads, processes), and the two public operations on any handle:
// CloseHandle, which dispatches on the kind of object, and
// SetHandleInformation.
//
// A handle is a small positive int with a generation part, so a stale value
// is most often refused. A pipe end's reads and writes find it without the
// table's lock (BeginUse, below); everything else looks up under the lock.
#include <cassert>
#include <deque>

#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"

namespace os {

using fault::Fires;
using fault::Op;

namespace impl {

namespace {

// A handle value is (generation << 16) | (index + 1): never 0, at most
// 0x7FFFFFFF, so it travels in a Java int as a positive number. Freed indexes
// are reused oldest first and each reuse advances the generation, so a stale
// value meets EBADF unless its index went round 32768 times.
constexpr std::uint32_t indexBits = 16;
constexpr std::uint32_t maxEntries = (1u << indexBits) - 1;
constexpr std::uint32_t generationMask = 0x7FFF;

// The entries lie in pages that are made as the table grows and never move
// or go, so that a use can reach its entry without the lock.
constexpr std::uint32_t pageBits = 8;
constexpr std::uint32_t pageSize = 1u << pageBits;
constexpr std::uint32_t pageCount = (maxEntries + pageSize - 1) / pageSize;

// An entry's state word, one atomic 64-bit word:
//   bits 0..23   the uses in progress (BeginUse), at most one a thread;
//   bit 24       open: the handle names the entry's object;
//   bits 25..27  the object's kind;
//   bits 28..63  the entry's incarnation, advanced each time the entry is
//                freed; its low 15 bits are the handle's generation.
// A use is taken by one compare-and-swap that finds the entry open, of the
// kind asked for and of the handle's generation, and adds one use; so a
// value closed before it, or an entry given to another object since, never
// gives a use (the swap compares the whole incarnation, not only the 15
// bits of the handle). A close clears the open bit; the object leaves the
// entry at once when no use is in progress, else with the last use, and
// only then is the entry freed for reuse.
using State = std::uint64_t;
constexpr State useMask = (State{1} << 24) - 1;
constexpr State openBit = State{1} << 24;
constexpr unsigned kindShift = 25;
constexpr State kindMask = State{7} << kindShift;
constexpr unsigned incarnationShift = 28;

State Uses(State s) { return s & useMask; }
bool IsOpen(State s) { return (s & openBit) != 0; }
Kind KindOf(State s) { return static_cast<Kind>((s & kindMask) >> kindShift); }
std::uint32_t GenerationOf(State s) { return static_cast<std::uint32_t>(s >> incarnationShift) & generationMask; }
State OpenState(State freed, Kind kind) { return freed | openBit | (State{static_cast<unsigned>(kind)} << kindShift); }
// The state of the entry freed: closed, no use, the next incarnation.
State FreedState(State s) { return ((s >> incarnationShift) + 1) << incarnationShift; }

}  // namespace

// Lock rules: the table's `lock` guards the pages' list, `used`,
// `freeIndexes`, `openCount` and each entry's `object`, which it moves in
// and out only while no use of the entry can be in progress (closed with no
// use counted). It is held only to find, add or remove an entry: never
// across a system call that can block, never together with the process
// registry's lock, and no other lock is taken under it. An entry's object
// leaves the table by a copy or a move of its reference under the lock; the
// system calls on it and its destruction run after the lock is released.
// Asserted in debug builds (LayerLock in internal.h). `state` is read and
// changed without the lock by uses (acquire on taking, release on giving
// back) and with it by the rest.
struct HandleSlot {
    std::atomic<State> state{0};
    std::shared_ptr<void> object;
};

namespace {

struct HandleTable {
    LayerMutex lock{LayerLock::HandleTable};
    // Written once each, under the lock, with release; read by uses with
    // acquire. A null page has no entry open.
    std::array<std::atomic<HandleSlot*>, pageCount> pages{};
    std::uint32_t used = 0;  // the indexes given out so far
    std::deque<std::uint32_t> freeIndexes;
    std::size_t openCount = 0;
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

// The entry of an index, or null when its page was never made.
HandleSlot* SlotOf(const HandleTable& table, std::uint32_t index) {
    HandleSlot* page = table.pages[index >> pageBits].load(std::memory_order_acquire);
    return page == nullptr ? nullptr : &page[index & (pageSize - 1)];
}

// Call with the table's lock held. The open entry that h names, or null.
HandleSlot* FindEntryLocked(HandleTable& table, Handle h, std::uint32_t* index) {
    assert(LayerLockHeld(LayerLock::HandleTable));
    std::uint32_t generation = 0;
    if (!DecodeHandle(h, index, &generation) || *index >= table.used) return nullptr;
    HandleSlot* slot = SlotOf(table, *index);
    const State s = slot->state.load(std::memory_order_acquire);
    return IsOpen(s) && GenerationOf(s) == generation ? slot : nullptr;
}

// Call with the table's lock held, once the entry is closed with no use in
// progress and its object moved out: the entry goes back for reuse, in its
// next incarnation.
void FreeLocked(HandleTable& table, HandleSlot* slot, std::uint32_t index) {
    assert(LayerLockHeld(LayerLock::HandleTable));
    slot->state.store(FreedState(slot->state.load(std::memory_order_relaxed)), std::memory_order_release);
    // Without memory the index is lost to reuse; the handle is closed all the same.
    Allocating([&] { table.freeIndexes.push_back(index); });
}

}  // namespace

int InsertHandle(Kind kind, std::shared_ptr<void> object, Handle* h) {
    HandleTable& table = Handles();
    LayerLockGuard guard(table.lock);
    std::uint32_t index = 0;
    if (!table.freeIndexes.empty()) {
        index = table.freeIndexes.front();
        table.freeIndexes.pop_front();
    } else if (table.used < maxEntries) {
        std::atomic<HandleSlot*>& page = table.pages[table.used >> pageBits];
        if (page.load(std::memory_order_relaxed) == nullptr) {
            HandleSlot* made = new (std::nothrow) HandleSlot[pageSize];
            if (made == nullptr) return ENOMEM;
            page.store(made, std::memory_order_release);
        }
        index = table.used++;
    } else {
        return EMFILE;
    }
    HandleSlot* slot = SlotOf(table, index);
    slot->object = std::move(object);
    // Release: a use that finds the entry open sees its object.
    const State opened = OpenState(slot->state.load(std::memory_order_relaxed), kind);
    slot->state.store(opened, std::memory_order_release);
    table.openCount++;
    *h = reinterpret_cast<Handle>(static_cast<std::uintptr_t>((GenerationOf(opened) << indexBits) | (index + 1)));
    return 0;
}

namespace {

// Closes the entry and moves it to *removed, whose destruction (after the
// lock) may end the object: 0, or EBADF when h names no open entry. Under a
// use in progress the object stays in the entry, and *removed has none: the
// last use lets go of it (EndUse).
int TakeHandle(Handle h, HandleEntry* removed) {
    HandleTable& table = Handles();
    LayerLockGuard guard(table.lock);
    std::uint32_t index = 0;
    HandleSlot* slot = FindEntryLocked(table, h, &index);
    if (slot == nullptr) return EBADF;
    // Only the lock's holder opens or closes, so the entry is still open
    // here; uses may come and go until the swap, none after it.
    State before = slot->state.load(std::memory_order_relaxed);
    while (!slot->state.compare_exchange_weak(before, before & ~openBit, std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
    }
    table.openCount--;
    removed->kind = KindOf(before);
    removed->generation = GenerationOf(before);
    if (Uses(before) == 0) {
        removed->object = std::move(slot->object);
        FreeLocked(table, slot, index);
    }
    return 0;
}

}  // namespace

void DropHandle(Handle h) {
    if (h == nullptr) return;
    HandleEntry dropped;  // ends after the lock, with the caller's reference still held
    TakeHandle(h, &dropped);
}

int LookupHandle(Handle h, HandleEntry* found) {
    HandleTable& table = Handles();
    LayerLockGuard guard(table.lock);
    std::uint32_t index = 0;
    const HandleSlot* slot = FindEntryLocked(table, h, &index);
    if (slot == nullptr) return EBADF;
    const State s = slot->state.load(std::memory_order_relaxed);
    found->kind = KindOf(s);
    found->generation = GenerationOf(s);
    found->object = slot->object;
    return 0;
}

// Lock-free: the entry's page, then one swap on its state word (see State).
int BeginUse(Handle h, Kind kind, HandleUse* use) {
    assert(kind != Kind::Process && "a process handle's close does more than let go of the record");
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    if (!DecodeHandle(h, &index, &generation)) return EBADF;
    HandleSlot* slot = SlotOf(Handles(), index);
    if (slot == nullptr) return EBADF;
    State s = slot->state.load(std::memory_order_relaxed);
    do {
        if (!IsOpen(s) || KindOf(s) != kind || GenerationOf(s) != generation) return EBADF;
        assert(Uses(s) < useMask);
        // Acquire: pairs with InsertHandle's release, so the object is there.
    } while (!slot->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed));
    use->slot = slot;
    use->index = index;
    use->object = slot->object.get();
    return 0;
}

// Release: what the use did comes before the object's end; acquire for the
// last use of a closed entry, which ends it.
void EndUse(const HandleUse& use) {
    const State before = use.slot->state.fetch_sub(1, std::memory_order_acq_rel);
    if (Uses(before) != 1 || IsOpen(before)) return;
    std::shared_ptr<void> object;  // ends after the lock: it may close a descriptor
    HandleTable& table = Handles();
    LayerLockGuard guard(table.lock);
    object = std::move(use.slot->object);
    FreeLocked(table, use.slot, use.index);
}

std::size_t LiveHandleCount() {
    HandleTable& table = Handles();
    LayerLockGuard guard(table.lock);
    return table.openCount;
}

}  // namespace impl

using namespace impl;

// The entry leaves the table first; what the kind needs beyond dropping the
// table's reference runs after the table's lock. A pipe end closes its
// descriptor, an event unmaps its word and a thread's record goes, each with
// its last reference (a read or wait in progress on another thread holds
// one, or the entry holds it for the read or write in progress until that
// ends); a process handle counts down the record's open handles, and the
// last one reaps a process that has ended.
Bool CloseHandle(Handle h) {
    if (Fires(Op::CloseHandle)) return 0;
    HandleEntry removed;
    const int error = TakeHandle(h, &removed);
    if (error != 0) return FailWith(error);
    switch (removed.kind) {
        case Kind::Process:
            ReleaseProcessHandle(std::static_pointer_cast<ProcessRecord>(removed.object));
            break;
        case Kind::Pipe:
        case Kind::Event:
        case Kind::Thread:
        case Kind::Free:
            break;
    }
    return 1;  // the object ends here unless another thread still uses it
}

// Deviation from Windows: the flags are not looked at, only the handle. A
// child on Linux receives nothing but its fds 0..2 (see CreateProcessA),
// whatever they say.
Bool SetHandleInformation(Handle h, Dword /*mask*/, Dword /*flags*/) {
    HandleTable& table = Handles();
    LayerLockGuard guard(table.lock);
    std::uint32_t index = 0;
    if (FindEntryLocked(table, h, &index) == nullptr) return FailWith(EBADF);
    return 1;
}

}  // namespace os
