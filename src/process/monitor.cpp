// The exit monitor: one thread per helper launch, which keeps the helper's
// exit code and frees the slot when the helper's process has ended.
//
// Runs on its own thread, makes no JNI call, never takes tableLock (the
// launch that holds it may be waiting for this very thread's end) and never
// waits for a user of the slot: a release while a use is held is finished by
// the last user.
//
// Which end frees the slot: once the launch has completed, the helper's end
// frees it whatever the state of the wait event. An interrupt resets the
// wait event before its pulse; a helper whose command ended just then exits
// without setting it again, and a slot kept for that would be lost for good.
// The exit code stays readable through the codes kept (KeepExitCode), and helperEnded keeps
// raise and waitFor from opening the ended helper's id. Only a slot whose
// launch is still in its readiness wait stays with that launch: exec0 sees
// this thread end, fails and releases it itself.
#include <cstdint>

#include "process/process.h"

namespace {

// Called with a use of the slot held, so its serial is the process's, and
// before helperEnded is set. The code goes into the ring, and stays unread
// unless a waitFor has the process open (see exitWatch); the end is marked
// seen either way, so that a waitFor that opens the process after this
// looks for the unread code.
void KeepExitCode(ProcessSlot* slot, os::Handle process) {
    os::Dword exitCode = 0;
    const std::int32_t serial = slot->serial.load(std::memory_order_acquire);
    ExitRecord* unread = nullptr;
    if (os::GetExitCodeProcess(process, &exitCode) && exitCode != os::StillActive) {
        RecordExitCode(serial, exitCode);
        if ((slot->exitWatch.load(std::memory_order_seq_cst) & exitWaiterOpened) == 0)
            unread = KeepUnreadExitCode(serial, exitCode);
    }
    const std::uint32_t before = slot->exitWatch.fetch_or(exitEndSeen, std::memory_order_seq_cst);
    if ((before & exitWaiterOpened) != 0 && unread != nullptr) ForgetUnreadExitCode(unread);
}

}  // namespace

unsigned OS_STDCALL MonitorProcessExit(void* argument) {
    const LockFreeZone noTableLock;
    // The launch hands over the process handle that the creation gave it,
    // not just the id: a helper that ends before this thread has run could
    // no longer be opened by its id, and its exit code would be lost.
    os::UniqueHandle process(static_cast<os::Handle>(argument));
    const os::Dword processId = os::GetProcessId(process.Get());
    os::WaitForSingleObject(process.Get(), os::Infinite);
    ProcessSlot* slot = FindSlotByProcessId(static_cast<std::int32_t>(processId));
    if (slot == nullptr || !AcquireSlotUse(slot)) return 0;  // released already
    KeepExitCode(slot, process.Get());
    // helperEnded before launchCompleted is read, the launch does the
    // reverse (both sequentially consistent): one of the two sees both.
    slot->helperEnded.store(true, std::memory_order_seq_cst);
    // The helper's process is let go while the use is held, so a slot is
    // never seen free while its monitor still holds the helper (its pidfd,
    // its unreaped zombie on Linux). Not before helperEnded: once the last
    // handle is closed, the helper's id may name another process.
    process.Reset();
    // Released while the use is held, so the slot cannot meanwhile have
    // been freed and reserved again by another launch. The helper has
    // ended, so nothing holds the events now: the slot's next launch
    // reuses them.
    if (slot->launchCompleted.load(std::memory_order_seq_cst)) {
        ReleaseEndedOutputs(slot);
        ReleaseProcessSlotKeepingEvents(slot);
    }
    ReleaseSlotUse(slot);
    return 0;
}

// The handles were the Java side's from the launch on: one that it has
// closed since is refused by the layer (EBADF), and a value given out again
// since carries another generation.
void ReleaseEndedOutputs(ProcessSlot* slot) {
    for (std::atomic<os::Handle>& end : slot->outputEnds) {
        const os::Handle h = end.exchange(nullptr, std::memory_order_acq_rel);
        if (h != nullptr) os::ReleaseEndedPipe(h);
    }
}
