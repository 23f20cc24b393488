// The exit monitor: one thread per helper launch, which keeps the helper's
// exit code and frees the slot when the helper's process ends after it
// reported readiness.
//
// Runs on its own thread, makes no JNI call, never takes tableLock (the
// launch that holds it may be waiting for this very thread's end) and never
// waits for a user of the slot: a release while a use is held is finished by
// the last user.
#include <cstdint>

#include "process/process.h"

namespace {

// The first slot in table order whose pid is the process id; null if none.
ProcessSlot* FindSlotByProcessId(std::int32_t processId) {
    ProcessSlot* slots = processTable.load(std::memory_order_acquire);
    if (slots == nullptr) return nullptr;
    for (int i = 0; i < processTableSize; i++) {
        if (slots[i].pid.load(std::memory_order_acquire) == processId) return &slots[i];
    }
    return nullptr;
}

// Called with a use of the slot held, so its serial is the process's.
void KeepExitCode(ProcessSlot* slot, os::Handle process) {
    os::Dword exitCode = 0;
    if (!os::GetExitCodeProcess(process, &exitCode) || exitCode == os::StillActive) return;
    RecordExitCode(slot->serial.load(std::memory_order_acquire), exitCode);
}

// Called with a use of the slot held.
bool WaitEventSet(ProcessSlot* slot) {
    return os::WaitForSingleObject(slot->eventWait.load(std::memory_order_acquire), 1) == os::WaitObject0;
}

}  // namespace

unsigned OS_STDCALL MonitorProcessExit(void* argument) {
    // The launch hands over the process handle that the creation gave it,
    // not just the id: a helper that ends before this thread has run could
    // no longer be opened by its id, and its exit code would be lost.
    const os::Handle process = static_cast<os::Handle>(argument);
    const os::Dword processId = os::GetProcessId(process);
    os::WaitForSingleObject(process, os::Infinite);
    ProcessSlot* slot = FindSlotByProcessId(static_cast<std::int32_t>(processId));
    if (slot != nullptr && AcquireSlotUse(slot)) {  // no use: released already
        KeepExitCode(slot, process);
        slot->helperEnded.store(true, std::memory_order_release);
        const bool ready = WaitEventSet(slot);
        ReleaseSlotUse(slot);
        // The helper has ended: nothing holds the events now, and the
        // slot's next launch reuses them.
        if (ready) ReleaseProcessSlotKeepingEvents(slot);
    }
    os::CloseHandle(process);
    return 0;
}
