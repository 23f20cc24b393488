// The test child: one program for every test that needs a process of its
// own, built for every target. argv[1] is the mode:
//   echo                 copies stdin to stdout until the end of the data
//   stderr TEXT          writes TEXT to stderr
//   args W...            prints each word after the mode on a line of its own
//   env NAME             prints NAME's value or "<unset>", then the number of
//                        environment entries
//   cwd                  prints the current directory
//   exit N               exits with N (unsigned 32-bit decimal)
//   sleep MS             sleeps MS milliseconds
//   write N              writes N bytes, byte i being i % 251
//   lines N SIZE         writes N lines of SIZE bytes ('o'... and '\n') to
//                        stdout and N ('e'...) to stderr at the same time,
//                        from two threads, one system write per line
//   wait-ctrlc           prints "ready", waits up to 60 s for a Ctrl-C; on one
//                        prints "interrupted" and exits 42, else exits 1
//   ignore-ctrlc         Ctrl-C does nothing; prints "ready", sleeps 60 s
//   stubborn             as ignore-ctrlc; on Linux SIGTERM is ignored too
//   spawn-child MODE...  starts this program with MODE..., prints
//                        "child <pid>", waits and exits with its code
//   spawn-leave MODE...  as spawn-child, but exits 0 at once, leaving the
//                        child running
//   pid MS               prints "pid <its process id>", sleeps MS ms
//   close-stdout MS      closes its stdout, sleeps MS ms
//   close-stdin MS       closes its stdin, prints "closed", sleeps MS ms
//   fds                  (Linux) the open descriptors, on one line
//   sigmask              (Linux) the SigBlk and SigIgn lines of the status
//   to-file PATH MODE... runs MODE... with stdout in PATH.part, then renames
//                        that to PATH (for launches that have no pipes)
//   text-args W...       as args, text-env NAME as env (the value only) and
//   text-env NAME        text-cwd as cwd, each read in the system's own text
//   text-cwd             and printed as UTF-8: on Windows through the wide
//                        API (GetCommandLineW and CommandLineToArgvW,
//                        GetEnvironmentStringsW, GetCurrentDirectoryW), so
//                        that the ANSI code page plays no part
//   acp                  (Windows) the ANSI code page's number
//   hold-events NAME...  creates each named event, set, prints "ready" and
//                        holds them until its stdin ends
//   named-event NAME [hold]
//                        (Linux) creates the named event NAME, not set, and
//                        prints "existed=E set=S dir=PATH" (E: it was this
//                        process's already, S: it was set, PATH: the event
//                        namespace); then sets it; with "hold" prints
//                        "holding" and sleeps 300 s
//   world ITEM           (Linux) one item of its world: umask, nofile, nice,
//                        affinity, policy or cgroup (linux/world_item.h)
// Started as "trovik_test_child QXServe" by a creation with the layer's
// CreateFromServer, it serves that creation and the later ones of the same
// program: each runs its mode in a forked copy (see os::ServeCreations). A
// served copy in the mode "killed-unannounced" kills itself before it
// announces its start, as a helper that is killed while it sets up; one in
// the mode "unannounced-holder" never announces it, and leaves a process of
// its own in a session of its own that holds its descriptors (its creation
// channel among them) for 8 s past its end; every other one announces its
// exit code before it exits, as the helper does. Started directly, both
// modes are unknown ones.
// Output lines end with '\n', and every line is flushed at once.
//
// Copied under the console helper's name, the program is a misbehaving
// helper: argv[1..3] are then the three event names and argv[4] (argv[5]
// after a program name) says what it does: "exit" (exits 7 at once, never
// ready), "ready-exit" (sets the wait event, exits 0), "ready-deaf MS" (sets
// the wait event but never waits on the break event; sleeps MS, exits 9) or
// "hang MS" (never ready; sleeps MS, exits 9).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "os/os.h"
#if !defined(_WIN32)
#include "os/helper_linux.h"
#endif
#include "quoting.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "linux/world_item.h"
#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"
#endif

namespace {

constexpr int exitUsage = 2;

void Line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void SleepMs(unsigned long milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

unsigned long Number(const char* text) { return text != nullptr ? std::strtoul(text, nullptr, 10) : 0; }

// --- Ctrl-C ---------------------------------------------------------------

#ifdef _WIN32
HANDLE interrupted = nullptr;

// Both run on the console's control thread.
BOOL WINAPI NoteCtrlC(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    SetEvent(interrupted);
    return TRUE;
}

BOOL WINAPI IgnoreCtrlC(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

bool AwaitCtrlC(unsigned milliseconds) {
    interrupted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(NoteCtrlC, TRUE);
    Line("ready");
    return WaitForSingleObject(interrupted, milliseconds) == WAIT_OBJECT_0;
}

void IgnoreInterrupts(bool alsoTerm) {
    (void)alsoTerm;  // Windows has no request to end that a process can ignore
    SetConsoleCtrlHandler(IgnoreCtrlC, TRUE);
}
#else
int interruptPipe[2] = {-1, -1};

void NoteSigint(int) {
    const char byte = 1;
    (void)!write(interruptPipe[1], &byte, 1);
}

// A handler of our own, not sigwait: a SIGINT that the launch left blocked
// must show up as a child that cannot be interrupted.
bool AwaitCtrlC(unsigned milliseconds) {
    if (pipe(interruptPipe) != 0) return false;
    struct sigaction action{};
    action.sa_handler = NoteSigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    Line("ready");
    pollfd wait{interruptPipe[0], POLLIN, 0};
    int ready;
    do {
        ready = poll(&wait, 1, static_cast<int>(milliseconds));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void IgnoreInterrupts(bool alsoTerm) {
    signal(SIGINT, SIG_IGN);
    if (alsoTerm) signal(SIGTERM, SIG_IGN);
}
#endif

// --- Modes ----------------------------------------------------------------

int RunEcho(int, char**) {
    char buffer[4096];
    for (;;) {
#ifdef _WIN32
        const int count = _read(0, buffer, sizeof buffer);
#else
        const ssize_t count = read(0, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
#endif
        if (count <= 0) return 0;
        std::fwrite(buffer, 1, static_cast<size_t>(count), stdout);
        std::fflush(stdout);
    }
}

int RunStderr(int argc, char** argv) {
    if (argc > 2) std::fputs(argv[2], stderr);
    std::fflush(stderr);
    return 0;
}

int RunArgs(int argc, char** argv) {
    for (int i = 2; i < argc; i++) Line(argv[i]);
    return 0;
}

#ifdef _WIN32
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine puts these into the environment of every process that it starts,
// whatever block the parent gave (replacing a SystemRoot of the block).
bool AddedByWine(const char* entry) {
    return std::strncmp(entry, "WINE", 4) == 0 || std::strncmp(entry, "SystemDrive=", 12) == 0 ||
           std::strncmp(entry, "SystemRoot=", 11) == 0;
}
#endif

// The entries of the environment block that the parent gave. Under Wine the
// entries that Wine adds by itself are not counted.
unsigned EnvironmentCount() {
    unsigned count = 0;
#ifdef _WIN32
    const bool wine = UnderWine();
    char* block = GetEnvironmentStringsA();
    for (const char* entry = block; entry != nullptr && *entry != '\0'; entry += std::strlen(entry) + 1) {
        if (!wine || !AddedByWine(entry)) count++;
    }
    if (block != nullptr) FreeEnvironmentStringsA(block);
#else
    for (char** entry = environ; *entry != nullptr; entry++) count++;
#endif
    return count;
}

int RunEnv(int argc, char** argv) {
    const char* value = argc > 2 ? std::getenv(argv[2]) : nullptr;
    Line(value != nullptr ? value : "<unset>");
    Line(std::to_string(EnvironmentCount()));
    return 0;
}

int RunCwd(int, char**) {
    char path[4096];
#ifdef _WIN32
    if (_getcwd(path, sizeof path) == nullptr) return 1;
#else
    if (getcwd(path, sizeof path) == nullptr) return 1;
#endif
    Line(path);
    return 0;
}

#ifdef _WIN32
std::string ToUtf8(const wchar_t* text, int length = -1) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, &bytes[0], size, nullptr, nullptr);
    if (length < 0 && !bytes.empty()) bytes.pop_back();  // the terminator
    return bytes;
}

// Our words after the mode, read from the wide command line. argv is the
// tail of the whole line's words when a mode runs another (to-file).
int RunTextArgs(int argc, char**) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) return 1;
    for (int i = count - argc + 2; i < count; i++) Line(ToUtf8(words[i]));
    LocalFree(words);
    return 0;
}

int RunTextEnv(int argc, char** argv) {
    if (argc < 3) return exitUsage;
    const std::string prefix = std::string(argv[2]) + "=";  // an ASCII name
    wchar_t* block = GetEnvironmentStringsW();
    std::string value = "<unset>";
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::string text = ToUtf8(entry);
        if (text.compare(0, prefix.size(), prefix) == 0) value = text.substr(prefix.size());
    }
    if (block != nullptr) FreeEnvironmentStringsW(block);
    Line(value);
    return 0;
}

int RunTextCwd(int, char**) {
    wchar_t path[4096];
    const DWORD length = GetCurrentDirectoryW(4096, path);
    if (length == 0 || length >= 4096) return 1;
    Line(ToUtf8(path, static_cast<int>(length)));
    return 0;
}

int RunAcp(int, char**) {
    Line(std::to_string(GetACP()));
    return 0;
}
#else
// The kernel passes the bytes as they stand, which the launch made UTF-8.
int RunTextArgs(int argc, char** argv) { return RunArgs(argc, argv); }

int RunTextEnv(int argc, char** argv) {
    const char* value = argc > 2 ? std::getenv(argv[2]) : nullptr;
    Line(value != nullptr ? value : "<unset>");
    return 0;
}

int RunTextCwd(int argc, char** argv) { return RunCwd(argc, argv); }

int RunAcp(int, char**) { return exitUsage; }
#endif

int RunHoldEvents(int argc, char** argv) {
    std::vector<os::Handle> events;
    for (int i = 2; i < argc; i++) {
        const os::Handle event = os::CreateEventA(nullptr, 1, 1, argv[i]);
        if (event == nullptr) return 1;
        events.push_back(event);
    }
    Line("ready");
    char byte = 0;
#ifdef _WIN32
    while (_read(0, &byte, 1) > 0) {
    }
#else
    for (ssize_t got = 1; got > 0 || (got < 0 && errno == EINTR);) got = read(0, &byte, 1);
#endif
    for (os::Handle event : events) os::CloseHandle(event);
    return 0;
}

int RunExit(int argc, char** argv) {
    return static_cast<int>(static_cast<std::uint32_t>(Number(argc > 2 ? argv[2] : nullptr)));
}

int RunSleep(int argc, char** argv) {
    SleepMs(Number(argc > 2 ? argv[2] : nullptr));
    return 0;
}

int RunWrite(int argc, char** argv) {
    unsigned long remaining = Number(argc > 2 ? argv[2] : nullptr);
    unsigned long index = 0;
    unsigned char chunk[4096];
    while (remaining > 0) {
        const size_t count = std::min<unsigned long>(remaining, sizeof chunk);
        for (size_t i = 0; i < count; i++) chunk[i] = static_cast<unsigned char>(index++ % 251);
        std::fwrite(chunk, 1, count, stdout);
        remaining -= count;
    }
    std::fflush(stdout);
    return 0;
}

// One write per line, so that a line of at most PIPE_BUF bytes reaches a
// pipe whole, whoever else writes to it.
void WriteLines(int fd, char tag, unsigned long count, std::size_t size) {
    std::string line(size > 0 ? size - 1 : 0, tag);
    line += '\n';
    for (unsigned long i = 0; i < count; i++) {
#if defined(_WIN32)
        if (_write(fd, line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) return;
#else
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
#endif
    }
}

int RunLines(int argc, char** argv) {
    const unsigned long count = Number(argc > 2 ? argv[2] : nullptr);
    const std::size_t size = Number(argc > 3 ? argv[3] : nullptr);
    std::thread errors(WriteLines, 2, 'e', count, size);
    WriteLines(1, 'o', count, size);
    errors.join();
    return 0;
}

int RunWaitCtrlC(int, char**) {
    if (!AwaitCtrlC(60000)) return 1;
    Line("interrupted");
    return 42;
}

int RunIgnoreCtrlC(int, char**) {
    IgnoreInterrupts(false);
    Line("ready");
    SleepMs(60000);
    return 0;
}

int RunStubborn(int, char**) {
    IgnoreInterrupts(true);
    Line("ready");
    SleepMs(60000);
    return 0;
}

std::string OwnPath() {
    char path[4096] = {};
#ifdef _WIN32
    GetModuleFileNameA(nullptr, path, sizeof path);
#else
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) path[length] = '\0';
#endif
    return path;
}

// spawn-child waits for its child; spawn-leave leaves it running and exits
// 0 at once.
int SpawnChild(int argc, char** argv, bool wait) {
    std::string line = "\"" + OwnPath() + "\"";
    for (int i = 2; i < argc; i++) line += " " + QuoteWord(argv[i]);
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back('\0');
    os::StartupInfo startup{};
    startup.cb = sizeof startup;
    os::ProcessInformation child{};
    if (!os::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, 1, 0, nullptr, nullptr, &startup,
                            &child)) {
        std::fprintf(stderr, "spawn-child: cannot start: error %lu\n", static_cast<unsigned long>(os::GetLastError()));
        return 1;
    }
    Line("child " + std::to_string(child.dwProcessId));
    os::Dword code = 0;
    if (wait) {
        os::WaitForSingleObject(child.hProcess, os::Infinite);
        code = 1;
        os::GetExitCodeProcess(child.hProcess, &code);
    }
    os::CloseHandle(child.hThread);
    os::CloseHandle(child.hProcess);
    return static_cast<int>(code);
}

int RunSpawnChild(int argc, char** argv) { return SpawnChild(argc, argv, true); }
int RunSpawnLeave(int argc, char** argv) { return SpawnChild(argc, argv, false); }

int RunPid(int argc, char** argv) {
    Line("pid " + std::to_string(os::GetCurrentProcessId()));
    SleepMs(Number(argc > 2 ? argv[2] : nullptr));
    return 0;
}

// Closes the standard stream fd: the C runtime's descriptor, and the
// standard handle too where the descriptor holds a duplicate of it.
void CloseStandard(int fd) {
#ifdef _WIN32
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const HANDLE standard = GetStdHandle(which[fd]);
    const HANDLE own = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    SetStdHandle(which[fd], nullptr);
    _close(fd);
    if (standard != own && standard != nullptr && standard != INVALID_HANDLE_VALUE) CloseHandle(standard);
#else
    close(fd);
#endif
}

int RunCloseStdout(int argc, char** argv) {
    std::fflush(stdout);
    CloseStandard(1);
    SleepMs(Number(argc > 2 ? argv[2] : nullptr));
    return 0;
}

int RunCloseStdin(int argc, char** argv) {
    CloseStandard(0);
    Line("closed");
    SleepMs(Number(argc > 2 ? argv[2] : nullptr));
    return 0;
}

int RunFds(int, char**) {
#ifndef _WIN32
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return 1;
    std::vector<int> fds;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != dirfd(folder)) fds.push_back(fd);
    }
    closedir(folder);
    std::sort(fds.begin(), fds.end());
    std::string line;
    for (int fd : fds) line += (line.empty() ? "" : " ") + std::to_string(fd);
    Line(line);
#endif
    return 0;
}

int RunNamedEvent(int argc, char** argv) {
#ifndef _WIN32
    if (argc < 3) return exitUsage;
    const os::Handle event = os::CreateEventA(nullptr, 1, 0, argv[2]);
    if (event == nullptr) return 1;
    const bool existed = os::GetLastError() == EEXIST;
    const bool set = os::WaitForSingleObject(event, 0) == os::WaitObject0;
    std::string directory;
    os::impl::EventDirectoryPath(&directory);
    Line("existed=" + std::to_string(existed) + " set=" + std::to_string(set) + " dir=" + directory);
    os::SetEvent(event);
    if (argc > 3 && std::strcmp(argv[3], "hold") == 0) {
        Line("holding");
        SleepMs(300000);
    }
#else
    (void)argc;
    (void)argv;
#endif
    return 0;
}

int RunSigmask(int, char**) {
#ifndef _WIN32
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 1;
    char line[512];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0) {
            std::fputs(line, stdout);
        }
    }
    std::fclose(status);
    std::fflush(stdout);
#endif
    return 0;
}

// Prints one item of this process's world (world_item.h).
int RunWorld(int argc, char** argv) {
#ifndef _WIN32
    if (argc < 3) return exitUsage;
    Line(WorldItem(argv[2]));
#else
    (void)argc;
    (void)argv;
#endif
    return 0;
}

bool IsBehaviour(const std::string& word) {
    return word == "exit" || word == "ready-exit" || word == "ready-deaf" || word == "hang";
}

// The misbehaving console helper; argv[1..3] are the event names and the
// command words follow. When the first word is not a behaviour, it is taken
// for the command's program name (a launch through exec0 of the test child
// gives its path first), and the behaviour comes next.
int RunStandInHelper(int argc, char** argv) {
    int at = protocol::firstCommandArgument;
    if (argc > at && !IsBehaviour(argv[at])) at++;
    const std::string behaviour = argc > at ? argv[at] : "";
    const char* milliseconds = argc > at + 1 ? argv[at + 1] : nullptr;
    if (behaviour == "exit") return 7;
    if (behaviour == "ready-exit" || behaviour == "ready-deaf") {
#if !defined(_WIN32)
        os::UseEventNamespace(os::eventNamespaceFd);  // the library's, as the real helper finds it
#endif
        os::Handle wait = os::OpenEventA(os::EventAllAccess, 0, argv[2]);
        if (wait == nullptr) return 1;
        os::SetEvent(wait);
        os::CloseHandle(wait);
        if (behaviour == "ready-exit") return 0;
    }
    if (behaviour == "ready-deaf" || behaviour == "hang") {
        SleepMs(Number(milliseconds));
        return 9;
    }
    return exitUsage;
}

int RunMode(int argc, char** argv);

// The file appears only once the mode is done, so a reader that waits for
// it never sees half of the output.
int RunToFile(int argc, char** argv) {
    if (argc < 4) return exitUsage;
    const std::string path = argv[2];
    const std::string partial = path + ".part";
    if (std::freopen(partial.c_str(), "wb", stdout) == nullptr) return 1;
    const int code = RunMode(argc - 2, argv + 2);
    std::fclose(stdout);
    std::remove(path.c_str());
    std::rename(partial.c_str(), path.c_str());
    return code;
}

struct Mode {
    const char* name;
    int (*run)(int argc, char** argv);
};

constexpr Mode modes[] = {
    {"echo", RunEcho},
    {"stderr", RunStderr},
    {"args", RunArgs},
    {"env", RunEnv},
    {"cwd", RunCwd},
    {"exit", RunExit},
    {"sleep", RunSleep},
    {"write", RunWrite},
    {"lines", RunLines},
    {"wait-ctrlc", RunWaitCtrlC},
    {"ignore-ctrlc", RunIgnoreCtrlC},
    {"stubborn", RunStubborn},
    {"spawn-child", RunSpawnChild},
    {"spawn-leave", RunSpawnLeave},
    {"pid", RunPid},
    {"close-stdout", RunCloseStdout},
    {"close-stdin", RunCloseStdin},
    {"fds", RunFds},
    {"sigmask", RunSigmask},
    {"to-file", RunToFile},
    {"text-args", RunTextArgs},
    {"text-env", RunTextEnv},
    {"text-cwd", RunTextCwd},
    {"acp", RunAcp},
    {"hold-events", RunHoldEvents},
    {"named-event", RunNamedEvent},
    {"world", RunWorld},
};

// argv[1] is the mode.
int RunMode(int argc, char** argv) {
    if (protocol::HasPrefix(argv[1], protocol::breakPrefix)) return RunStandInHelper(argc, argv);
    for (const Mode& mode : modes) {
        if (std::strcmp(argv[1], mode.name) == 0) return mode.run(argc, argv);
    }
    std::fprintf(stderr, "trovik_test_child: unknown mode %s\n", argv[1]);
    return exitUsage;
}

#if !defined(_WIN32)
// A served copy (see main): it runs as asked as soon as it runs its mode,
// and announces its exit code just before it exits, as the console helper
// does.
int RunServedMode(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "killed-unannounced") == 0) raise(SIGKILL);
    if (argc >= 2 && std::strcmp(argv[1], "unannounced-holder") == 0) {
        if (fork() == 0) {
            setsid();
            sleep(8);
            _exit(0);
        }
        for (;;) pause();  // ended with the server, by its parent-death signal
    }
    os::AnnounceStarted();
    const int code = argc < 2 ? exitUsage : RunMode(argc, argv);
    std::fflush(nullptr);
    os::AnnounceExit(static_cast<os::Dword>(code) & 0xFF);  // what the exit leaves of it
    _exit(code);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // Started as a spawn server (os::CreateFromServer), this program serves
    // its creations: each one is a forked copy that runs one mode. With
    // TROVIK_TEST_SLOW_HELLO_MS set it is that slow to start serving, as a
    // server on a machine that stalls.
    if (argc == 2 && std::strcmp(argv[1], os::serveArgument) == 0) {
        const char* slow = std::getenv("TROVIK_TEST_SLOW_HELLO_MS");
        if (slow != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(slow)));
    }
    if (os::ServeCreations(argc, argv, RunServedMode)) return 0;
#endif
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    if (argc < 2) {
        std::fputs("usage: trovik_test_child MODE [ARGS...]\n", stderr);
        return exitUsage;
    }
    return RunMode(argc, argv);
}
