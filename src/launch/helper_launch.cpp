// exec0: the launch through the console helper, with the command's standard
// streams on three pipes.
//
// Runs on the calling Java thread. Everything up to the process creation
// runs without tableLock (AllocProcessSlot takes it by itself); from
// recording the helper's process id until the outcome of the readiness wait
// has been dealt with, tableLock is held, so at most one launch is in its
// readiness wait at a time. The exit monitor never takes tableLock.
#include <cstdint>
#include <cstdio>

#include "launch/launch.h"
#include "native/native.h"
#include "process/process.h"

namespace {

// The six ends of the three pipes. The parent's ends go to the Java side;
// the child's ends become the helper's standard streams.
struct LaunchPipes {
    os::Handle stdinRead = nullptr;    // child
    os::Handle stdinWrite = nullptr;   // parent: channels[0]
    os::Handle stdoutRead = nullptr;   // parent: channels[1]
    os::Handle stdoutWrite = nullptr;  // child
    os::Handle stderrRead = nullptr;   // parent: channels[2]
    os::Handle stderrWrite = nullptr;  // child
};

void CloseEnd(os::Handle* end) {
    if (*end != nullptr) os::CloseHandle(*end);
    *end = nullptr;
}

void CloseChildEnds(LaunchPipes* pipes) {
    CloseEnd(&pipes->stdinRead);
    CloseEnd(&pipes->stdoutWrite);
    CloseEnd(&pipes->stderrWrite);
}

void CloseParentEnds(LaunchPipes* pipes) {
    CloseEnd(&pipes->stdinWrite);
    CloseEnd(&pipes->stdoutRead);
    CloseEnd(&pipes->stderrRead);
}

void CloseAllEnds(LaunchPipes* pipes) {
    CloseChildEnds(pipes);
    CloseParentEnds(pipes);
}

// All six ends are made inheritable; the parent's are made non-inheritable
// again just before the helper starts. No further pipe is made once one
// creation fails.
bool CreateLaunchPipes(LaunchPipes* pipes) {
    os::SecurityAttributes inheritable{sizeof(os::SecurityAttributes), nullptr, 1};
    return os::CreatePipe(&pipes->stdinRead, &pipes->stdinWrite, &inheritable, 512) &&
           os::CreatePipe(&pipes->stdoutRead, &pipes->stdoutWrite, &inheritable, 512) &&
           os::CreatePipe(&pipes->stderrRead, &pipes->stderrWrite, &inheritable, 512);
}

// Each handle goes into the slot as soon as it exists, so that
// ReleaseProcessSlot closes it on every later failure. A failed creation
// leaves null: a null wait event fails the readiness wait, a null break or
// term event makes interrupts or terminations of the process do nothing.
//
// The names are in this session's namespace (no prefix) and the events get
// the user's default security (no attributes). Every launch expects three
// new events: a name that already exists belongs to an object that this
// launch did not make (another process's, or a squatter's), whose state and
// owner are unknown, so it is never adopted. Returns the first such name,
// with the slot holding what was made or opened so far; null when all three
// are new.
const char* CreateSlotEvents(ProcessSlot* slot, const char* breakName, const char* waitName, const char* termName) {
    struct {
        std::atomic<os::Handle>* field;
        const char* name;
    } const events[] = {{&slot->eventBreak, breakName}, {&slot->eventWait, waitName}, {&slot->eventTerm, termName}};
    for (const auto& event : events) {
        const os::Handle h = os::CreateEventA(nullptr, 1, 0, event.name);
        const bool existed = h != nullptr && os::GetLastError() == os::ErrorAlreadyExists;
        event.field->store(h, std::memory_order_release);
        if (existed) return event.name;
    }
    return nullptr;
}

// Starts the helper. Returns false with the system's error code in *error.
bool StartHelper(LaunchPipes* pipes, LaunchText* text, os::ProcessInformation* info, os::Dword* error) {
    os::Tchar helperPath[os::MaxPath];
    if (!FormatHelperPath(helperPath)) {
        *error = os::ErrorFilenameTooLong;  // the library's own path was too long to keep
        return false;
    }
    os::StartupInfo startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = os::StartfUseStdHandles | os::StartfUseShowWindow;
    startup.wShowWindow = os::SwHide;
    startup.hStdInput = pipes->stdinRead;
    startup.hStdOutput = pipes->stdoutWrite;
    startup.hStdError = pipes->stderrWrite;
    os::SetHandleInformation(pipes->stdinWrite, os::HandleFlagInherit, 0);
    os::SetHandleInformation(pipes->stdoutRead, os::HandleFlagInherit, 0);
    os::SetHandleInformation(pipes->stderrRead, os::HandleFlagInherit, 0);
    // The platform layer gives the helper exactly its three child ends to
    // inherit, never the ends of another launch in flight on another thread.
    if (os::CreateProcess(helperPath, text->commandLine, nullptr, nullptr, 1,
                          os::CreateNewConsole | os::CreateNoWindow | os::CreateUnicodeEnvironment,
                          text->Environment(), text->directory, &startup, info))
        return true;
    *error = os::GetLastError();
    return false;
}

// Called with tableLock held and a use of the slot taken. Starts the exit
// monitor, which takes over the helper's process handle, and waits for
// readiness; true on success.
bool AwaitReadiness(ProcessSlot* slot, os::Handle process) {
    unsigned threadId = 0;
    const os::Handle monitor =
        reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, MonitorProcessExit, process, 0, &threadId));
    if (monitor == nullptr) os::CloseHandle(process);  // no monitor to hand it to
    const os::Handle objects[2] = {slot->eventWait.load(std::memory_order_acquire), monitor};
    // A null wait event or a missing thread makes the wait fail at once.
    const os::Dword result = os::WaitForMultipleObjects(2, objects, 0, os::Infinite);
    // When both are signalled the lower index wins, so readiness beats the
    // monitor's end. A monitor that ended after releasing the slot had seen
    // the wait event set: that is readiness too.
    const bool ready = result == os::WaitObject0 || SlotReleased(slot);
    if (monitor != nullptr) os::CloseHandle(monitor);
    return ready;
}

// Hands the parent's ends to the Java side. A channels array shorter than
// three leaves the VM's ArrayIndexOutOfBoundsException pending; the ends
// are closed then and the command is asked to end, so nothing is left open.
void HandOverChannels(JNIEnv* env, jintArray channels, ProcessSlot* slot, LaunchPipes* pipes) {
    const jint ends[3] = {os::HandleToInt(pipes->stdinWrite), os::HandleToInt(pipes->stdoutRead),
                          os::HandleToInt(pipes->stderrRead)};
    env->SetIntArrayRegion(channels, 0, 3, ends);
    if (!env->ExceptionCheck()) return;
    CloseParentEnds(pipes);
    os::SetEvent(slot->eventTerm.load(std::memory_order_acquire));
}

}  // namespace

jint Exec0(JNIEnv* env, jobjectArray cmdarray, jobjectArray envp, jstring dir, jintArray channels) {
    if (cmdarray == nullptr) {
        ThrowByName(env, "java/lang/NullPointerException", "No command line specified");
        return 0;
    }
    LaunchPipes pipes;
    if (!CreateLaunchPipes(&pipes)) {
        CloseAllEnds(&pipes);
        ThrowByName(env, "java/io/IOException", "CreatePipe");
        return 0;
    }
    const jsize wordCount = env->GetArrayLength(cmdarray);
    const jsize entryCount = envp != nullptr ? env->GetArrayLength(envp) : 0;  // null: as an empty one

    ProcessSlot* slot = AllocProcessSlot();
    if (slot == nullptr) {
        CloseAllEnds(&pipes);
        ThrowByName(env, "java/io/IOException", "Too many processes");
        return 0;
    }
    char breakName[eventNameSize], waitName[eventNameSize], termName[eventNameSize];
    FormatEventNames(slot, breakName, waitName, termName);
    if (const char* taken = CreateSlotEvents(slot, breakName, waitName, termName)) {
        char message[80];
        std::snprintf(message, sizeof message, "Cannot create event %s: the name already exists", taken);
        ReleaseProcessSlot(slot);
        CloseAllEnds(&pipes);
        ThrowByName(env, "java/io/IOException", message);
        return 0;
    }

    char commandLine[commandLineSize];
    LaunchText text;
    const std::int32_t prefixLength = FormatHelperPrefix(commandLine, breakName, waitName, termName);
    if (!AssembleLaunchText(env, cmdarray, wordCount, envp, entryCount, dir, commandLine, prefixLength, &text)) {
        ReleaseProcessSlot(slot);
        CloseAllEnds(&pipes);
        return 0;
    }

    os::ProcessInformation info{};
    os::Dword error = 0;
    const bool started = StartHelper(&pipes, &text, &info, &error);
    FreeLaunchText(&text);
    CloseChildEnds(&pipes);  // the helper holds its own inherited copies
    if (!started) {
        CloseParentEnds(&pipes);
        ThrowSystemError(env, error);
        ReleaseProcessSlot(slot);
        return -1;
    }
    // The process handle goes to the exit monitor; the control calls open
    // the process anew by its id.
    os::CloseHandle(info.hThread);

    // tableLock: from recording the process id to the end of the readiness
    // wait. JNI calls (ThrowByName, SetIntArrayRegion) happen under it; the
    // monitor, raise and waitFor never take it.
    os::EnterCriticalSection(&tableLock);
    slot->pid.store(static_cast<std::int32_t>(info.dwProcessId), std::memory_order_release);
    // The launch's own use keeps the monitor's release from closing the wait
    // event under the readiness wait; whoever lets go last finishes it.
    AcquireSlotUse(slot);
    jint result = 1;
    if (AwaitReadiness(slot, info.hProcess)) {
        result = slot->serial.load(std::memory_order_acquire);
        HandOverChannels(env, channels, slot, &pipes);
        ReleaseSlotUse(slot);
    } else {
        ReleaseSlotUse(slot);
        ReleaseProcessSlot(slot);
        CloseParentEnds(&pipes);
        // The helper, if it still runs, is left running: nothing names it now.
        ThrowByName(env, "java/io/IOException", "Launching failed");
    }
    os::LeaveCriticalSection(&tableLock);
    return result;
}
