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
#include "protocol/protocol.h"
#include "process/process.h"

namespace {

// What the helper's three standard handles are, and the parent's ends that
// go to the Java side. Each handle is closed at the end of exec0 unless it
// has been handed on. The child's handles (a pipe's other end, or a copy of
// the caller's own stream) become the helper's standard streams and are
// closed once it runs; a stderr that goes with stdout has none of its own.
struct LaunchPipes {
    os::UniqueHandle parentEnd[3];  // channels[0] stdin writer, [1] stdout reader, [2] stderr reader
    os::UniqueHandle childEnd[3];   // the helper's stdin, stdout, stderr
    jint got[3] = {channelPipe, channelPipe, channelPipe};  // what each stream got (launch.h)

    os::Handle Standard(int stream) const {
        return got[stream] == channelWithOutput ? childEnd[1].Get() : childEnd[stream].Get();
    }
    void CloseChildEnds() {
        for (os::UniqueHandle& end : childEnd) end.Reset();
    }
};

// The caller's request (launch.h): three pipes for the contract's form.
struct ChannelsRequest {
    bool longForm = false;
    jint stream[3] = {channelPipe, channelPipe, channelPipe};
};

ChannelsRequest ReadChannelsRequest(JNIEnv* env, jintArray channels) {
    ChannelsRequest request;
    if (channels == nullptr || env->GetArrayLength(channels) < channelsLongForm) return request;
    env->GetIntArrayRegion(channels, 3, 3, request.stream);
    request.longForm = true;
    return request;
}

// The system's error code of a failure, for a long-form caller; written
// before the exception is raised (no JNI call may follow that one).
void TellReason(JNIEnv* env, jintArray channels, const ChannelsRequest& request, os::Dword error) {
    if (!request.longForm) return;
    const jint code = static_cast<jint>(error);
    env->SetIntArrayRegion(channels, channelReason, 1, &code);
}

// A launch that finds every slot taken waits for one to be freed. A helper
// ends moments after its command, and its exit monitor frees the
// slot then; until that moment the slot counts as taken although its
// command has ended. Threads that each run one short command after another
// hold such slots besides those of their running commands, so without the
// wait "Too many processes" would come with fewer than 100 commands alive.
// A table held by 100 live commands fails the launch after the wait.
// The wait is 200 tries 5 ms apart: about a second (Windows's timer may
// stretch each to its 15.6 ms tick). The pause is a timed wait on an event
// that is never set, made at the first full table.
constexpr int fullTableTries = 200;
constexpr os::Dword fullTablePauseMs = 5;

// A slot, waited for while the table is full; null when none was freed
// meanwhile, or when the table cannot be created.
ProcessSlot* ReserveSlot() {
    ProcessSlot* slot = AllocProcessSlot();
    if (slot != nullptr || processTable.load(std::memory_order_acquire) == nullptr) return slot;
    static const os::Handle neverSet = os::CreateEventA(nullptr, 1, 0, nullptr);  // kept for the process's life
    for (int i = 0; i < fullTableTries && slot == nullptr && neverSet != nullptr; i++) {
        os::WaitForSingleObject(neverSet, fullTablePauseMs);
        slot = AllocProcessSlot();
    }
    return slot;
}

// The slot of one launch, released at the end of exec0 (which closes its
// events) unless the launch has succeeded: then it is its exit monitor's.
class SlotReservation {
public:
    SlotReservation() : slot(ReserveSlot()) {}
    ~SlotReservation() {
        if (slot != nullptr) ReleaseProcessSlot(slot);
    }
    SlotReservation(const SlotReservation&) = delete;
    SlotReservation& operator=(const SlotReservation&) = delete;
    ProcessSlot* Get() const { return slot; }
    void Keep() { slot = nullptr; }

private:
    ProcessSlot* slot;
};

// Makes what each stream gets, in the order stdin, stdout, stderr. Every
// child handle is made inheritable; the parent's ends are made
// non-inheritable again just before the helper starts. No further pipe is
// made once one creation fails (false, with the last error set). A caller
// without the stream asked for (a closed descriptor) gives the command none
// either: a null handle, which the layer makes /dev/null on Linux. A
// console's handle on Windows gives a pipe, which the caller copies.
bool CreateLaunchPipes(const ChannelsRequest& request, LaunchPipes* pipes) {
    os::SecurityAttributes inheritable{sizeof(os::SecurityAttributes), nullptr, 1};
    for (int stream = 0; stream < 3; stream++) {
        const jint asked = request.stream[stream];
        if (stream == 2 && asked == channelWithOutput) {
            pipes->got[2] = channelWithOutput;
            continue;
        }
        if (asked == channelCallersOwn) {
            *pipes->childEnd[stream].Out() = os::DuplicateStandardHandle(stream);
            if (pipes->childEnd[stream].Get() != nullptr || os::GetLastError() != os::ErrorNotSupported) {
                pipes->got[stream] = channelCallersOwn;
                continue;
            }
        }
        const bool made = stream == 0 ? os::CreatePipe(pipes->childEnd[0].Out(), pipes->parentEnd[0].Out(),
                                                       &inheritable, 512)
                                      : os::CreatePipe(pipes->parentEnd[stream].Out(),
                                                       pipes->childEnd[stream].Out(), &inheritable, 512);
        if (!made) return false;
        pipes->got[stream] = channelPipe;
    }
    return true;
}

// Each handle goes into the slot as soon as it exists, so that
// ReleaseProcessSlot closes it on every later failure. A failed creation
// ends the launch with the system's reason before any helper starts.
//
// The names are in this session's namespace (no prefix) and the events get
// the user's default security (no attributes). Every launch expects three
// new events: a name that already exists belongs to an object that this
// launch did not make, whose state and owner are unknown, so it is never
// adopted and the launch is refused. On Windows that is another process's
// object in our session (a squatter's, or one that a helper left running
// still holds). On Linux the layer itself replaces the event file of any
// other process in its private namespace (a dead process's leftover) and
// reports an existing name only for a live event of this process (another
// copy of the library in this JVM). Returns the first name that existed,
// with the slot holding what was made or opened so far (its release closes
// them, leaving the other's object as it was); null when all three are new
// or when a creation failed, whose system error is then in *error (a full
// /dev/shm on Linux: ENOSPC).
const char* CreateSlotEvents(ProcessSlot* slot, const char* breakName, const char* waitName, const char* termName,
                             os::Dword* error) {
    struct {
        std::atomic<os::Handle>* field;
        const char* name;
    } const events[] = {{&slot->eventBreak, breakName}, {&slot->eventWait, waitName}, {&slot->eventTerm, termName}};
    for (const auto& event : events) {
        const os::Handle h = os::CreateEventA(nullptr, 1, 0, event.name);
        if (h == nullptr) {
            *error = os::GetLastError();
            return nullptr;
        }
        const bool existed = os::GetLastError() == os::ErrorAlreadyExists;
        event.field->store(h, std::memory_order_release);
        if (existed) return event.name;
    }
    return nullptr;
}

// The slot's events for this launch. A slot whose last release kept its
// three events (its helper had ended, so no process holds them) reuses them
// under the same names, each reset to its initial state, non-signalled: the
// wait event too, since the last helper left it set. Otherwise whatever is
// left is closed and the three are created anew. Returns the name that
// CreateSlotEvents found taken, or null with *error set when a creation failed.
const char* PrepareSlotEvents(ProcessSlot* slot, const char* breakName, const char* waitName, const char* termName,
                              os::Dword* error) {
    std::atomic<os::Handle>* events[] = {&slot->eventBreak, &slot->eventWait, &slot->eventTerm};
    bool kept = true;
    for (std::atomic<os::Handle>* event : events) kept = kept && event->load(std::memory_order_acquire) != nullptr;
    if (kept) {
        for (std::atomic<os::Handle>* event : events) os::ResetEvent(event->load(std::memory_order_acquire));
        return nullptr;
    }
    for (std::atomic<os::Handle>* event : events) {
        const os::Handle h = event->exchange(nullptr, std::memory_order_acq_rel);
        if (h != nullptr) os::CloseHandle(h);
    }
    return CreateSlotEvents(slot, breakName, waitName, termName, error);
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
    startup.hStdInput = pipes->Standard(0);
    startup.hStdOutput = pipes->Standard(1);
    startup.hStdError = pipes->Standard(2);
    for (const os::UniqueHandle& end : pipes->parentEnd) {
        if (end.Get() != nullptr) os::SetHandleInformation(end.Get(), os::HandleFlagInherit, 0);
    }
    // The platform layer gives the helper exactly its three child handles to
    // inherit, never the ends of another launch in flight on another thread.
    // On Linux the helper is forked by its spawn server (CreateFromServer),
    // which receives the three with the request, one twice for a stderr that
    // goes with stdout.
    const os::Dword flags = os::CreateNewConsole | os::CreateNoWindow | os::CreateUnicodeEnvironment |
                            os::CreateWithEventNamespace | os::CreateFromServer;
    if (os::CreateProcess(helperPath, text->commandLine, nullptr, nullptr, 1, flags, text->Environment(),
                          text->directory, &startup, info))
        return true;
    *error = os::GetLastError();
    return false;
}

// How long a launch whose exit monitor cannot start waits for the helper
// that it has asked to end: the helper's grace for its command and the
// SIGKILL after it, with room for a loaded machine.
constexpr os::Dword abandonedHelperWaitMs = 10000;

enum class Readiness { ready, helperEnded, noMonitor };

// Called with tableLock held and a use of the slot taken. Starts the exit
// monitor, which takes over the helper's process handle, and waits for
// readiness. When the monitor cannot be started (a process limit), *error
// gets the reason, and the helper is asked to end (its term event, which it
// finds set whenever it comes to watch it) and waited for here, so that
// neither it nor its command runs on once the launch has failed.
Readiness AwaitReadiness(ProcessSlot* slot, os::Handle process, os::Dword* error) {
    AssertTableLockHeld();
    unsigned threadId = 0;
    const os::UniqueHandle monitor(
        reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, MonitorProcessExit, process, 0, &threadId)));
    if (monitor.Get() == nullptr) {
        *error = os::GetLastError();
        os::SetEvent(slot->eventTerm.load(std::memory_order_acquire));
        os::WaitForSingleObject(process, abandonedHelperWaitMs);
        os::CloseHandle(process);  // no monitor to hand it to
        return Readiness::noMonitor;
    }
    const os::Handle objects[2] = {slot->eventWait.load(std::memory_order_acquire), monitor.Get()};
    // When both are signalled the lower index wins, so readiness beats the
    // monitor's end. The monitor never frees a slot whose launch has not
    // completed, so the slot is still this launch's here.
    return os::WaitForMultipleObjects(2, objects, 0, os::Infinite) == os::WaitObject0 ? Readiness::ready
                                                                                       : Readiness::helperEnded;
}

// Called with a use of the slot held, after a successful readiness wait.
// From here on the slot is the exit monitor's to free; a helper that has
// already ended (its monitor saw no completed launch) is released here.
void CompleteLaunch(ProcessSlot* slot) {
    slot->launchCompleted.store(true, std::memory_order_seq_cst);
    if (slot->helperEnded.load(std::memory_order_seq_cst)) {  // see the monitor
        ReleaseEndedOutputs(slot);
        ReleaseProcessSlotKeepingEvents(slot);
    }
}

// Hands the parent's ends to the Java side (0 for a stream without a pipe)
// and, in the long form, what each stream got; the slot keeps the output
// ends for their release at the end. A channels array shorter than three
// leaves the VM's ArrayIndexOutOfBoundsException pending; the ends then stay
// with the pipes, which close them, and the command is asked to end, so
// nothing is left open.
void HandOverChannels(JNIEnv* env, jintArray channels, const ChannelsRequest& request, ProcessSlot* slot,
                      LaunchPipes* pipes) {
    jint ends[3];
    for (int stream = 0; stream < 3; stream++) ends[stream] = os::HandleToInt(pipes->parentEnd[stream].Get());
    env->SetIntArrayRegion(channels, 0, 3, ends);
    if (request.longForm && !env->ExceptionCheck()) {
        const jint outcome[4] = {pipes->got[0], pipes->got[1], pipes->got[2], 0};
        env->SetIntArrayRegion(channels, 3, 4, outcome);
    }
    if (env->ExceptionCheck()) {
        os::SetEvent(slot->eventTerm.load(std::memory_order_acquire));
        return;
    }
    if (request.longForm) {
        slot->outputEnds[0].store(pipes->parentEnd[1].Get(), std::memory_order_release);
        slot->outputEnds[1].store(pipes->parentEnd[2].Get(), std::memory_order_release);
    }
    for (os::UniqueHandle& end : pipes->parentEnd) end.Release();  // the Java side's from now on
}

// The readiness wait failed, the helper (if it ended) having told its
// reason in its exit code (protocol.h), which its monitor has recorded
// before its end. A long-form caller gets that reason; "Launching failed"
// otherwise, and for a helper that ended for another reason or still runs.
void ThrowLaunchFailure(JNIEnv* env, jintArray channels, const ChannelsRequest& request, const ProcessSlot* slot) {
    std::uint32_t exitCode = 0;
    const os::Dword reason =
        request.longForm && RecordedExitCode(slot->serial.load(std::memory_order_acquire), &exitCode)
            ? protocol::ReasonOfExitCode(exitCode)
            : 0;
    if (reason == 0) {
        ThrowByName(env, "java/io/IOException", "Launching failed");
        return;
    }
    TellReason(env, channels, request, reason);
    ThrowSystemError(env, reason);
}

// Steps from recording the helper's process id to the outcome of the
// readiness wait, under tableLock. Returns the serial, or 1 with the
// failure pending (for a helper that ended before it was ready "Launching
// failed", or, for a long-form caller, the reason that the helper told in its
// exit code; the system's reason for a monitor that could not start), once
// the helper has ended; the slot is kept only on success.
jint AwaitHelper(JNIEnv* env, jintArray channels, const ChannelsRequest& request, SlotReservation* reservation,
                 LaunchPipes* pipes, const os::ProcessInformation& info) {
    ProcessSlot* slot = reservation->Get();
    // tableLock: from recording the process id to the end of the readiness
    // wait. JNI calls (ThrowByName, SetIntArrayRegion) happen under it; the
    // monitor, raise and waitFor never take it.
    const TableLockGuard lock;
    slot->pid.store(static_cast<std::int32_t>(info.dwProcessId), std::memory_order_release);
    // The launch's own use keeps the monitor's release from closing the wait
    // event under the readiness wait; whoever lets go last finishes it.
    AcquireSlotUse(slot);
    const jint serial = slot->serial.load(std::memory_order_acquire);
    os::Dword error = 0;
    const Readiness readiness = AwaitReadiness(slot, info.hProcess, &error);
    if (readiness != Readiness::ready) {
        ReleaseSlotUse(slot);
        // The monitor that saw the helper end kept its code for a waitFor
        // that no failed launch has.
        std::uint32_t unread = 0;
        if (readiness == Readiness::helperEnded) TakeUnreadExitCode(serial, &unread);
        if (readiness == Readiness::noMonitor) {
            TellReason(env, channels, request, error);
            ThrowSystemError(env, error);
        } else {
            ThrowLaunchFailure(env, channels, request, slot);
        }
        return 1;  // the reservation releases the slot, the pipes their ends
    }
    HandOverChannels(env, channels, request, slot, pipes);
    CompleteLaunch(slot);
    ReleaseSlotUse(slot);
    reservation->Keep();
    return serial;
}

}  // namespace

// One cleanup path: every resource is held by a guard that starts at its
// "nothing" value (LaunchPipes, SlotReservation, LaunchText), so each
// return releases exactly what has been made so far.
jint Exec0(JNIEnv* env, jobjectArray cmdarray, jobjectArray envp, jstring dir, jintArray channels) {
    if (cmdarray == nullptr) {
        ThrowByName(env, "java/lang/NullPointerException", "No command line specified");
        return 0;
    }
    const ChannelsRequest request = ReadChannelsRequest(env, channels);
    LaunchPipes pipes;
    if (!CreateLaunchPipes(request, &pipes)) {
        const os::Dword error = os::GetLastError();
        if (!request.longForm) {
            ThrowByName(env, "java/io/IOException", "CreatePipe");
            return 0;
        }
        TellReason(env, channels, request, error);
        ThrowSystemError(env, error);
        return 0;
    }
    const jsize wordCount = env->GetArrayLength(cmdarray);
    const jsize entryCount = envp != nullptr ? env->GetArrayLength(envp) : 0;  // null: as an empty one

    SlotReservation reservation;
    ProcessSlot* slot = reservation.Get();
    if (slot == nullptr) {
        ThrowByName(env, "java/io/IOException", "Too many processes");
        return 0;
    }
    char breakName[eventNameSize], waitName[eventNameSize], termName[eventNameSize];
    FormatEventNames(slot, breakName, waitName, termName);
    os::Dword eventError = 0;
    if (const char* taken = PrepareSlotEvents(slot, breakName, waitName, termName, &eventError)) {
        char message[80];
        std::snprintf(message, sizeof message, "Cannot create event %s: the name already exists", taken);
        ThrowByName(env, "java/io/IOException", message);
        return 0;
    }
    if (eventError != 0) {
        ThrowSystemError(env, eventError);  // the reservation releases what was made
        return 0;
    }

    char commandLine[commandLineSize];
    LaunchText text;
    const std::int32_t prefixLength = FormatHelperPrefix(commandLine, breakName, waitName, termName);
    if (!AssembleLaunchText(env, cmdarray, wordCount, envp, entryCount, dir, commandLine, prefixLength, &text))
        return 0;

    os::ProcessInformation info{};
    os::Dword error = 0;
    const bool started = StartHelper(&pipes, &text, &info, &error);
    FreeLaunchText(&text);
    pipes.CloseChildEnds();  // the helper holds its own inherited copies
    if (!started) {
        TellReason(env, channels, request, error);
        ThrowSystemError(env, error);
        return -1;
    }
    // The process handle goes to the exit monitor; the control calls open
    // the process anew by its id.
    os::CloseHandle(info.hThread);
    return AwaitHelper(env, channels, request, &reservation, &pipes, info);
}
