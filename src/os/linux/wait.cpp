// Linux: the wait engine. WaitForSingleObject, WaitForMultipleObjects and
// the waits from an earlier reading (ReadEventState, WaitForEventSince and
// WaitForEventsSince, helper_linux.h) over events and threads (their futex
// words) and processes (their pidfds, a served creation's channel, or their
// records' words where there is neither).
#include <poll.h>

#include <array>
#include <cassert>

#include "os/linux/internal.h"

namespace os {

using fault::Fires;
using fault::Op;
using namespace impl;

namespace {

constexpr Dword maxWaitObjects = 64;  // MAXIMUM_WAIT_OBJECTS
// How often a wait that mixes processes with events or threads looks at the
// processes. No hot path mixes them: the library multi-waits only on
// {event, thread} and waits on a process alone.
constexpr Dword mixedPollMs = 10;

// One object of a wait: a futex word (event, thread, and process where
// there is no pidfd) or a pidfd (process), kept alive by `owner` for as long
// as the wait runs. A served process is waited for on its creation channel
// while it runs (the channel tells its end), and by its word once the channel
// has told or has ended silent (server/server.h).
struct Waitable {
    std::shared_ptr<void> owner;
    Word* word = nullptr;
    int pidfd = -1;
    std::uint32_t seen = 0;  // the word as read when the wait began
    bool shared = false;     // the word lies in shared memory (a named event)
    std::shared_ptr<ProcessRecord> served;  // set for a served record
};

// The waitable of a looked-up handle: 0, or EBADF when it is not waitable.
int WaitableOf(const HandleEntry& entry, Waitable* waitable) {
    waitable->owner = entry.object;
    switch (entry.kind) {
        case Kind::Event: {
            const Event& event = *std::static_pointer_cast<Event>(entry.object);
            waitable->word = event.word;
            waitable->shared = event.mapping != nullptr;
            break;
        }
        case Kind::Thread:
            waitable->word = &std::static_pointer_cast<ThreadRecord>(entry.object)->ended;
            break;
        case Kind::Process: {
            std::shared_ptr<ProcessRecord> record = std::static_pointer_cast<ProcessRecord>(entry.object);
            if (record->pidfd >= 0) {
                waitable->pidfd = record->pidfd;
            } else {
                waitable->word = &record->endedWord;
                if (record->server != nullptr) waitable->served = std::move(record);
            }
            break;
        }
        default:
            return EBADF;  // a pipe end is not waitable
    }
    if (waitable->word != nullptr) waitable->seen = waitable->word->load(std::memory_order_acquire);
    return 0;
}

// 0, or EBADF when h names nothing waitable.
int LookupWaitable(Handle h, Waitable* waitable) {
    HandleEntry entry;
    const int error = LookupHandle(h, &entry);
    return error != 0 ? error : WaitableOf(entry, waitable);
}

// LookupWaitable for events alone: EINVAL for another object.
int LookupEventWaitable(Handle h, Waitable* waitable) {
    HandleEntry entry;
    const int error = LookupHandle(h, &entry);
    if (error != 0) return error;
    return entry.kind == Kind::Event ? WaitableOf(entry, waitable) : EINVAL;
}

bool Signalled(const Waitable& waitable) {
    if (waitable.word == nullptr) return ProcessEnded(waitable.pidfd);
    const std::uint32_t now = waitable.word->load(std::memory_order_acquire);
    if (((waitable.seen | now) & signalledBit) != 0 || (now & ~signalledBit) != (waitable.seen & ~signalledBit))
        return true;
    return waitable.served != nullptr && ChannelToldEnd(waitable.served);
}

// The descriptor that a sleep polls for the object, or -1 when it sleeps on
// the object's word.
int PolledDescriptor(const Waitable& waitable) {
    if (waitable.word == nullptr) return waitable.pidfd;
    if (waitable.served != nullptr && WaitsOnChannel(*waitable.served)) return waitable.served->served.channel;
    return -1;
}

// Sleeps until one of the objects may have changed or the deadline passes.
// Returns 0, or the errno of a failed sleep.
int SleepOnObjects(const Waitable* objects, Dword count, const Deadline& deadline) {
    assert(!AnyLayerLockHeld());
    std::array<WordWait, maxWaitObjects> words{};
    std::array<pollfd, maxWaitObjects> processes{};
    unsigned wordCount = 0;
    unsigned processCount = 0;
    for (Dword i = 0; i < count; i++) {
        const int polled = PolledDescriptor(objects[i]);
        if (polled < 0)
            words[wordCount++] = WordWait{objects[i].word, objects[i].seen, objects[i].shared};
        else
            processes[processCount++] = pollfd{polled, POLLIN, 0};
    }
    if (wordCount == 0) {
        if (sys.poll(processes.data(), processCount, PollTimeout(deadline)) < 0 && errno != EINTR) return errno;
        return 0;
    }
    const Deadline until = processCount == 0 ? deadline : CapDeadline(deadline, mixedPollMs);
    if (wordCount == 1) return SleepOnWord(words[0].word, words[0].seen, until);
    return SleepOnWords(words.data(), wordCount, until);
}

// The wait itself, over objects whose words were read at its start: the
// lowest index that is signalled wins, after every wakeup too. Gives 0 and
// the result in *result (an index or WAIT_TIMEOUT), or the errno of a
// failed sleep.
int WaitOnObjects(const Waitable* objects, Dword count, Dword milliseconds, Dword* result) {
    const Deadline deadline = DeadlineAfter(milliseconds);
    for (;;) {
        for (Dword i = 0; i < count; i++) {
            if (Signalled(objects[i])) {
                *result = WaitObject0 + i;
                return 0;
            }
        }
        if (Passed(deadline) || milliseconds == 0) {
            *result = WaitTimeout;
            return 0;
        }
        const int error = SleepOnObjects(objects, count, deadline);
        if (error != 0) return error;
    }
}


}  // namespace

Dword WaitForSingleObject(Handle h, Dword milliseconds) {
    Waitable object;
    Dword result = WaitFailed;
    int error = LookupWaitable(h, &object);
    if (error == 0) error = WaitOnObjects(&object, 1, milliseconds, &result);
    return error != 0 ? FailWait(error) : result;
}

// Deviation from Windows: waitAll TRUE is not supported (EINVAL). A wait
// that mixes processes with events or threads looks at the processes every
// 10 ms; the other waits sleep in the kernel until a change.
Dword WaitForMultipleObjects(Dword count, const Handle* handles, Bool waitAll, Dword milliseconds) {
    if (count == 0 || count > maxWaitObjects || handles == nullptr || waitAll) return FailWait(EINVAL);
    std::array<Waitable, maxWaitObjects> objects;
    Dword result = WaitFailed;
    int error = 0;
    for (Dword i = 0; i < count && error == 0; i++) error = LookupWaitable(handles[i], &objects[i]);
    if (error == 0) error = WaitOnObjects(objects.data(), count, milliseconds, &result);
    return error != 0 ? FailWait(error) : result;
}

// An event's word as read now; nothing else is kept, so the handle may be
// used from any thread afterwards.
Bool ReadEventState(Handle h, EventState* state) {
    Waitable object;
    const int error = LookupEventWaitable(h, &object);
    if (error != 0) return FailWith(error);
    state->word = object.seen;
    return 1;
}

// The wait of WaitForSingleObject, from the word as ReadEventState read it.
Dword WaitForEventSince(Handle h, EventState since, Dword milliseconds) {
    return WaitForEventsSince(1, &h, &since, milliseconds);
}

Dword WaitForEventsSince(Dword count, const Handle* handles, const EventState* since, Dword milliseconds) {
    if (count == 0 || count > maxWaitObjects || handles == nullptr || since == nullptr) return FailWait(EINVAL);
    std::array<Waitable, maxWaitObjects> objects{};
    for (Dword i = 0; i < count; i++) {
        const int error = LookupEventWaitable(handles[i], &objects[i]);
        if (error != 0) return FailWait(error);
        objects[i].seen = since[i].word;
    }
    Dword result = WaitFailed;
    const int error = WaitOnObjects(objects.data(), count, milliseconds, &result);
    return error != 0 ? FailWait(error) : result;
}

bool WaitsOnEventsTogether() { return Kernel().futexWaitv; }

}  // namespace os
