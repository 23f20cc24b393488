// ombrix on Linux: the console helper between the Trovik library and the
// user's command.
//
//   ombrix BREAK WAIT TERM word...
//
// The library starts it in a new session (so a Ctrl-C at the JVM's terminal
// reaches neither it nor the command), with the command's pipes as its fds
// 0..2 and the names of three events that the library has created. It:
// - starts the command (the words, found by the PATH of its own environment)
//   in a process group of its own, with its own fds 0..2 and nothing else,
//   an empty signal mask and every signal at its default;
// - on the interrupt thread sets the wait event (readiness) and waits on the
//   break event as one step, and at each pulse sends SIGINT to the command's
//   group and acknowledges the same way;
// - on the terminate thread waits for the term event, then sends SIGTERM to
//   the group, gives the command 500 ms to end and sends SIGKILL to the
//   group, so descendants that ignore SIGTERM end too;
// - on the main thread waits for the command's end and exits with its exit
//   code (128 + N after a death by signal N), at once, even while
//   descendants still hold the pipes; only a termination under way and the
//   setting of the wait event (readiness, or the acknowledgement of an
//   interrupt that ended the command) are waited for first.
//
// The command is reaped only as the very last step before the exit: until
// then its zombie keeps its pid, and with it the group id, from being reused
// while this program may still signal the group. Reaping it here rather
// than leaving it to init matters where init does not reap (a container
// whose first process is the JVM).
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ombrix/protocol.h"
#include "os/os.h"

extern char** environ;

namespace {

using protocol::exitCannotStart;
using protocol::exitNotForGeneralUse;
constexpr os::Dword terminateGraceMs = 500;
constexpr os::Dword acknowledgeGraceMs = 2000;

// Set by main before any thread starts; read-only afterwards.
struct Helper {
    os::Handle breakEvent = nullptr;
    os::Handle waitEvent = nullptr;
    os::Handle termEvent = nullptr;
    pid_t command = 0;  // also the command's process group id
    // Set by the main thread once the command has ended (it stays unreaped).
    // The command is waited for by its pid, on every kernel: it is our only
    // child, and its zombie keeps the pid ours until the reaping at the end.
    os::Handle commandEnded = nullptr;
};
Helper helper;

// Lock rules: signalLock is held around every signal to the command's group
// and around the command's reaping, so that no signal goes out once the
// zombie that holds the group id is gone. No other lock is taken under it.
pthread_mutex_t signalLock = PTHREAD_MUTEX_INITIALIZER;
bool commandReaped = false;  // guarded by signalLock

void SignalCommandGroup(int signalNumber) {
    pthread_mutex_lock(&signalLock);
    if (!commandReaped) kill(-helper.command, signalNumber);
    pthread_mutex_unlock(&signalLock);
}

// Reaps the command and exits, with signalLock kept to the end.
[[noreturn]] void ReapCommandAndExit(int exitCode) {
    pthread_mutex_lock(&signalLock);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(helper.command), &info, WEXITED) != 0 && errno == EINTR) {
    }
    commandReaped = true;
    // _exit: the interrupt thread may still be inside the event layer, whose
    // statics must not be destroyed under it.
    _exit(exitCode);
}

[[noreturn]] void NotForGeneralUse() {
    std::fprintf(stderr, "%s\n", protocol::notForGeneralUseText);
    _exit(exitNotForGeneralUse);
}

// Reported without setting the wait event, so the library's launch fails.
[[noreturn]] void CannotStart(const char* word, int error) {
    std::fprintf(stderr, "ombrix: cannot start %s: %s\n", word, std::strerror(error));
    _exit(exitCannotStart);
}

// Opens the three events named on the command line in the library's event
// directory, which arrives as fd 3, and closes that before anything else
// starts; or says that this program is not for general use.
void OpenEvents(int argc, char** argv) {
    if (argc < protocol::firstCommandArgument || !protocol::HasPrefix(argv[1], protocol::breakPrefix) ||
        !protocol::HasPrefix(argv[2], protocol::waitPrefix) || !protocol::HasPrefix(argv[3], protocol::termPrefix))
        NotForGeneralUse();
    if (!os::UseEventNamespace(os::eventNamespaceFd)) NotForGeneralUse();
    helper.breakEvent = os::OpenEventA(os::EventAllAccess, 0, argv[1]);
    helper.waitEvent = os::OpenEventA(os::EventAllAccess, 0, argv[2]);
    helper.termEvent = os::OpenEventA(os::EventAllAccess, 0, argv[3]);
    os::CloseEventNamespace();
    if (helper.breakEvent == nullptr || helper.waitEvent == nullptr || helper.termEvent == nullptr)
        NotForGeneralUse();
}

// The command in a process group of its own (group id = its pid), with fds
// 0..2 only (ours are close-on-exec, the event pages are mapped without a
// descriptor) and default signals. Returns 0 or the error number.
int StartCommand(char** words) {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    // Byte by byte, not sigfillset, which leaves out glibc's internal signals
    // 32 and 33: the spawned command would start with those ignored.
    std::memset(&all, 0xFF, sizeof all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int error = posix_spawnp(&helper.command, words[0], &actions, &attributes, words, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

// The main thread: returns once the command has ended, leaving it unreaped.
void AwaitCommandEnd() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(helper.command), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    os::SetEvent(helper.commandEnded);
}

// True when the command has ended within the time.
bool WaitForCommand(os::Dword milliseconds) {
    return os::WaitForSingleObject(helper.commandEnded, milliseconds) == os::WaitObject0;
}

// The interrupt thread. The first pass sets the wait event (readiness);
// each later one acknowledges the interrupt just delivered. The break
// event's state is read before the wait event is set, so the library's
// pulse, which follows its reset of the wait event, is never missed.
unsigned DeliverInterrupts(void*) {
    while (os::SignalObjectAndWait(helper.waitEvent, helper.breakEvent, os::Infinite, 0) == os::WaitObject0)
        SignalCommandGroup(SIGINT);
    return 0;
}

// The terminate thread: SIGTERM to the group, a grace period for the
// command itself, then SIGKILL to the whole group.
unsigned TerminateOnRequest(void*) {
    if (os::WaitForSingleObject(helper.termEvent, os::Infinite) != os::WaitObject0) return 0;
    SignalCommandGroup(SIGTERM);
    WaitForCommand(terminateGraceMs);
    SignalCommandGroup(SIGKILL);
    return 0;
}

// The command runs but cannot be watched: it is ended, reaped and reported
// as not started. Before readiness the launch then fails; after it (the
// terminate thread could not start) the helper ends as if the command had
// exited with exitCannotStart.
[[noreturn]] void AbandonCommand(const char* word, int error) {
    SignalCommandGroup(SIGKILL);
    pthread_mutex_lock(&signalLock);
    while (waitpid(helper.command, nullptr, 0) < 0 && errno == EINTR) {
    }
    commandReaped = true;
    CannotStart(word, error);
}

// A waitable thread of the event layer; null with the last error set.
os::Handle StartThread(os::ThreadRoutine routine) {
    return reinterpret_cast<os::Handle>(os::_beginthreadex(nullptr, 0, routine, nullptr, 0, nullptr));
}

// The command's exit code, read without reaping it.
int CommandExitCode() {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(helper.command), &info, WEXITED | WNOWAIT) != 0)
        return exitCannotStart;
    if (info.si_code == CLD_EXITED) return info.si_status & 0xFF;
    return 128 + info.si_status;
}

}  // namespace

int main(int argc, char** argv) {
    // A message to a stderr pipe that nobody reads must not end us by signal.
    signal(SIGPIPE, SIG_IGN);
    // One malloc arena: a thread's first free would otherwise map a new
    // arena of its own (128 MiB reserved), and the interrupt thread does that
    // before it sets readiness. Our threads allocate next to nothing.
    mallopt(M_ARENA_MAX, 1);
    OpenEvents(argc, argv);
    if (argc <= protocol::firstCommandArgument) CannotStart("", ENOENT);
    char** words = argv + protocol::firstCommandArgument;
    const int spawnError = StartCommand(words);
    if (spawnError != 0) CannotStart(words[0], spawnError);
    helper.commandEnded = os::CreateEventA(nullptr, 1, 0, nullptr);
    if (helper.commandEnded == nullptr) AbandonCommand(words[0], static_cast<int>(os::GetLastError()));
    // The interrupt thread first: its first step is readiness, which the
    // launch waits for. A term request that comes before the terminate
    // thread runs stays set for it. Should that thread fail, the command is
    // ended at once and the helper exits as one that could not start it.
    const os::Handle interrupter = StartThread(DeliverInterrupts);
    const os::Handle terminator = interrupter != nullptr ? StartThread(TerminateOnRequest) : nullptr;
    if (terminator == nullptr) AbandonCommand(words[0], static_cast<int>(os::GetLastError()));

    AwaitCommandEnd();
    const int exitCode = CommandExitCode();
    // A termination under way finishes first, so that its SIGKILL reaches
    // the descendants even when the command itself ended at the SIGTERM.
    if (os::WaitForSingleObject(helper.termEvent, 0) == os::WaitObject0)
        os::WaitForSingleObject(terminator, os::Infinite);
    // The wait event must be set before we go: a command that ends at once
    // must not end before readiness (the library would report "Launching
    // failed"), and one that an interrupt ended must have that interrupt
    // acknowledged (else the library's slot would stay taken for good). Both
    // follow within moments on the interrupt thread; the bound only keeps a
    // library that reset the wait event and never pulsed from holding us.
    const os::Handle readiness[2] = {helper.waitEvent, interrupter};
    os::WaitForMultipleObjects(2, readiness, 0, acknowledgeGraceMs);
    ReapCommandAndExit(exitCode);
}
