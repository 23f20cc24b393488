// The exit monitor: one thread per helper launch, which frees the slot when
// the helper's process ends after it reported readiness.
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

bool WaitEventSet(ProcessSlot* slot) {
    if (!AcquireSlotUse(slot)) return false;  // released already
    const bool set = os::WaitForSingleObject(slot->eventWait.load(std::memory_order_acquire), 1) == os::WaitObject0;
    ReleaseSlotUse(slot);
    return set;
}

}  // namespace

unsigned OS_STDCALL MonitorProcessExit(void* argument) {
    const os::Dword processId = static_cast<os::Dword>(reinterpret_cast<std::uintptr_t>(argument));
    const os::Handle process = os::OpenProcess(os::ProcessAllAccess, 0, processId);
    // A failed open skips the wait: the monitor goes on as though the
    // process had ended.
    if (process != nullptr) os::WaitForSingleObject(process, os::Infinite);
    ProcessSlot* slot = FindSlotByProcessId(static_cast<std::int32_t>(processId));
    if (slot != nullptr && WaitEventSet(slot)) ReleaseProcessSlot(slot);
    if (process != nullptr) os::CloseHandle(process);
    return 0;
}
