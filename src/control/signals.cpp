// raise and waitFor: signals and waiting for a process launched through the
// console helper. The slot's process is the helper's; raise reaches the
// command only through the slot's events, which the helper watches.
//
// Both run on the calling Java thread without tableLock, and use the slot's
// pid and events only while they hold a use of it (see ProcessSlot), so a
// release by the exit monitor never closes an event under them and a slot
// reserved again under another serial is never acted on.
#include <cstdint>

#include "control/control.h"
#include "protocol/protocol.h"
#include "process/process.h"

namespace {

constexpr std::uint32_t sigProbe = 0;
constexpr std::uint32_t sigInterrupt = 2;
constexpr std::uint32_t sigKill = 9;
constexpr std::uint32_t sigTerminate = 15;

// Takes a use of the slot bearing serial and opens its process; false when
// either fails (nothing is held then).
bool OpenSlotProcess(std::int32_t serial, SlotUse* use, os::UniqueHandle* process) {
    if (!use->Take(FindProcessSlot(serial), serial)) return false;
    const ProcessSlot* slot = use->Get();
    const std::int32_t pid = slot->pid.load(std::memory_order_acquire);
    // 0 (free) and -1 (being launched) name no process, nor does the id of
    // a helper that has ended, which the system may have given to another.
    if (pid > 0 && !slot->helperEnded.load(std::memory_order_acquire))
        *process->Out() = os::OpenProcess(os::ProcessAllAccess, 0, static_cast<os::Dword>(pid));
    if (process->Get() != nullptr) return true;
    use->Drop();
    return false;
}

// The code of a process that has ended, whose slot no longer names it
// (released, perhaps reserved again): the unread code, taken, or else the
// ring's; -1 when neither holds it.
jint KeptExitCode(jint serial) {
    std::uint32_t exitCode = 0;
    if (TakeUnreadExitCode(serial, &exitCode) || RecordedExitCode(serial, &exitCode))
        return static_cast<jint>(exitCode);
    return -1;
}

jint Interrupt(ProcessSlot* slot) {
    const os::Handle eventWait = slot->eventWait.load(std::memory_order_acquire);
    os::ResetEvent(eventWait);
    os::PulseEvent(slot->eventBreak.load(std::memory_order_acquire));
    // The helper acknowledges by setting the wait event again.
    return os::WaitForSingleObject(eventWait, protocol::acknowledgeTimeoutMs) == os::WaitObject0 ? 1 : 0;
}

}  // namespace

jint Raise(jint serial, jint sig) {
    const LockFreeZone noTableLock;
    SlotUse use;
    os::UniqueHandle process;
    if (!OpenSlotProcess(serial, &use, &process)) return -1;
    switch (static_cast<std::uint32_t>(sig)) {  // negative numbers fall with those above 15
        case sigProbe:
            return os::WaitForSingleObject(process.Get(), 0) == os::WaitTimeout ? 0 : -1;
        case sigInterrupt:
            // The process handle is closed only after the acknowledgement wait.
            return Interrupt(use.Get());
        case sigKill:
        case sigTerminate:
            // One request: the helper ends the command and its descendants.
            os::SetEvent(use.Get()->eventTerm.load(std::memory_order_acquire));
            return 0;
        default:
            return 0;
    }
}

jint WaitFor(jint serial) {
    const LockFreeZone noTableLock;
    SlotUse use;
    os::UniqueHandle process;
    if (!OpenSlotProcess(serial, &use, &process)) return KeptExitCode(serial);
    // The process is open, and its code is read from it at its end; so the
    // monitor keeps none unread, or, when it has already done so (it saw
    // no waiter), that code is taken away here (see exitWatch).
    const std::uint32_t before = use.Get()->exitWatch.fetch_or(exitWaiterOpened, std::memory_order_seq_cst);
    // The process handle is enough from here on; a release of the slot
    // during the wait does not touch it.
    use.Drop();
    std::uint32_t unread = 0;
    if ((before & exitEndSeen) != 0) TakeUnreadExitCode(serial, &unread);
    os::WaitForSingleObject(process.Get(), os::Infinite);
    os::Dword exitCode = 0;
    return os::GetExitCodeProcess(process.Get(), &exitCode) ? static_cast<jint>(exitCode) : -1;
}
