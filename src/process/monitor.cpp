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

// Keeps the helper's exit code with the slot's serial, so that a waitFor
// that comes after the release still learns it: a short command's helper
// often ends before the Java side has even begun to wait.
void RecordExitCode(ProcessSlot* slot, os::Handle process) {
    os::Dword exitCode = 0;
    if (process == nullptr || !os::GetExitCodeProcess(process, &exitCode) || exitCode == os::StillActive) return;
    const std::uint32_t serial = static_cast<std::uint32_t>(slot->serial.load(std::memory_order_acquire));
    slot->exitRecord.store(static_cast<std::uint64_t>(serial) << 32 | exitCode, std::memory_order_release);
}

// Called with a use of the slot held.
bool WaitEventSet(ProcessSlot* slot) {
    return os::WaitForSingleObject(slot->eventWait.load(std::memory_order_acquire), 1) == os::WaitObject0;
}

}  // namespace

unsigned OS_STDCALL MonitorProcessExit(void* argument) {
    const os::Dword processId = static_cast<os::Dword>(reinterpret_cast<std::uintptr_t>(argument));
    const os::Handle process = os::OpenProcess(os::ProcessAllAccess, 0, processId);
    // A failed open skips the wait: the monitor goes on as though the
    // process had ended.
    if (process != nullptr) os::WaitForSingleObject(process, os::Infinite);
    ProcessSlot* slot = FindSlotByProcessId(static_cast<std::int32_t>(processId));
    if (slot != nullptr && AcquireSlotUse(slot)) {  // no use: released already
        RecordExitCode(slot, process);
        const bool ready = WaitEventSet(slot);
        ReleaseSlotUse(slot);
        if (ready) ReleaseProcessSlot(slot);
    }
    if (process != nullptr) os::CloseHandle(process);
    return 0;
}
