// Linux: the monotonic deadlines that every timed wait counts against, and
// the futex words that events and threads keep their state in (the word's
// layout is described below). Every futex system call of the layer
// is made here. A wait over several words uses futex_waitv where the kernel
// has it (5.16), else the fallback below.
//
// An event's or a thread's state is one 32-bit word that the kernel sleeps
// on: bit 0 is "signalled", bits 1..31 a generation that SetEvent and
// PulseEvent advance. A waiter that read generation g is released when it
// sees bit 0 set or a generation other than g, so a pulse releases exactly
// the waiters present at that moment and still leaves the event reset.
// Named events' words lie in shared memory mapped by several processes, so
// every futex operation here is the shared (not the private) kind.
#include <linux/futex.h>

#include <algorithm>
#include <array>
#include <cassert>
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

// Without futex_waitv: a wait over several words of this process sleeps on
// `localEpoch`, which every change of a word made in this process bumps
// while such a wait is registered in `epochSleepers`. The waiter registers,
// reads the epoch, looks at its words and sleeps on the epoch as read; the
// changer changes its word, then looks at the count and bumps the epoch.
// Both reach the count by a read-modify-write (the changer's adds 0), so
// one of the two comes first in the count's order: when the changer's does,
// the waiter's synchronizes with it and sees the changed word; when the
// waiter's does, the changer sees the waiter and bumps an epoch that the
// waiter read before the bump (or after it, and then it sees the word), so
// the waiter's sleep returns at once. Every
// registered waiter wakes at every local change and looks again: spurious,
// and cheap, as such waits are short (a launch's readiness wait).
Word localEpoch{0};
std::atomic<int> epochSleepers{0};

// The longest sleep on a shared word in a wait over several words without
// futex_waitv: the other words are looked at again this often.
constexpr Dword sharedSleepMs = 1;

void WakeWord(Word* word) { sys.futex(KernelWord(word), FUTEX_WAKE, INT_MAX, nullptr, 0); }

void BumpLocalEpoch() {
    if (epochSleepers.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    localEpoch.fetch_add(1, std::memory_order_release);
    sys.futex(KernelWord(&localEpoch), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
}

// futex_waitv (Linux 5.16), with an absolute CLOCK_MONOTONIC deadline.
int SleepOnWordsTogether(const WordWait* words, unsigned count, const Deadline& deadline) {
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

// The fallback. Another process's change of a shared word bumps no epoch of
// ours, so a wait with a shared word sleeps on the first one (woken at once
// by its change) for at most sharedSleepMs, then the caller looks at every
// word again. Deviation from futex_waitv: such a wait wakes up to a
// millisecond late for the change of one of its other words.
int SleepOnWordsInTurn(const WordWait* words, unsigned count, const Deadline& deadline) {
    for (unsigned i = 0; i < count; i++) {
        if (words[i].shared) return SleepOnWord(words[i].word, words[i].seen, CapDeadline(deadline, sharedSleepMs));
    }
    epochSleepers.fetch_add(1, std::memory_order_acq_rel);
    const std::uint32_t epoch = localEpoch.load(std::memory_order_acquire);
    bool changed = false;
    for (unsigned i = 0; i < count && !changed; i++)
        changed = words[i].word->load(std::memory_order_acquire) != words[i].seen;
    int error = 0;
    if (!changed) {
        const long done = sys.futex(KernelWord(&localEpoch), FUTEX_WAIT_BITSET_PRIVATE, epoch,
                                    deadline.infinite ? nullptr : &deadline.at, FUTEX_BITSET_MATCH_ANY);
        if (done != 0 && errno != ETIMEDOUT && errno != EAGAIN && errno != EINTR) error = errno;
    }
    epochSleepers.fetch_sub(1, std::memory_order_relaxed);
    return error;
}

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

void WakeAll(Word* word) {
    WakeWord(word);
    if (!Kernel().futexWaitv) BumpLocalEpoch();
}

int SleepOnWord(Word* word, std::uint32_t seen, const Deadline& deadline) {
    assert(!AnyLayerLockHeld());
    const long done = sys.futex(KernelWord(word), FUTEX_WAIT_BITSET, seen, deadline.infinite ? nullptr : &deadline.at,
                                FUTEX_BITSET_MATCH_ANY);
    if (done == 0 || errno == ETIMEDOUT || errno == EAGAIN || errno == EINTR) return 0;
    return errno;
}

int SleepOnWords(const WordWait* words, unsigned count, const Deadline& deadline) {
    assert(!AnyLayerLockHeld());
    if (count > maxWords) return EINVAL;
    return Kernel().futexWaitv ? SleepOnWordsTogether(words, count, deadline)
                               : SleepOnWordsInTurn(words, count, deadline);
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
