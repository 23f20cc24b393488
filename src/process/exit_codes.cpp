// The exit codes that exit monitors keep for waitFor, apart from the slots:
// the unread codes and the ring of the latest ones (see process.h).
//
// Both are written by exit monitors and read by waitFor without any lock.
// Each record holds the serial in its high 32 bits and the code in its low
// 32, in one atomic word, so a reader never pairs a serial with another
// process's code; 0 is no record (serials are positive).
#include <cstring>
#include <new>

#include "os/os.h"
#include "process/process.h"

namespace {

std::uint64_t Pack(std::int32_t serial, std::uint32_t exitCode) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(serial)) << 32 | exitCode;
}

bool HoldsSerial(std::uint64_t record, std::int32_t serial) {
    return record != 0 && static_cast<std::int32_t>(record >> 32) == serial;
}

// The ring: record i holds the latest code of a serial s with s % 256 == i.
std::atomic<std::uint64_t> exitRing[exitRecordCount];

// The unread codes: a chain of chunks, the first static, the others added
// by the first keeper that finds every record taken (a compare-and-swap on
// the last chunk's `next`, so two keepers never add two), never freed while
// the library is loaded. A record is taken by a compare-and-swap from 0 and
// given back by storing 0, so a record is never written by two at once.
constexpr int recordsPerChunk = 1024;
struct UnreadChunk {
    ExitRecord records[recordsPerChunk];
    std::atomic<UnreadChunk*> next;
};
UnreadChunk firstChunk;

// The chunk after `chunk`, added when there is none; null when no memory
// can be had for it.
UnreadChunk* NextChunk(UnreadChunk* chunk) {
    UnreadChunk* next = chunk->next.load(std::memory_order_acquire);
    if (next != nullptr) return next;
    void* memory = os::Malloc(sizeof(UnreadChunk));
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(UnreadChunk));
    UnreadChunk* added = new (memory) UnreadChunk{};
    if (chunk->next.compare_exchange_strong(next, added, std::memory_order_acq_rel, std::memory_order_acquire))
        return added;
    os::Free(memory);  // another keeper added one first: that one is the next
    return next;
}

}  // namespace

void RecordExitCode(std::int32_t serial, std::uint32_t exitCode) {
    exitRing[static_cast<std::uint32_t>(serial) % exitRecordCount].store(Pack(serial, exitCode),
                                                                          std::memory_order_release);
}

bool RecordedExitCode(std::int32_t serial, std::uint32_t* exitCode) {
    if (serial <= 0) return false;
    const std::uint64_t record =
        exitRing[static_cast<std::uint32_t>(serial) % exitRecordCount].load(std::memory_order_acquire);
    if (!HoldsSerial(record, serial)) return false;
    *exitCode = static_cast<std::uint32_t>(record);
    return true;
}

ExitRecord* KeepUnreadExitCode(std::int32_t serial, std::uint32_t exitCode) {
    const std::uint64_t record = Pack(serial, exitCode);
    for (UnreadChunk* chunk = &firstChunk; chunk != nullptr; chunk = NextChunk(chunk)) {
        for (ExitRecord& place : chunk->records) {
            std::uint64_t empty = 0;
            if (place.load(std::memory_order_relaxed) == 0 &&
                place.compare_exchange_strong(empty, record, std::memory_order_release, std::memory_order_relaxed))
                return &place;
        }
    }
    return nullptr;
}

void ForgetUnreadExitCode(ExitRecord* record) { record->store(0, std::memory_order_release); }

bool TakeUnreadExitCode(std::int32_t serial, std::uint32_t* exitCode) {
    if (serial <= 0) return false;
    for (UnreadChunk* chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (ExitRecord& place : chunk->records) {
            std::uint64_t record = place.load(std::memory_order_acquire);
            if (HoldsSerial(record, serial) &&
                place.compare_exchange_strong(record, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
                *exitCode = static_cast<std::uint32_t>(record);
                return true;
            }
        }
    }
    return false;
}
