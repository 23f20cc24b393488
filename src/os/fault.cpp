// Fault-injection seam shared by every platform file: each operation calls
// fault::Fires first, and a test can make its Nth call fail.
#include "os/os.h"

#include <atomic>

namespace os::fault {
namespace {

constexpr int opCount = static_cast<int>(Op::Count);

// Read on every operation from any thread, so all atomic; relaxed order is
// enough: a test arms a fault before it starts the calls it means to break.
std::atomic<unsigned> calls[opCount];
std::atomic<unsigned> armedAt[opCount];  // call number that fails; 0: none
std::atomic<Dword> armedError[opCount];
std::atomic<bool> anyArmed{false};
// Set by the first Reset or Arm: calls are counted only in a process whose
// tests look at them, so that the reads and writes of a stream's chunks do
// not all add to one shared word (every thread's pipe calls would bounce
// its cache line).
std::atomic<bool> counting{false};

}  // namespace

void Arm(Op op, unsigned nth, Dword error) {
    counting.store(true, std::memory_order_relaxed);
    const int i = static_cast<int>(op);
    armedError[i].store(error, std::memory_order_relaxed);
    armedAt[i].store(calls[i].load(std::memory_order_relaxed) + nth, std::memory_order_relaxed);
    anyArmed.store(true, std::memory_order_release);
}

void Reset() {
    counting.store(true, std::memory_order_relaxed);
    anyArmed.store(false, std::memory_order_relaxed);
    for (int i = 0; i < opCount; i++) {
        armedAt[i].store(0, std::memory_order_relaxed);
        calls[i].store(0, std::memory_order_relaxed);
    }
}

unsigned Calls(Op op) { return calls[static_cast<int>(op)].load(std::memory_order_relaxed); }

bool Fires(Op op) {
    if (!counting.load(std::memory_order_relaxed)) return false;
    const int i = static_cast<int>(op);
    const unsigned number = calls[i].fetch_add(1, std::memory_order_relaxed) + 1;
    if (!anyArmed.load(std::memory_order_acquire)) return false;
    unsigned expected = number;
    if (!armedAt[i].compare_exchange_strong(expected, 0, std::memory_order_relaxed)) return false;
    SetLastError(armedError[i].load(std::memory_order_relaxed));
    return true;
}

}  // namespace os::fault
