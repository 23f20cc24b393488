// Windows (win32 and Win64): the operations of os.h as a thin pass-through to
// kernel32 and the C runtime. This is the only file of the library that
// includes <windows.h>.
//
// Every operation that fault.cpp can break starts with fault::Fires, which
// sets the last error; the operation then returns its usual failure value
// without calling the system.
#include "os/os.h"

#include <windows.h>
#include <process.h>

// <windows.h> maps the generic-text names onto their A or W forms; here they
// name the layer's own operations of os.h.
#undef CreateProcess
#undef GetModuleFileName

#include <cstdlib>
#include <cstring>
#include <new>

namespace os {

namespace {

using fault::Fires;
using fault::Op;

// os.h repeats a handful of system constants so that the rest of the code
// never needs <windows.h>; they must be the system's own values.
static_assert(Infinite == INFINITE);
static_assert(WaitObject0 == WAIT_OBJECT_0);
static_assert(WaitTimeout == WAIT_TIMEOUT);
static_assert(WaitFailed == WAIT_FAILED);
static_assert(StillActive == STILL_ACTIVE);
static_assert(ProcessAllAccess == 0x1F0FFF);
static_assert(EventAllAccess == EVENT_ALL_ACCESS);
static_assert(HandleFlagInherit == HANDLE_FLAG_INHERIT);
static_assert(CreateNewConsole == CREATE_NEW_CONSOLE);
static_assert(CreateNoWindow == CREATE_NO_WINDOW);
static_assert(CreateUnicodeEnvironment == CREATE_UNICODE_ENVIRONMENT);
static_assert(sizeof(Tchar) == sizeof(WCHAR));
static_assert(StartfUseShowWindow == STARTF_USESHOWWINDOW);
static_assert(StartfUseStdHandles == STARTF_USESTDHANDLES);
static_assert(SwHide == SW_HIDE);
static_assert(FormatMessageAllocateBuffer == FORMAT_MESSAGE_ALLOCATE_BUFFER);
static_assert(FormatMessageIgnoreInserts == FORMAT_MESSAGE_IGNORE_INSERTS);
static_assert(FormatMessageFromSystem == FORMAT_MESSAGE_FROM_SYSTEM);
static_assert(LangUserDefault == MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT));
static_assert(MaxPath == MAX_PATH);
static_assert(ErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(ErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
static_assert(ErrorBrokenPipe == ERROR_BROKEN_PIPE);
static_assert(ErrorFilenameTooLong == ERROR_FILENAME_EXCED_RANGE);
static_assert(ErrorMoreData == ERROR_MORE_DATA);
static_assert(ErrorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(ErrorNotSupported == ERROR_NOT_SUPPORTED);
static_assert(sizeof(Dword) == sizeof(DWORD));
static_assert(sizeof(Handle) == sizeof(HANDLE));

// The critical section lives in the caller's opaque storage.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::opaque));
static_assert(alignof(CRITICAL_SECTION) <= alignof(CriticalSection));

CRITICAL_SECTION* SystemSection(CriticalSection* section) {
    return reinterpret_cast<CRITICAL_SECTION*>(section->opaque);
}

// A null pointer stays null: the system then uses its defaults.
struct SystemAttributes {
    SECURITY_ATTRIBUTES value;
    SECURITY_ATTRIBUTES* pointer;
};

SystemAttributes ToSystem(const SecurityAttributes* attributes) {
    SystemAttributes result{};
    if (attributes != nullptr) {
        result.value.nLength = sizeof(SECURITY_ATTRIBUTES);
        result.value.lpSecurityDescriptor = attributes->lpSecurityDescriptor;
        result.value.bInheritHandle = attributes->bInheritHandle;
        result.pointer = &result.value;
    }
    return result;
}

// The narrow and the wide calls, told apart by their character type.
template <typename Char>
struct ProcessCalls;

template <>
struct ProcessCalls<char> {
    using Startup = STARTUPINFOA;
    using StartupEx = STARTUPINFOEXA;
    static BOOL Create(const char* application, char* line, SECURITY_ATTRIBUTES* process,
                       SECURITY_ATTRIBUTES* thread, BOOL inherit, DWORD flags, void* environment,
                       const char* directory, Startup* startup, PROCESS_INFORMATION* information) {
        return ::CreateProcessA(application, line, process, thread, inherit, flags, environment, directory, startup,
                                information);
    }
};

template <>
struct ProcessCalls<wchar_t> {
    using Startup = STARTUPINFOW;
    using StartupEx = STARTUPINFOEXW;
    static BOOL Create(const wchar_t* application, wchar_t* line, SECURITY_ATTRIBUTES* process,
                       SECURITY_ATTRIBUTES* thread, BOOL inherit, DWORD flags, void* environment,
                       const wchar_t* directory, Startup* startup, PROCESS_INFORMATION* information) {
        return ::CreateProcessW(application, line, process, thread, inherit, flags, environment, directory, startup,
                                information);
    }
};

template <typename Startup>
Startup ToSystem(const StartupInfo& info) {
    Startup result{};
    result.cb = sizeof(Startup);
    result.dwFlags = info.dwFlags;
    result.wShowWindow = info.wShowWindow;
    result.hStdInput = info.hStdInput;
    result.hStdOutput = info.hStdOutput;
    result.hStdError = info.hStdError;
    return result;
}

// The handles that a launch with standard handles lets its child inherit:
// the three standard handles, each once (the list must not repeat a handle),
// without the null and invalid values, which are no handles to inherit.
struct InheritList {
    HANDLE handles[3];
    DWORD count;
};

template <typename Startup>
InheritList StdHandlesToInherit(const Startup& info) {
    InheritList list{};
    const HANDLE candidates[] = {info.hStdInput, info.hStdOutput, info.hStdError};
    for (HANDLE h : candidates) {
        if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
        bool seen = false;
        for (DWORD i = 0; i < list.count; i++) seen = seen || list.handles[i] == h;
        if (!seen) list.handles[list.count++] = h;
    }
    return list;
}

// Room for an attribute list of one attribute. InitializeProcThreadAttributeList
// asks for 48 bytes on Win64 and 32 on win32; the rest is headroom for
// another system's bookkeeping, and the size is checked at every call.
constexpr SIZE_T attributeListRoom = 128;

// Ends a PROC_THREAD_ATTRIBUTE_LIST that was initialised in caller storage,
// leaving the last error of the failed call before it untouched.
struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() {
        const DWORD error = ::GetLastError();
        DeleteProcThreadAttributeList(list);
        ::SetLastError(error);
    }
};

// A process creation that lets the child inherit exactly the handles of the
// list. Without this, every inheritable handle of the calling process goes
// along: above all the pipe ends of other launches that are in flight on
// other threads, which a helper would then hold open for as long as it runs,
// so that those launches never see the end of their data.
template <typename Char>
BOOL CreateProcessInheritingOnly(const InheritList& inherit, const Char* applicationName, Char* commandLine,
                                 SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                                 DWORD creationFlags, void* environment, const Char* currentDirectory,
                                 const typename ProcessCalls<Char>::Startup& startup,
                                 PROCESS_INFORMATION* information) {
    alignas(16) unsigned char storage[attributeListRoom];
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails by design, giving the size
    if (size == 0 || size > sizeof storage) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage);
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return FALSE;
    AttributeListGuard guard{list};
    // The list is read by the process creation, so `inherit` must outlive
    // the call, which it does: it belongs to our caller.
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, const_cast<HANDLE*>(inherit.handles),
                                   inherit.count * sizeof(HANDLE), nullptr, nullptr)) {
        return FALSE;
    }
    typename ProcessCalls<Char>::StartupEx extended{};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = list;
    return ProcessCalls<Char>::Create(applicationName, commandLine, processAttributes, threadAttributes, TRUE,
                                      creationFlags | EXTENDED_STARTUPINFO_PRESENT, environment, currentDirectory,
                                      &extended.StartupInfo, information);
}

// One process creation, narrow or wide: with STARTF_USESTDHANDLES and
// inheritance on, the child inherits the three standard handles and nothing
// else (see CreateProcessInheritingOnly); otherwise the call goes to the
// system as given.
template <typename Char>
BOOL CreateProcessOnce(const Char* applicationName, Char* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                       SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                       void* environment, const Char* currentDirectory,
                       const typename ProcessCalls<Char>::Startup& startup, PROCESS_INFORMATION* information) {
    if (inheritHandles && (startup.dwFlags & STARTF_USESTDHANDLES) != 0) {
        const InheritList inherit = StdHandlesToInherit(startup);
        if (inherit.count > 0) {
            return CreateProcessInheritingOnly(inherit, applicationName, commandLine, processAttributes,
                                               threadAttributes, creationFlags, environment, currentDirectory,
                                               startup, information);
        }
        inheritHandles = FALSE;  // nothing to inherit: the same as inheriting nothing at all
    }
    auto copy = startup;
    return ProcessCalls<Char>::Create(applicationName, commandLine, processAttributes, threadAttributes,
                                      inheritHandles, creationFlags, environment, currentDirectory, &copy,
                                      information);
}

// How often a creation that failed with ERROR_INTERNAL_ERROR is made again.
constexpr int internalErrorAttempts = 3;

// The process creation of CreateProcessA and CreateProcess. A failure leaves
// the system's error in GetLastError.
//
// ERROR_INTERNAL_ERROR ("Internal error.") is made good by starting again.
// Wine gives it, about once in a few thousand creations under load, when
// the new process died in its own start-up before it reported itself
// started (and so before its first instruction of program code), with no
// exit status of its own: its fixed shared page could not be mapped
// ("failed to map the shared user data: c0000018", an address-space clash).
// No process is left behind by a failed creation, so nothing of the command
// has run and a second creation is safe. The fault seam fires per attempt.
template <typename Char>
Bool CreateProcessRetrying(const Char* applicationName, Char* commandLine, const SecurityAttributes* processAttributes,
                           const SecurityAttributes* threadAttributes, Bool inheritHandles, Dword creationFlags,
                           void* environment, const Char* currentDirectory, StartupInfo* startupInfo,
                           ProcessInformation* processInformation) {
    using Startup = typename ProcessCalls<Char>::Startup;
    SystemAttributes processSystem = ToSystem(processAttributes);
    SystemAttributes threadSystem = ToSystem(threadAttributes);
    Startup startup{};
    startup.cb = sizeof startup;
    if (startupInfo != nullptr) startup = ToSystem<Startup>(*startupInfo);
    PROCESS_INFORMATION information{};
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < internalErrorAttempts; attempt++) {
        ok = !Fires(Op::CreateProcessA) &&
             CreateProcessOnce(applicationName, commandLine, processSystem.pointer, threadSystem.pointer,
                               inheritHandles, creationFlags, environment, currentDirectory, startup, &information);
        if (ok || ::GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    if (ok && processInformation != nullptr) {
        processInformation->hProcess = information.hProcess;
        processInformation->hThread = information.hThread;
        processInformation->dwProcessId = information.dwProcessId;
        processInformation->dwThreadId = information.dwThreadId;
    }
    return ok;
}

// --- Thread start ---------------------------------------------------------

// What the trampoline needs; allocated by _beginthreadex below and freed by
// the new thread once it has read it.
struct ThreadStart {
    ThreadRoutine routine;
    void* argument;
    HMODULE module;  // a counted reference, given up as the thread ends
};

// The new thread's first code. It runs the caller's routine and then gives
// up the module reference and ends the thread in one call that never
// returns here, so no instruction of this module runs after the reference is
// gone. Ending with ExitThread is safe for a thread of msvcrt.dll's
// _beginthreadex: the runtime frees its per-thread data when the thread
// detaches, and the handle that _beginthreadex returned stays valid until
// its owner closes it.
unsigned __stdcall RunThread(void* record) {
    const ThreadStart start = *static_cast<ThreadStart*>(record);
    std::free(record);
    const unsigned result = start.routine(start.argument);
    FreeLibraryAndExitThread(start.module, result);
}

// A counted reference on the module that contains this file's code.
HMODULE ReferenceOwnModule() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&RunThread), &module)) {
        return nullptr;
    }
    return module;
}

// FreeLibrary without disturbing the error that the caller is reporting.
void ReleaseModule(HMODULE module) {
    const DWORD error = ::GetLastError();
    FreeLibrary(module);
    ::SetLastError(error);
}

}  // namespace

// --- Errors ---------------------------------------------------------------

Dword GetLastError() { return ::GetLastError(); }

void SetLastError(Dword code) { ::SetLastError(code); }

Dword FormatMessageA(Dword flags, const void* source, Dword messageId, Dword languageId, char** buffer, Dword size,
                     void* arguments) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER *buffer is only an output; it is
    // cleared first so that a failure never leaves the caller a stale
    // pointer to release.
    if (buffer != nullptr && (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) *buffer = nullptr;
    if (Fires(Op::FormatMessageA)) return 0;
    return ::FormatMessageA(flags, source, messageId, languageId, reinterpret_cast<LPSTR>(buffer), size,
                            static_cast<va_list*>(arguments));
}

void* LocalFree(void* memory) { return ::LocalFree(memory); }

// --- Handles, pipes and files --------------------------------------------

Bool CloseHandle(Handle h) {
    if (Fires(Op::CloseHandle)) return FALSE;
    return ::CloseHandle(h);
}

Bool CreatePipe(Handle* readEnd, Handle* writeEnd, const SecurityAttributes* attributes, Dword sizeHint) {
    if (Fires(Op::CreatePipe)) return FALSE;
    SystemAttributes system = ToSystem(attributes);
    return ::CreatePipe(readEnd, writeEnd, system.pointer, sizeHint);
}

Bool SetHandleInformation(Handle h, Dword mask, Dword flags) { return ::SetHandleInformation(h, mask, flags); }

Bool ReadFile(Handle h, void* buffer, Dword toRead, Dword* read, void* overlapped) {
    if (Fires(Op::ReadFile)) return FALSE;
    DWORD count = 0;
    const BOOL ok = ::ReadFile(h, buffer, toRead, read != nullptr ? &count : nullptr,
                               static_cast<OVERLAPPED*>(overlapped));
    if (read != nullptr) *read = count;
    return ok;
}

Bool WriteFile(Handle h, const void* buffer, Dword toWrite, Dword* written, void* overlapped) {
    if (Fires(Op::WriteFile)) return FALSE;
    DWORD count = 0;
    const BOOL ok = ::WriteFile(h, buffer, toWrite, written != nullptr ? &count : nullptr,
                                static_cast<OVERLAPPED*>(overlapped));
    if (written != nullptr) *written = count;
    return ok;
}

Bool PeekNamedPipe(Handle h, void* buffer, Dword size, Dword* read, Dword* totalAvailable, Dword* leftThisMessage) {
    DWORD got = 0;
    DWORD total = 0;
    DWORD left = 0;
    const BOOL ok = ::PeekNamedPipe(h, buffer, size, &got, &total, &left);
    if (read != nullptr) *read = got;
    if (totalAvailable != nullptr) *totalAvailable = total;
    if (leftThisMessage != nullptr) *leftThisMessage = left;
    return ok;
}

Handle DuplicateStandardHandle(int which) {
    constexpr DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    if (which < 0 || which > 2) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const HANDLE own = ::GetStdHandle(standard[which]);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A console's handle (or another character device's) serves only the
    // processes of that console; the helper's command has a console of its
    // own.
    if (::GetFileType(own) == FILE_TYPE_CHAR) {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

void ReleaseEndedPipe(Handle /*h*/) {}

// --- Events ---------------------------------------------------------------

Handle CreateEventA(const SecurityAttributes* attributes, Bool manualReset, Bool initialState, const char* name) {
    if (Fires(Op::CreateEventA)) return nullptr;
    SystemAttributes system = ToSystem(attributes);
    // Cleared first, so that ERROR_ALREADY_EXISTS afterwards always means
    // that the name was there before.
    ::SetLastError(ERROR_SUCCESS);
    return ::CreateEventA(system.pointer, manualReset, initialState, name);
}

Handle OpenEventA(Dword access, Bool inherit, const char* name) { return ::OpenEventA(access, inherit, name); }

Bool SetEvent(Handle h) { return ::SetEvent(h); }

Bool ResetEvent(Handle h) { return ::ResetEvent(h); }

Bool PulseEvent(Handle h) { return ::PulseEvent(h); }

// --- Waiting --------------------------------------------------------------

Dword WaitForSingleObject(Handle h, Dword milliseconds) {
    return ::WaitForSingleObject(h, milliseconds);
}

Dword WaitForMultipleObjects(Dword count, const Handle* handles, Bool waitAll, Dword milliseconds) {
    return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}


// --- Processes and threads ------------------------------------------------

Bool CreateProcessA(const char* applicationName, char* commandLine, const SecurityAttributes* processAttributes,
                    const SecurityAttributes* threadAttributes, Bool inheritHandles, Dword creationFlags,
                    void* environment, const char* currentDirectory, StartupInfo* startupInfo,
                    ProcessInformation* processInformation) {
    return CreateProcessRetrying(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                                 creationFlags, environment, currentDirectory, startupInfo, processInformation);
}

// CreateProcessW: the command line, the environment block (with
// CREATE_UNICODE_ENVIRONMENT) and the directory in UTF-16, whatever the
// ANSI code page.
Bool CreateProcess(const Tchar* applicationName, Tchar* commandLine, const SecurityAttributes* processAttributes,
                   const SecurityAttributes* threadAttributes, Bool inheritHandles, Dword creationFlags,
                   void* environment, const Tchar* currentDirectory, StartupInfo* startupInfo,
                   ProcessInformation* processInformation) {
    return CreateProcessRetrying(reinterpret_cast<const wchar_t*>(applicationName),
                                 reinterpret_cast<wchar_t*>(commandLine), processAttributes, threadAttributes,
                                 inheritHandles, creationFlags, environment,
                                 reinterpret_cast<const wchar_t*>(currentDirectory), startupInfo, processInformation);
}

Handle OpenProcess(Dword access, Bool inherit, Dword processId) {
    return ::OpenProcess(access, inherit, processId);
}

Bool GetExitCodeProcess(Handle process, Dword* exitCode) {
    DWORD code = 0;
    const BOOL ok = ::GetExitCodeProcess(process, &code);
    if (ok && exitCode != nullptr) *exitCode = code;
    return ok;
}

Dword GetProcessId(Handle process) { return ::GetProcessId(process); }

Dword GetCurrentProcessId() { return ::GetCurrentProcessId(); }

// The thread keeps this module loaded until its routine has returned: an
// unload of the library while an exit monitor still waits would otherwise
// leave that thread to wake up in unmapped code. The returned value is the
// runtime's thread handle, which the caller waits on and closes.
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadRoutine routine, void* argument,
                              unsigned flags, unsigned* threadId) {
    if (Fires(Op::BeginThread)) return 0;
    const HMODULE module = ReferenceOwnModule();
    if (module == nullptr) return 0;
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        ReleaseModule(module);
        return 0;
    }
    *start = ThreadStart{routine, argument, module};
    const std::uintptr_t thread = ::_beginthreadex(security, stackSize, &RunThread, start, flags, threadId);
    if (thread == 0) {
        std::free(start);
        ReleaseModule(module);
    }
    return thread;
}

// --- Locks ----------------------------------------------------------------

void InitializeCriticalSection(CriticalSection* section) {
    ::InitializeCriticalSection(new (section->opaque) CRITICAL_SECTION);
}

void DeleteCriticalSection(CriticalSection* section) { ::DeleteCriticalSection(SystemSection(section)); }

void EnterCriticalSection(CriticalSection* section) { ::EnterCriticalSection(SystemSection(section)); }

void LeaveCriticalSection(CriticalSection* section) { ::LeaveCriticalSection(SystemSection(section)); }

// --- Module and code page -------------------------------------------------

// The reference count is left alone: the caller only wants to know the
// module, and it lives at least as long as the code that asks.
void* ModuleOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module)) {
        return nullptr;
    }
    return module;
}

Dword GetModuleFileNameA(void* module, char* fileName, Dword size) {
    return ::GetModuleFileNameA(static_cast<HMODULE>(module), fileName, size);
}

Dword GetModuleFileName(void* module, Tchar* fileName, Dword size) {
    return ::GetModuleFileNameW(static_cast<HMODULE>(module), reinterpret_cast<wchar_t*>(fileName), size);
}

LeadByteRanges AnsiCodePageLeadBytes() {
    static_assert(sizeof(LeadByteRanges::bytes) == MAX_LEADBYTES);
    LeadByteRanges ranges{};
    CPINFO info{};
    if (GetCPInfo(GetACP(), &info)) std::memcpy(ranges.bytes, info.LeadByte, sizeof ranges.bytes);
    return ranges;
}

std::int32_t AnsiToText(const char* text, std::int32_t length, Tchar* out) {
    if (length < 0) return -1;
    if (length == 0) return 0;  // MultiByteToWideChar refuses an empty input
    // Never more units than bytes, so length units of room always suffice.
    const int units = MultiByteToWideChar(CP_ACP, 0, text, length, reinterpret_cast<wchar_t*>(out), length);
    return units > 0 ? units : -1;
}

// --- C runtime ------------------------------------------------------------

void* Malloc(std::size_t size) {
    if (Fires(Op::Malloc)) return nullptr;
    return std::malloc(size);
}

void Free(void* memory) { std::free(memory); }


}  // namespace os
