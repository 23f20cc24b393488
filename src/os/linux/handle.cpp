// Linux: the handle table, one table of the layer's objects (pipe ends,
// events, threads, processes), and the two public operations on any handle:
// CloseHandle, which dispatches on the kind of object, and
// SetHandleInformation.
//
// A handle is a small positive int with a generation part, so a stale value
// is most often refused.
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

// Lock rules: `lock` guards `entries` and `freeIndexes`. It is held only to
// find, add or remove an entry: never across a system call that can block,
// never together with the process registry's lock, and no other lock is
// taken under it. An entry's object leaves the table by a copy or a move of
// its reference under the lock; the system calls on it and its destruction
// run after the lock is released. Asserted in debug builds (LayerLock in
// internal.h).
struct HandleTable {
    LayerMutex lock{LayerLock::HandleTable};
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
    assert(LayerLockHeld(LayerLock::HandleTable));
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    if (!DecodeHandle(h, &index, &generation) || index >= table.entries.size()) return nullptr;
    HandleEntry& entry = table.entries[index];
    if (entry.kind == Kind::Free || entry.generation != generation) return nullptr;
    return &entry;
}

}  // namespace

int InsertHandle(Kind kind, std::shared_ptr<void> object, Handle* h) {
    HandleTable& table = Handles();
    LayerLockGuard guard(table.lock);
    std::uint32_t index = 0;
    if (!table.freeIndexes.empty()) {
        index = table.freeIndexes.front();
        table.freeIndexes.pop_front();
    } else if (table.entries.size() < maxEntries) {
        const int error = Allocating([&] { table.entries.emplace_back(); });
        if (error != 0) return error;
        index = static_cast<std::uint32_t>(table.entries.size() - 1);
    } else {
        return EMFILE;
    }
    HandleEntry& entry = table.entries[index];
    entry.kind = kind;
    entry.object = std::move(object);
    *h = reinterpret_cast<Handle>(static_cast<std::uintptr_t>((entry.generation << indexBits) | (index + 1)));
    return 0;
}

namespace {

// Removes the entry and moves it to *removed, whose destruction (after the
// lock) may end the object: 0, or EBADF when h names no entry.
int TakeHandle(Handle h, HandleEntry* removed) {
    HandleTable& table = Handles();
    LayerLockGuard guard(table.lock);
    HandleEntry* entry = FindEntryLocked(table, h);
    if (entry == nullptr) return EBADF;
    *removed = std::move(*entry);
    entry->kind = Kind::Free;
    entry->object.reset();
    entry->generation = (entry->generation + 1) & generationMask;
    const std::uint32_t index = static_cast<std::uint32_t>(entry - table.entries.data());
    // Without memory the index is lost to reuse; the handle is closed all the same.
    Allocating([&] { table.freeIndexes.push_back(index); });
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
    const HandleEntry* entry = FindEntryLocked(table, h);
    if (entry == nullptr) return EBADF;
    *found = *entry;
    return 0;
}

std::size_t LiveHandleCount() {
    HandleTable& table = Handles();
    LayerLockGuard guard(table.lock);
    return table.entries.size() - table.freeIndexes.size();
}

}  // namespace impl

using namespace impl;

// The entry leaves the table first; what the kind needs beyond dropping the
// table's reference runs after the table's lock. A pipe end closes its
// descriptor, an event unmaps its word and a thread's record goes, each with
// its last reference (a read or wait in progress on another thread holds
// one); a process handle counts down the record's open handles, and the last
// one reaps a process that has ended.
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
    if (FindEntryLocked(table, h) == nullptr) return FailWith(EBADF);
    return 1;
}

}  // namespace os
