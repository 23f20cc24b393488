// The operating-system operations that the library, the console helper and
// the tests use, under their Windows names and with their Windows meanings.
//
// This is the only header that names operating-system types. One folder per
// platform implements it:
//   win/os_win.cpp  Windows: a thin pass-through to kernel32 and the C runtime.
//   linux/          Linux: gives the rest of the code the kernel behaviour it
//                   was written against (handles, pipes, named manual-reset
//                   events, waitable threads and processes), a file per
//                   subject with a private header, linux/internal.h.
// fault.cpp, shared by both, is the fault-injection seam: a test can make the
// Nth call of an operation fail with an error code of its choosing.
//
// Error codes are the platform's own: Windows error codes on Windows, errno
// values on Linux. Code outside os/ names only the constants below.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define OS_STDCALL __stdcall
#else
#define OS_STDCALL
#endif

namespace os {

using Handle = void*;
using Dword = std::uint32_t;
using Bool = int;

// A handle value carried in a Java int. Handles are 32 bits wide on win32;
// on Win64 only the low 32 bits of a kernel handle are significant and the
// value sign-extends back; on Linux handles are small positive numbers.
inline std::int32_t HandleToInt(Handle h) { return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(h)); }
inline Handle IntToHandle(std::int32_t v) { return reinterpret_cast<Handle>(static_cast<std::intptr_t>(v)); }

constexpr Dword Infinite = 0xFFFFFFFFu;
constexpr Dword WaitObject0 = 0;
constexpr Dword WaitTimeout = 258;
constexpr Dword WaitFailed = 0xFFFFFFFFu;
constexpr Dword StillActive = 259;
constexpr Dword ProcessAllAccess = 0x1F0FFF;
constexpr Dword EventAllAccess = 0x1F0003;
constexpr Dword HandleFlagInherit = 0x1;
constexpr Dword CreateNewConsole = 0x10;
constexpr Dword CreateNoWindow = 0x08000000;
constexpr Dword CreateUnicodeEnvironment = 0x400;
#if defined(_WIN32)
constexpr Dword CreateWithEventNamespace = 0;  // nothing to hand over: events are the session's
constexpr Dword CreateFromServer = 0;          // every creation is the system's own
#else
// A creation flag of this layer's own: the child receives the directory of
// the named events (see CreateEventA) as its fd 3, eventNamespaceFd. For the
// console helper, which adopts it with UseEventNamespace.
constexpr Dword CreateWithEventNamespace = 0x40000000;
constexpr int eventNamespaceFd = 3;
// A creation flag of this layer's own: the program serves creations of
// itself (ServeCreations). The layer starts it once as a spawn server, at
// the first such creation, and has it fork a copy of itself for this and
// every later creation of the same program, which then runs without an
// exec. Everything else is as for any creation; a program that does not
// serve, or a request too large for the server, is started as usual.
constexpr Dword CreateFromServer = 0x20000000;
#endif
constexpr Dword StartfUseShowWindow = 0x1;
constexpr Dword StartfUseStdHandles = 0x100;
constexpr std::uint16_t SwHide = 0;
constexpr Dword FormatMessageAllocateBuffer = 0x100;
constexpr Dword FormatMessageIgnoreInserts = 0x200;
constexpr Dword FormatMessageFromSystem = 0x1000;
constexpr Dword LangUserDefault = 0x400;  // MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
constexpr std::size_t MaxPath = 260;

#if defined(_WIN32)
constexpr Dword ErrorInvalidHandle = 6;
constexpr Dword ErrorNotEnoughMemory = 8;
constexpr Dword ErrorBrokenPipe = 109;
constexpr Dword ErrorFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
constexpr Dword ErrorMoreData = 234;
constexpr Dword ErrorAlreadyExists = 183;
constexpr char PathSeparator = '\\';
constexpr const char* ExecutableSuffix = ".exe";
#else
// Linux reports errno values. A pipe read never fails for a closed writer or
// a long message (it reports the end of the data), so the two read codes that
// the stream code tests for are the nearest errno values, which such a read
// never gives.
constexpr Dword ErrorInvalidHandle = 9;      // EBADF
constexpr Dword ErrorNotEnoughMemory = 12;   // ENOMEM
constexpr Dword ErrorBrokenPipe = 32;        // EPIPE
constexpr Dword ErrorFilenameTooLong = 36;   // ENAMETOOLONG
constexpr Dword ErrorMoreData = 90;          // EMSGSIZE
constexpr Dword ErrorAlreadyExists = 17;     // EEXIST
constexpr char PathSeparator = '/';
constexpr const char* ExecutableSuffix = "";
#endif

struct SecurityAttributes {
    Dword nLength;
    void* lpSecurityDescriptor;
    Bool bInheritHandle;
};

// The members of STARTUPINFOA that the library sets; every other member of
// the system's structure is zero.
struct StartupInfo {
    Dword cb;
    Dword dwFlags;
    std::uint16_t wShowWindow;
    Handle hStdInput;
    Handle hStdOutput;
    Handle hStdError;
};

struct ProcessInformation {
    Handle hProcess;
    Handle hThread;
    Dword dwProcessId;
    Dword dwThreadId;
};

// Storage for one CRITICAL_SECTION (Windows) or mutex (Linux).
struct CriticalSection {
    alignas(8) unsigned char opaque[48];
};

// The lead-byte ranges of the ANSI code page, as GetCPInfo gives them: up to
// five pairs of first and last byte, ended by a pair of zeros. All zero for a
// code page whose characters are one byte long.
struct LeadByteRanges {
    unsigned char bytes[12];
};

using ThreadRoutine = unsigned(OS_STDCALL*)(void*);

// The character of the system's own text, in which CreateProcess takes its
// command line, environment block and directory (the generic-text TCHAR):
// on Windows a UTF-16 code unit (the W calls' WCHAR, as char16_t so that the
// code that fills it is the same on every target); on Linux a byte of
// standard UTF-8, which the kernel passes on as it stands.
#if defined(_WIN32)
using Tchar = char16_t;
#else
using Tchar = char;
#endif

// --- Errors ---------------------------------------------------------------
Dword GetLastError();
void SetLastError(Dword code);
// Only FORMAT_MESSAGE_ALLOCATE_BUFFER | IGNORE_INSERTS | FROM_SYSTEM is
// supported: *buffer receives a NUL-terminated text that LocalFree releases.
// Returns the text's length, or 0 when the system has no text for the code.
Dword FormatMessageA(Dword flags, const void* source, Dword messageId, Dword languageId, char** buffer, Dword size,
                     void* arguments);
void* LocalFree(void* memory);

// --- Handles, pipes and files --------------------------------------------
Bool CloseHandle(Handle h);
Bool CreatePipe(Handle* readEnd, Handle* writeEnd, const SecurityAttributes* attributes, Dword sizeHint);
Bool SetHandleInformation(Handle h, Dword mask, Dword flags);
Bool ReadFile(Handle h, void* buffer, Dword toRead, Dword* read, void* overlapped);
Bool WriteFile(Handle h, const void* buffer, Dword toWrite, Dword* written, void* overlapped);

// Owns one handle and closes it when it goes out of scope; null is the
// "nothing" value, which is never closed. Release gives the handle up
// without closing it; Reset closes it at once.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle h) : handle(h) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    Handle Get() const { return handle; }
    // For a call that fills in a handle: whatever was held is closed first.
    Handle* Out() {
        Reset();
        return &handle;
    }
    Handle Release() {
        const Handle h = handle;
        handle = nullptr;
        return h;
    }
    void Reset() {
        if (handle != nullptr) CloseHandle(handle);
        handle = nullptr;
    }

private:
    Handle handle = nullptr;
};

// --- Events ---------------------------------------------------------------
// Named manual-reset events shared with the console helper. CreateEventA
// opens an existing event of the same name in the state that it has (on
// Linux, only one that this process created; see the Linux layer).
Handle CreateEventA(const SecurityAttributes* attributes, Bool manualReset, Bool initialState, const char* name);
Handle OpenEventA(Dword access, Bool inherit, const char* name);
Bool SetEvent(Handle h);
#if !defined(_WIN32)
// Linux: named events live in a private directory of the user's, which a
// process chooses at its first named event. A process started with
// CreateWithEventNamespace adopts its parent's instead: UseEventNamespace
// checks that fd is a directory of ours with mode 0700 and takes it over
// (EACCES when it is not, EBUSY when a namespace is in use already).
// CloseEventNamespace closes it; events opened before stay usable, and no
// named event can be created or opened afterwards (EBADF).
Bool UseEventNamespace(int fd);
void CloseEventNamespace();
// Sets the namespace up now, as the first named event would: the library's
// load handler calls it, so that the event files of dead processes go at
// the library's load. A failure is left to the first named event to report.
void SetUpEventNamespace();
#endif
Bool ResetEvent(Handle h);
// Releases exactly the threads waiting at this moment; leaves the event reset.
Bool PulseEvent(Handle h);

// --- Waiting --------------------------------------------------------------
// Events, threads and processes are waitable. With several objects and
// waitAll FALSE the lowest signalled index wins.
Dword WaitForSingleObject(Handle h, Dword milliseconds);
Dword WaitForMultipleObjects(Dword count, const Handle* handles, Bool waitAll, Dword milliseconds);
// Signals one object and starts to wait on another as one step: a pulse of
// the awaited event that comes after the signal is never missed.
Dword SignalObjectAndWait(Handle toSignal, Handle toWaitOn, Dword milliseconds, Bool alertable);
#if !defined(_WIN32)
// Linux: SignalObjectAndWait in two steps, so that the wait may come later
// and on another thread. ReadEventState reads the event's state now;
// WaitForEventSince waits as a WaitForSingleObject begun at that reading
// would: it returns at once for a pulse or a set that came since. The
// console helper reads its break event before it sets readiness, and its
// interrupt thread, started afterwards, waits from that reading, so no
// pulse between the two is missed. Events only (EINVAL for other handles).
struct EventState {
    Dword word = 0;
};
Bool ReadEventState(Handle h, EventState* state);
Dword WaitForEventSince(Handle h, EventState since, Dword milliseconds);
// WaitForMultipleObjects over events, each waited on from its own reading
// (the lowest index wins). Events only (EINVAL for other handles).
Dword WaitForEventsSince(Dword count, const Handle* handles, const EventState* since, Dword milliseconds);
// True when a wait over several events, named ones among them, sleeps in one
// system call until one changes (futex_waitv, Linux 5.16). Otherwise such a
// wait looks at all but the first named event again every millisecond: fine
// for a short wait, not for one that lasts as long as a command runs.
bool WaitsOnEventsTogether();
// For a program that owns its SIGCHLD (the console helper; never a JVM): an
// unnamed manual-reset event that becomes set once the child `pid` has ended,
// which stays unreaped (its exit is looked at with WNOWAIT). A SIGCHLD
// handler, installed here for the rest of the process's life, sets it;
// SA_RESTART, and it keeps errno. Until then it reaps every other child that
// ends (the helper's inherited orphans). One child per process; null with the last
// error set on failure, EBUSY for a second call, ENOSYS in a ThreadSanitizer
// build (whose deferred handlers would not run in a wait).
Handle WatchChildEnd(Dword pid);
#endif

// --- Processes and threads ------------------------------------------------
Bool CreateProcessA(const char* applicationName, char* commandLine, const SecurityAttributes* processAttributes,
                    const SecurityAttributes* threadAttributes, Bool inheritHandles, Dword creationFlags,
                    void* environment, const char* currentDirectory, StartupInfo* startupInfo,
                    ProcessInformation* processInformation);
// CreateProcessA in the system's own text: CreateProcessW on Windows, where
// an environment block needs CREATE_UNICODE_ENVIRONMENT; on Linux the same
// as CreateProcessA. The fault seam counts it as CreateProcessA.
Bool CreateProcess(const Tchar* applicationName, Tchar* commandLine, const SecurityAttributes* processAttributes,
                   const SecurityAttributes* threadAttributes, Bool inheritHandles, Dword creationFlags,
                   void* environment, const Tchar* currentDirectory, StartupInfo* startupInfo,
                   ProcessInformation* processInformation);
Handle OpenProcess(Dword access, Bool inherit, Dword processId);
Bool GetExitCodeProcess(Handle process, Dword* exitCode);
// The id of the process behind a process handle; 0 on failure.
Dword GetProcessId(Handle process);
Dword GetCurrentProcessId();
// The C runtime's thread start. The thread holds a reference on the module
// that started it until its routine has returned, so an unload while it runs
// never leaves it executing unmapped code. Returns 0 on failure.
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadRoutine routine, void* argument,
                              unsigned flags, unsigned* threadId);
#if !defined(_WIN32)
// Linux: the spawn server's side of CreateFromServer. A program started as
// "program serveArgument" calls ServeCreations(argv) first thing; it serves
// the process that started it, through the socket that it finds as its fd
// 3, and returns only when it was not started so (false: the program then
// treats its command line as it would otherwise). Each served creation runs
// in a forked child of the server, set up as CreateProcessA sets up a child
// (standard descriptors, fd 3, directory, session, signals, environment),
// which then calls main(argc, argv) with the creation's words and exits with
// its result; main calls AnnounceStarted once it runs as asked. Unlike a
// started program, a served one holds one descriptor more: its socket to the
// layer (close-on-exec), for the announcements. The server ends once the
// process that it serves has gone and every child of its own has ended and
// been reaped.
constexpr char serveArgument[] = "QXServe";
bool ServeCreations(int argc, char** argv, int (*main)(int argc, char** argv));
// In such a forked child: tells the process that asked for the creation that
// the child runs as asked. That process's CreateProcessA waits for this, or
// for the child's end (it then succeeds, with a process that has ended); a
// failed step of the child's set-up fails it with its errno. Once is enough;
// later calls, and calls in a process that was not served, do nothing.
void AnnounceStarted();
// In such a forked child: tells the process that asked for the creation the
// exit code that this process is about to exit with. Its process object is
// signalled from then on, with that exit code, without waiting for the exit
// to run its course: the caller exits at once with the same code and changes
// nothing that another process can see in between. Does nothing in a process
// that was not served.
void AnnounceExit(Dword exitCode);
#endif

// --- Locks ----------------------------------------------------------------
void InitializeCriticalSection(CriticalSection* section);
void DeleteCriticalSection(CriticalSection* section);
void EnterCriticalSection(CriticalSection* section);
void LeaveCriticalSection(CriticalSection* section);

// --- Module and code page -------------------------------------------------
// The module that contains the given code or data address.
void* ModuleOf(const void* address);
// The module's full file name (on Linux canonical: symlinks resolved).
// Returns the length written without the terminator; a name that does not
// fit is cut to size - 1 bytes and the result is size, as on Windows.
Dword GetModuleFileNameA(void* module, char* fileName, Dword size);
// The same in the system's own text: GetModuleFileNameW on Windows, the A
// form on Linux.
Dword GetModuleFileName(void* module, Tchar* fileName, Dword size);
LeadByteRanges AnsiCodePageLeadBytes();
// Text in the ANSI code page (moduleDirectory's form) in the system's own
// text: length bytes in, the units written out (at most length), or -1.
// Windows: MultiByteToWideChar of the ANSI code page. Linux: a copy, since
// the bytes of a file name are the kernel's own already.
std::int32_t AnsiToText(const char* text, std::int32_t length, Tchar* out);

// --- C runtime ------------------------------------------------------------
void* Malloc(std::size_t size);
void Free(void* memory);
char* StrDup(const char* text);

// --- Fault injection ------------------------------------------------------
namespace fault {
enum class Op : int {
    CloseHandle,
    CreatePipe,
    ReadFile,
    WriteFile,
    FormatMessageA,
    CreateEventA,
    CreateProcessA,
    OpenProcess,
    WaitForSingleObject,
    WaitForMultipleObjects,
    BeginThread,
    Malloc,
    StrDup,
    Count
};
// Makes the nth call of op from now on (1: the next one) fail with error.
// One fault per operation can be armed at a time.
void Arm(Op op, unsigned nth, Dword error);
// Disarms every fault and sets every call count to zero.
void Reset();
// The calls of op since the last Reset, those that failed included.
unsigned Calls(Op op);
// Used by the platform files at the start of each operation: counts the call
// and, when its armed fault fires, sets the last error and returns true.
bool Fires(Op op);
}  // namespace fault

}  // namespace os
