// Linux: the public operations on process handles: OpenProcess,
// GetExitCodeProcess, GetProcessId, GetCurrentProcessId. The records behind
// them are the process registry's (process.cpp).
#include <unistd.h>

#include "os/linux/internal.h"

namespace os {

using namespace impl;

// Deviation from Windows: finds only processes that this layer started and
// has not reaped (others, and the ids 0 and (Dword)-1, give ESRCH). A process
// that has ended is found as long as a handle to it is open. The access mask
// and the inherit flag are not looked at.
Handle OpenProcess(Dword /*access*/, Bool /*inherit*/, Dword processId) {
    if (processId == 0 || processId == static_cast<Dword>(-1)) return FailNull(ESRCH);
    const std::shared_ptr<ProcessRecord> record = OpenRecord(processId);
    if (record == nullptr) return FailNull(ESRCH);
    Handle h = nullptr;
    const int error = InsertHandle(Kind::Process, record, &h);
    if (error != 0) {
        ReleaseProcessHandle(record);
        return FailNull(error);
    }
    return h;
}

// STILL_ACTIVE while the process runs, else its exit code, or 128 + N after a
// death by signal N. Read without reaping, so every open handle gives it.
Bool GetExitCodeProcess(Handle process, Dword* exitCode) {
    std::shared_ptr<ProcessRecord> record;
    const int error = LookupObject(process, Kind::Process, &record);
    if (error != 0) return FailWith(error);
    if (exitCode == nullptr) return FailWith(EINVAL);
    const int failed = ReadExitCode(*record, exitCode);
    return failed != 0 ? FailWith(failed) : 1;
}

Dword GetProcessId(Handle process) {
    std::shared_ptr<ProcessRecord> record;
    const int error = LookupObject(process, Kind::Process, &record);
    if (error != 0) return FailWith(error);
    return static_cast<Dword>(record->pid);
}

Dword GetCurrentProcessId() { return static_cast<Dword>(getpid()); }

}  // namespace os
