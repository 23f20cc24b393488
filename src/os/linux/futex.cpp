// Linux: the monotonic deadlines that every timed wait counts against, and
// the futex words that events and threads keep their state in (the word's
// layout is described in internal.h). Every futex system call of the layer
// is made here.
#include <linux/futex.h>

#include <algorithm>
#include <array>
#include <climits>

#include "os/linux/internal.h"

namespace os::impl {

namespace {

constexpr unsigned maxWords = 64;  // MAXIMUM_WAIT_OBJECTS, and futex_waitv's own limit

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

std::uint32_t* KernelWord(Word* word) { return reinterpret_cast<std::uint32_t*>(word); }

}  // namespace

// --- Deadlines ------------------------------------------------------------

Deadline DeadlineAfter(Dword milliseconds) {
    Deadline deadline;
    if (milliseconds == Infinite) return deadline;
    deadline.infinite = false;
    deadline.at = AddMilliseconds(MonotonicNow(), milliseconds);
    return deadline;
}

Deadline CapDeadline(const Deadline& deadline, Dword milliseconds) {
    const Deadline cap = DeadlineAfter(milliseconds);
    return deadline.infinite || Before(cap.at, deadline.at) ? cap : deadline;
}

bool Passed(const Deadline& deadline) { return !deadline.infinite && !Before(MonotonicNow(), deadline.at); }

// Rounded up, so that the last fraction of a millisecond is slept and not
// spun.
int PollTimeout(const Deadline& deadline) {
    if (deadline.infinite) return -1;
    const timespec now = MonotonicNow();
    if (!Before(now, deadline.at)) return 0;
    const long long nanoseconds =
        (static_cast<long long>(deadline.at.tv_sec) - now.tv_sec) * 1000000000LL + (deadline.at.tv_nsec - now.tv_nsec);
    return static_cast<int>(std::min<long long>((nanoseconds + 999999) / 1000000, INT_MAX));
}

// --- Futex words ----------------------------------------------------------

void WakeAll(Word* word) { sys.futex(KernelWord(word), FUTEX_WAKE, INT_MAX, nullptr, 0); }

int SleepOnWord(Word* word, std::uint32_t seen, const Deadline& deadline) {
    const long done = sys.futex(KernelWord(word), FUTEX_WAIT_BITSET, seen, deadline.infinite ? nullptr : &deadline.at,
                                FUTEX_BITSET_MATCH_ANY);
    if (done == 0 || errno == ETIMEDOUT || errno == EAGAIN || errno == EINTR) return 0;
    return errno;
}

// futex_waitv (Linux 5.16), with an absolute CLOCK_MONOTONIC deadline.
int SleepOnWords(const WordWait* words, unsigned count, const Deadline& deadline) {
    if (count > maxWords) return EINVAL;
    std::array<futex_waitv, maxWords> waits{};
    for (unsigned i = 0; i < count; i++) {
        waits[i].val = words[i].seen;
        waits[i].uaddr = reinterpret_cast<std::uintptr_t>(KernelWord(words[i].word));
        waits[i].flags = FUTEX_32;  // shared: no FUTEX_PRIVATE_FLAG
    }
    const timespec* until = deadline.infinite ? nullptr : &deadline.at;
    const long done = sys.futexWaitv(waits.data(), count, 0, until, CLOCK_MONOTONIC);
    if (done >= 0 || errno == ETIMEDOUT || errno == EAGAIN || errno == EINTR) return 0;
    return errno;
}

void AdvanceWord(Word* word, bool signalled) {
    std::uint32_t old = word->load(std::memory_order_relaxed);
    std::uint32_t next = 0;
    do {
        next = ((old & ~signalledBit) + generationStep) | (signalled ? signalledBit : 0u);
    } while (!word->compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    WakeAll(word);
}

}  // namespace os::impl
