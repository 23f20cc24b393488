// The operating-system operations that the library, the console helper and
// the tests use, under their Windows names and with their Windows meanings.
//
// This is the only header of the library's code that names operating-system
// types. Beside it, for the Linux console helper (and the test child) only:
// helper_linux.h, the layer's operations that only the helper runs,
// child_linux.h, the start of a child program that the layer and the helper
// share, and arch_linux.h, what both must know of the processor
// architecture. One folder per platform implements them:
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
// the named events (see CreateEventA) as its fd 3. For the console helper,
// which adopts it (helper_linux.h).
constexpr Dword CreateWithEventNamespace = 0x40000000;
// A creation flag of this layer's own: the program serves creations of
// itself (ServeCreations, helper_linux.h). The layer starts it once as a spawn server, at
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
constexpr Dword ErrorNotSupported = 50;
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
constexpr Dword ErrorNotSupported = 95;      // EOPNOTSUPP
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
// Only *totalAvailable is supported (buffer null, size 0): the bytes that
// ReadFile would give now without waiting (on Linux those of the next
// ReadFile, which may be fewer). Fails at the end of the data (Windows:
// ERROR_BROKEN_PIPE; Linux tells 0 there).
Bool PeekNamedPipe(Handle h, void* buffer, Dword size, Dword* read, Dword* totalAvailable, Dword* leftThisMessage);
// A new handle to one of this process's own standard streams (0 input, 1
// output, 2 error), inheritable, for a child's standard handle; the caller
// closes it. Null with the last error set when there is none, and on
// Windows with ErrorNotSupported for a console's handle, which a child in a
// console of its own cannot use (DuplicateHandle of GetStdHandle there).
Handle DuplicateStandardHandle(int which);
// The writers of the pipe whose reading end h is have ended (the command's
// end): what the pipe still holds is taken into the end's memory without
// waiting, at most the pipe's size, and when that meets the end of the data
// the system's descriptor is released; ReadFile then gives the bytes kept,
// then the end of the data. A pipe that a writer still holds (a descendant),
// or an end that another thread is reading, stays as it is: its reader meets
// the end itself. Windows: does nothing (a pipe handle is no scarce resource
// there; it goes at its close). Never fails.
void ReleaseEndedPipe(Handle h);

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
// process chooses at its first named event; a process started with
// CreateWithEventNamespace adopts its parent's (helper_linux.h).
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
    BeginThread,
    Malloc,
    Count
};
// Makes the nth call of op from now on (1: the next one) fail with error.
// One fault per operation can be armed at a time.
void Arm(Op op, unsigned nth, Dword error);
// Disarms every fault and sets every call count to zero.
void Reset();
// The calls of op since the last Reset, those that failed included; calls
// are counted from the first Reset or Arm of the process on.
unsigned Calls(Op op);
// Used by the platform files at the start of each operation: counts the call
// and, when its armed fault fires, sets the last error and returns true.
bool Fires(Op op);
}  // namespace fault

}  // namespace os
