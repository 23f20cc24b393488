// Helpers shared by the native tests (see test_util.h).
#include "test_util.h"

#if !defined(_WIN32)
#include <sched.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "native/native.h"

namespace {

// A folder made anew for this run, never one that is there already: the
// process id alone may name the folder of an earlier test program, which a
// command of its own still held when it ended (Windows removes no file that
// is open), and Wine gives ids out again at once.
std::string MakeScratchDir() {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path();
    fs::create_directories(base);
    const std::string stem = "trovik-native-" + std::to_string(os::GetCurrentProcessId()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    // create_directory returns false without throwing when the folder is already there, so the
    // loop moves on to the next suffix. A real failure, such as a missing permission, throws and
    // ends the otherwise endless loop.
    for (unsigned attempt = 0;; attempt++) {
        const fs::path dir = base / (stem + "-" + std::to_string(attempt));
        // The separator at the end lets callers append a file name directly.
        if (fs::create_directory(dir)) return dir.string() + os::PathSeparator;
    }
}

// The scratch folder lives as long as the test program and goes with it.
struct Scratch {
    std::string dir = MakeScratchDir();
    ~Scratch() {
        std::error_code ignored;
        // The overload with an error code reports a failure instead of throwing, which would end
        // the program from a destructor. What cannot be removed stays behind.
        std::filesystem::remove_all(dir, ignored);
    }
};

}  // namespace

const std::string& TestBinaryDir() {
    static const std::string dir = [] {
        char name[os::MaxPath] = {};
        // TestChildPath serves here only as an address inside this module. Calling it would enter
        // TestBinaryDir again while its static is still being initialised.
        os::GetModuleFileNameA(os::ModuleOf(reinterpret_cast<const void*>(&TestChildPath)), name, sizeof name);
        CutAfterLastSeparator(name, sizeof name, os::LeadByteRanges{}, os::PathSeparator);
        return std::string(name);
    }();
    return dir;
}

std::string TestChildPath() { return TestBinaryDir() + "trovik_test_child" + os::ExecutableSuffix; }

const std::string& ScratchDir() {
    // Made at the first call and destroyed at exit, so the returned reference must not be used
    // after that.
    static const Scratch scratch;
    return scratch.dir;
}

std::string SystemText(os::Dword code) {
    char* text = nullptr;
    // With the allocate flag the call stores a buffer of its own in text, hence the address and
    // the size of 0. Inserts are ignored because no arguments are passed for them. If the call
    // fails, text stays null and the result is "".
    os::FormatMessageA(os::FormatMessageAllocateBuffer | os::FormatMessageIgnoreInserts | os::FormatMessageFromSystem, nullptr, code, os::LangUserDefault, &text, 0, nullptr);
    std::string copy = text != nullptr ? text : "";
    os::LocalFree(text);
    return copy;
}

std::string ReadAll(os::Handle h) {
    std::string all;
    char buffer[4096];
    // Appending by count keeps NUL bytes. On a pipe the loop ends only once every write end is
    // closed, so a writer still open elsewhere keeps it waiting.
    os::Dword got = 0;
    while (os::ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) all.append(buffer, got);
    return all;
}

bool WriteAll(os::Handle h, const std::string& text) {
    std::size_t done = 0;
    // A write may take only part of the text: if 4 of 10 bytes go out, the next round offers the 6
    // from offset 4. Empty text succeeds without a write.
    while (done < text.size()) {
        os::Dword written = 0;
        if (!os::WriteFile(h, text.data() + done, static_cast<os::Dword>(text.size() - done), &written, nullptr))
            return false;
        done += written;
    }
    return true;
}

bool StartTestChild(const std::vector<std::string>& args, ChildPipes* child, const char* environment,
                    const char* directory) {
    os::SecurityAttributes inheritable{sizeof(os::SecurityAttributes), nullptr, 1};
    os::Handle stdinRead = nullptr, stdoutWrite = nullptr, stderrWrite = nullptr;
    *child = ChildPipes{};
    if (!os::CreatePipe(&stdinRead, &child->stdinWrite, &inheritable, 0) ||
        !os::CreatePipe(&child->stdoutRead, &stdoutWrite, &inheritable, 0) ||
        !os::CreatePipe(&child->stderrRead, &stderrWrite, &inheritable, 0)) {
        for (os::Handle h : {stdinRead, stdoutWrite, stderrWrite})
            if (h != nullptr) os::CloseHandle(h);
        CloseChildPipes(child);
        return false;
    }
    // Both ends of each pipe were created inheritable. Were the child to inherit stdinWrite, it
    // would hold its own input open and never see the end of it.
    os::SetHandleInformation(child->stdinWrite, os::HandleFlagInherit, 0);
    os::SetHandleInformation(child->stdoutRead, os::HandleFlagInherit, 0);
    os::SetHandleInformation(child->stderrRead, os::HandleFlagInherit, 0);
    std::vector<std::string> words{TestChildPath()};
    words.insert(words.end(), args.begin(), args.end());
    std::string line = QuoteCommandLine(words);
    os::StartupInfo startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = os::StartfUseStdHandles;
    startup.hStdInput = stdinRead;
    startup.hStdOutput = stdoutWrite;
    startup.hStdError = stderrWrite;
    // The 1 turns on handle inheritance, without which the three standard handles would not reach
    // the child. A null environment or directory means the parent's own.
    const bool started = os::CreateProcessA(TestChildPath().c_str(), &line[0], nullptr, nullptr, 1, 0,
                                            const_cast<char*>(environment), directory, &startup, &child->info);
    // The parent's copies of the child's ends go whether or not the start worked. With stdoutWrite
    // still open here, ReadAll on stdoutRead would not end after the child's exit.
    os::CloseHandle(stdinRead);
    os::CloseHandle(stdoutWrite);
    os::CloseHandle(stderrWrite);
    if (!started) CloseChildPipes(child);
    return started;
}

void CloseChildPipes(ChildPipes* child) {
    // Nulling each handle makes a second call harmless. A test that closes one itself, say
    // stdinWrite to end the child's input, must null it too, or it is closed twice here.
    for (os::Handle* h : {&child->stdinWrite, &child->stdoutRead, &child->stderrRead, &child->info.hProcess,
                          &child->info.hThread}) {
        if (*h != nullptr) os::CloseHandle(*h);
        *h = nullptr;
    }
}

void SleepMs(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

#if defined(_WIN32)
bool StartsAreUnshared() { return false; }
#else
// glibc's own name of clone, as the layer's spawn calls it (a sanitizer's
// clone interceptor would take the child for a fork's child).
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace {

alignas(16) char probeStack[64 * 1024];
// Volatile, so that the parent really reads memory after the clone instead of assuming the 0 is
// unchanged.
volatile int probeMark = 0;

// The probe's child, on a stack that no sanitizer knows of.
__attribute__((no_sanitize("address", "thread", "undefined"))) int MarkShared(void*) {
    probeMark = 1;
    return 0;
}

bool ProbeUnsharedStarts() {
    // The stack grows downwards, so the child gets the end of the array. CLONE_VFORK holds the
    // parent until the child has exited, and SIGCHLD lets the plain waitpid below reap it.
    const pid_t child = __clone(MarkShared, probeStack + sizeof probeStack, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    // A failed clone proves nothing and counts as shared, so the dependent tests run rather than
    // skip.
    if (child < 0) return false;
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // With shared memory the child's 1 is visible here; a 0 means it wrote to a copy.
    return probeMark == 0;
}

}  // namespace

bool StartsAreUnshared() {
    static const bool unshared = ProbeUnsharedStarts();
    return unshared;
}

bool AwaitProcessGone(os::Dword pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // 500 rounds of 10 ms make the 5 s. A process that has ended but is not reaped keeps its /proc
    // entry, so it still counts as present.
    for (int i = 0; i < 500; i++) {
        if (!std::filesystem::exists(proc)) return true;
        SleepMs(10);
    }
    return false;
}
#endif

std::string ModifiedUtf8(const std::string& utf8) {
    std::string modified;
    for (std::size_t i = 0; i < utf8.size(); i++) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // Only a lead byte F0 to F7 with three more bytes after it is converted. Everything else,
        // a cut sequence at the end included, is copied byte by byte.
        if ((lead & 0xF8) != 0xF0 || i + 3 >= utf8.size()) {
            modified += utf8[i];
            continue;
        }
        // F0 9F 98 80 gives 0x1F000 | 0x600 = 0x1F600.
        const std::uint32_t c = (lead & 0x07u) << 18 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 12 |
                                (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu) << 6 |
                                (static_cast<unsigned char>(utf8[i + 3]) & 0x3Fu);
        // For 0x1F600 the offset is 0xF600: its upper bits 0x3D give D83D, its lower ten bits
        // 0x200 give DE00.
        for (const std::uint32_t half : {0xD800 + ((c - 0x10000) >> 10), 0xDC00 + ((c - 0x10000) & 0x3FF)}) {
            modified += static_cast<char>(0xE0 | half >> 12);
            modified += static_cast<char>(0x80 | (half >> 6 & 0x3F));
            modified += static_cast<char>(0x80 | (half & 0x3F));
        }
        // The loop's own increment passes the fourth byte.
        i += 3;
    }
    return modified;
}

const std::vector<std::string>& NonAsciiWords() {
    static const std::vector<std::string> words{"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                                "\xE4\xB8\xAD\xE6\x96\x87",
                                                "Jos\xC3\xA9-\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD"};
    return words;
}

std::string JoinedNonAsciiWords() {
    std::string joined;
    // The separator goes before each word but the first, which works because no word is empty.
    for (const std::string& word : NonAsciiWords()) joined += (joined.empty() ? "" : "\xC2\xB7") + word;
    return joined;
}
