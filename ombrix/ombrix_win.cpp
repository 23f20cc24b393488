// Windows: ombrix.exe, the console helper between the Trovik library and the
// user's command. Plain Win32; it does not use the library's os layer.
//
// The library starts it in a hidden console of its own, with its standard
// handles on the launch's three pipes and this command line:
//     "<dir>ombrix.exe" QXBreak... QXWait... QXTerm... <command>
// The three names are named manual-reset events that the library created;
// everything after the blank that follows the term name is the user's
// command line, which goes to CreateProcessW unchanged so that the command's
// own runtime splits it into words. The line is read as UTF-16
// (GetCommandLineW): the library starts us with CreateProcessW, and the
// ANSI code page would lose every character outside it.
//
// Messages to stderr are UTF-8.
//
// Threads:
//   main thread       starts the command, lets go of its own standard
//                     handles, then waits for its end or for the term event,
//                     and exits with the command's exit code once readiness
//                     has been given.
//   interrupt loop    sets the wait event (readiness, then each
//                     acknowledgement) and waits on the break event in one
//                     step; each pulse of the break event becomes a Ctrl-C.
//   (system)          the console's control thread runs IgnoreCtrlC below.
#include <windows.h>
#include <io.h>

#include <cstring>

#include "protocol/protocol.h"

namespace {

constexpr UINT exitNotForGeneralUse = protocol::exitNotForGeneralUse;
constexpr UINT exitCannotStart = protocol::exitCannotStart;
constexpr UINT exitTerminated = 1;

// Longer than any name that the library forms (a prefix and ten digits).
constexpr size_t nameRoom = 64;
// The longest command line that CreateProcessW takes, with its terminator.
constexpr size_t commandRoom = 32768;

struct Arguments {
    wchar_t breakName[nameRoom];
    wchar_t waitName[nameRoom];
    wchar_t termName[nameRoom];
    const wchar_t* command;  // the rest of our own command line
};

struct Events {
    HANDLE breakEvent;
    HANDLE waitEvent;
    HANDLE termEvent;
};

struct Command {
    HANDLE process;
    HANDLE job;  // null when the command could not be put into a job
};

// No interrupt taken yet when the command ended: the wait event is set, or
// the loop sets it within moments (its first set, or the acknowledgement of
// an interrupt that found it waiting there); the bound only guards against a
// loop that never runs. Once an interrupt was taken, the wait event is set,
// or a later interrupt has reset it and its acknowledgement may be on its way.
constexpr DWORD readinessGraceMs = 10000;
constexpr DWORD acknowledgeGraceMs = 50;

// How often a creation of the command that failed with ERROR_INTERNAL_ERROR
// is made (StartCommand).
constexpr int internalErrorAttempts = 3;

// Set by the interrupt loop when its wait first returns: a pulse, which the
// library sends only once it has seen the wait event set. Read by the main
// thread. (Set before the first set, a flag would let a loop that is slow to
// run be taken for one that has already offered readiness.)
volatile LONG interruptTaken = 0;

// --- Output ---------------------------------------------------------------

void WriteError(const char* text, size_t length) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(error, text, static_cast<DWORD>(length), &written, nullptr) || written == 0) return;
        text += written;
        length -= written;
    }
}

void WriteError(const char* text) { WriteError(text, std::strlen(text)); }

// UTF-16 text as UTF-8, in pieces of a fixed buffer.
void WriteError(const wchar_t* text, size_t length) {
    while (length > 0) {
        size_t piece = length < 256 ? length : 256;
        if (piece < length && text[piece - 1] >= 0xD800 && text[piece - 1] <= 0xDBFF) piece--;  // keep pairs whole
        char bytes[256 * 3];
        const int count = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(piece), bytes, sizeof bytes,
                                              nullptr, nullptr);
        if (count <= 0) return;
        WriteError(bytes, static_cast<size_t>(count));
        text += piece;
        length -= piece;
    }
}

void WriteDecimal(DWORD value) {
    char digits[10];
    size_t count = 0;
    do {
        digits[sizeof digits - ++count] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    WriteError(digits + sizeof digits - count, count);
}

[[noreturn]] void NotForGeneralUse() {
    WriteError(protocol::notForGeneralUseText);
    WriteError("\r\n");
    ExitProcess(exitNotForGeneralUse);
}

// The reason goes to the library in the exit code (protocol.h); only one
// that the code cannot carry is written out, as "ombrix: cannot start
// <command>: <system text>", since our stderr may be the JVM's own. The
// trailing blanks that the library puts behind every word are left out.
[[noreturn]] void CannotStart(const wchar_t* command, DWORD error) {
    const UINT code = protocol::CannotStartExitCode(error);
    if (code != exitCannotStart) ExitProcess(code);
    size_t length = wcslen(command);
    while (length > 0 && (command[length - 1] == L' ' || command[length - 1] == L'\t')) length--;
    WriteError("ombrix: cannot start ");
    WriteError(command, length);
    WriteError(": ");
    wchar_t text[512];
    const DWORD textLength = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                            MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
    if (textLength > 0) {
        WriteError(text, textLength);
    } else {
        WriteError("error ");
        WriteDecimal(error);
        WriteError("\r\n");
    }
    ExitProcess(exitCannotStart);
}

// --- Command line ---------------------------------------------------------

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

const wchar_t* SkipBlanks(const wchar_t* p) {
    while (IsBlank(*p)) p++;
    return p;
}

// Our own program name: quoted by the library, but a hand-made line may give
// it bare, in which case it ends at the first blank.
const wchar_t* SkipProgramName(const wchar_t* p) {
    if (*p == L'"') {
        p++;
        while (*p != L'\0' && *p != L'"') p++;
        if (*p == L'"') p++;
        return p;
    }
    while (*p != L'\0' && !IsBlank(*p)) p++;
    return p;
}

// Copies the run of non-blank characters at *p into name; false when there
// is none or it does not fit.
bool TakeName(const wchar_t** p, wchar_t* name) {
    const wchar_t* start = *p;
    const wchar_t* end = start;
    while (*end != L'\0' && !IsBlank(*end)) end++;
    const size_t length = static_cast<size_t>(end - start);
    if (length == 0 || length >= nameRoom) return false;
    std::memcpy(name, start, length * sizeof(wchar_t));
    name[length] = L'\0';
    *p = end;
    return true;
}

bool ParseCommandLine(const wchar_t* line, Arguments* arguments) {
    const wchar_t* p = SkipBlanks(SkipProgramName(line));
    if (!TakeName(&p, arguments->breakName)) return false;
    p = SkipBlanks(p);
    if (!TakeName(&p, arguments->waitName)) return false;
    p = SkipBlanks(p);
    if (!TakeName(&p, arguments->termName)) return false;
    if (IsBlank(*p)) p++;  // the one blank behind the term name; the rest is the command's
    arguments->command = p;
    return protocol::HasPrefix(arguments->breakName, protocol::breakPrefix) &&
           protocol::HasPrefix(arguments->waitName, protocol::waitPrefix) &&
           protocol::HasPrefix(arguments->termName, protocol::termPrefix);
}

bool OpenEvents(const Arguments& arguments, Events* events) {
    constexpr DWORD access = EVENT_ALL_ACCESS | SYNCHRONIZE;
    events->breakEvent = OpenEventW(access, FALSE, arguments.breakName);
    events->waitEvent = OpenEventW(access, FALSE, arguments.waitName);
    events->termEvent = OpenEventW(access, FALSE, arguments.termName);
    return events->breakEvent != nullptr && events->waitEvent != nullptr && events->termEvent != nullptr;
}

// --- Ctrl-C ---------------------------------------------------------------

// Runs on the console's control thread. The Ctrl-C that the interrupt loop
// sends reaches every process of the console, this one included; the helper
// lives on. Every other event (the console closing) gets the default
// handling.
BOOL WINAPI IgnoreCtrlC(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

// The interrupt loop. The first pass sets the wait event, which is the
// readiness that the library waits for; every later pass acknowledges the
// interrupt just delivered. Setting the wait event and starting to wait on
// the break event are one step, so a pulse that the library sends after it
// has seen the wait event set always finds this thread waiting.
// CTRL_C_EVENT with group 0 goes to every process of our console: the
// command, its descendants that share the console, and this helper.
// (CTRL_BREAK_EVENT is not delivered under Wine, so Ctrl-C is the one used.)
DWORD WINAPI InterruptLoop(void* parameter) {
    const Events* events = static_cast<const Events*>(parameter);
    for (;;) {
        if (SignalObjectAndWait(events->waitEvent, events->breakEvent, INFINITE, FALSE) == WAIT_FAILED) return 1;
        InterlockedExchange(&interruptTaken, 1);
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
}

// --- The command ----------------------------------------------------------

// With kill-on-close the system ends every process of the job when its last
// handle closes, which is at our end, by whatever cause (a helper killed
// with TerminateProcess included): the command never outlives its helper.
// Before an orderly exit after the command has ended by itself, the limit
// is taken off again, so that descendants which it left running are left
// alone, as on Linux.
bool SetKillOnClose(HANDLE job, bool kill) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != FALSE;
}

// Once the command exists, the helper closes its own standard handles: the
// command's pipes are then held only by the command and what it starts, so
// its closing of stdout gives the library's reader the end of the data at
// once, and a write to a stdin that it closed fails at once. The helper
// writes no message after this.
void LetGoOfStandardHandles() {
    constexpr DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE standard[3];
    for (int i = 0; i < 3; i++) {
        standard[i] = GetStdHandle(which[i]);
        SetStdHandle(which[i], nullptr);
    }
    // The C runtime's descriptors 0..2 hold duplicates of the standard
    // handles, or the handles themselves; a handle that one of them closes
    // is not closed a second time.
    for (int fd = 0; fd < 3; fd++) {
        const HANDLE own = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
        for (HANDLE& h : standard)
            if (h == own) h = nullptr;
        _close(fd);
    }
    for (int i = 0; i < 3; i++) {
        const HANDLE h = standard[i];
        bool closed = h == nullptr || h == INVALID_HANDLE_VALUE;
        for (int j = 0; j < i && !closed; j++) closed = standard[j] == h;  // stdout and stderr may share one
        if (!closed) CloseHandle(h);
    }
}

// Creates the command suspended, inheriting exactly its three standard
// handles and nothing else of ours that is inheritable (the C runtime's own
// descriptors may hold inheritable duplicates of them): a command holding
// such a copy would keep its pipes open after closing its own ends.
BOOL CreateCommandProcess(wchar_t* line, STARTUPINFOW* startup, PROCESS_INFORMATION* information) {
    HANDLE inherit[3];
    DWORD count = 0;
    const HANDLE standard[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
    for (const HANDLE h : standard) {
        bool listed = h == nullptr || h == INVALID_HANDLE_VALUE;
        for (DWORD i = 0; i < count && !listed; i++) listed = inherit[i] == h;
        if (!listed) inherit[count++] = h;
    }
    alignas(8) static unsigned char room[256];
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails by design, giving the size
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(room);
    if (count == 0 || size > sizeof room || !InitializeProcThreadAttributeList(list, 1, 0, &size))
        return CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, startup,
                              information);
    BOOL created = FALSE;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, count * sizeof(HANDLE),
                                  nullptr, nullptr)) {
        STARTUPINFOEXW extended{};
        extended.StartupInfo = *startup;
        extended.StartupInfo.cb = sizeof extended;
        extended.lpAttributeList = list;
        created = CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                 nullptr, nullptr, &extended.StartupInfo, information);
    }
    DeleteProcThreadAttributeList(list);
    return created;
}

// Starts the command suspended in our own console and process group, with
// our standard handles, and puts it into a job before it runs a single
// instruction, so that everything it starts belongs to the job too.
// Exits with 121 when the command cannot be started.
Command StartCommand(const wchar_t* command) {
    static wchar_t line[commandRoom];  // CreateProcessW may write into its command line
    if (*SkipBlanks(command) == L'\0') CannotStart(command, ERROR_FILE_NOT_FOUND);
    const size_t length = wcslen(command);
    if (length >= commandRoom) CannotStart(command, ERROR_FILENAME_EXCED_RANGE);

    // An ignore-Ctrl-C flag that we inherited would pass on to the command
    // and leave it deaf to interrupts; the command gets the normal handling.
    SetConsoleCtrlHandler(nullptr, FALSE);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION information{};
    // No CREATE_NEW_PROCESS_GROUP: the command must stay in our group, the
    // one that our Ctrl-C reaches.
    // ERROR_INTERNAL_ERROR is made good by starting again, as the library
    // does for its own creation of the helper (os_win.cpp): Wine gives it
    // under load when the new process died in its start-up, before any code
    // of the command ran, and leaves no process behind. The line is copied
    // again for each attempt, which CreateProcessW may have written into.
    BOOL created = FALSE;
    for (int attempt = 0; attempt < internalErrorAttempts && !created; attempt++) {
        std::memcpy(line, command, (length + 1) * sizeof(wchar_t));
        created = CreateCommandProcess(line, &startup, &information);
        if (!created && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    if (!created) CannotStart(command, GetLastError());

    // Where no job can be had, termination falls back to ending the command
    // alone, and a killed helper leaves it running.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job != nullptr && (!SetKillOnClose(job, true) || !AssignProcessToJobObject(job, information.hProcess))) {
        CloseHandle(job);
        job = nullptr;
    }
    // Before the command runs a single instruction: nothing that it does
    // can see our copies of its pipe ends.
    LetGoOfStandardHandles();
    ResumeThread(information.hThread);
    CloseHandle(information.hThread);
    return Command{information.hProcess, job};
}

void Terminate(const Command& command) {
    if (command.job == nullptr || !TerminateJobObject(command.job, exitTerminated)) {
        TerminateProcess(command.process, exitTerminated);
    }
}

// Waits for the command's end or for the term event, and gives the
// command's exit code. On term the whole job ends first; on the command's
// own end, whatever it left running is left alone.
DWORD AwaitCommand(const Command& command, const Events& events) {
    const HANDLE handles[2] = {command.process, events.termEvent};
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result != WAIT_OBJECT_0) {
        if (result == WAIT_OBJECT_0 + 1) Terminate(command);
        WaitForSingleObject(command.process, INFINITE);
    } else if (command.job != nullptr) {
        SetKillOnClose(command.job, false);
    }
    DWORD code = exitTerminated;
    GetExitCodeProcess(command.process, &code);
    return code;
}

}  // namespace

int main() {
    Arguments arguments{};
    if (!ParseCommandLine(GetCommandLineW(), &arguments)) NotForGeneralUse();
    static Events events{};  // read by the interrupt loop until the process exits
    if (!OpenEvents(arguments, &events)) NotForGeneralUse();

    // The loop thread is made before the command, held until the command
    // runs, so that a thread that cannot be made never leaves a command
    // running without readiness.
    HANDLE loop = CreateThread(nullptr, 0, InterruptLoop, &events, CREATE_SUSPENDED, nullptr);
    if (loop == nullptr) CannotStart(arguments.command, GetLastError());

    const Command command = StartCommand(arguments.command);
    SetConsoleCtrlHandler(IgnoreCtrlC, TRUE);
    ResumeThread(loop);

    // Ends at once when the command has ended, whatever its descendants
    // still hold: the helper reads none of the pipes. But never before it
    // has set the wait event once: a command that ends at once must not end
    // before readiness (the library would report "Launching failed"). After
    // readiness nothing holds it long: the library frees the slot of an
    // ended helper whether or not an interrupt was acknowledged.
    const DWORD exitCode = AwaitCommand(command, events);
    const HANDLE readiness[2] = {events.waitEvent, loop};
    const bool interrupted = InterlockedCompareExchange(&interruptTaken, 0, 0) != 0;
    WaitForMultipleObjects(2, readiness, FALSE, interrupted ? acknowledgeGraceMs : readinessGraceMs);
    ExitProcess(exitCode);
}
