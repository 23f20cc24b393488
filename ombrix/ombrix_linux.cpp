// ombrix on Linux: the console helper between the Trovik library and the
// user's command. The protocol with the library is in ombrix/protocol.h.
//
//   ombrix BREAK WAIT TERM word...
//
// The library starts it in a new session (so a Ctrl-C at the JVM's terminal
// reaches neither it nor the command), with the command's pipes as its fds
// 0..2 and the names of three events that the library has created. It:
// - starts the command (the words, found by the PATH of its own environment)
//   by fork and exec, in a process group of its own, with its own fds 0..2
//   and nothing else, an empty signal mask, every signal at its default
//   (given the library's start of the helper, see RunCommand), and
//   SIGKILL as its parent-death signal, so that the command does not outlive
//   a helper that is killed;
// - lets go of its own fds 0..2 before the command's exec: the pipes then
//   end exactly when the command (and whatever it started) closes them;
// - sets the wait event (readiness) as soon as the command runs, before its
//   threads start, having read the break event's state first; its interrupt
//   thread waits on the break event from that reading, so a pulse that comes
//   before the thread runs is not missed, and at each pulse sends SIGINT to
//   the command's group and acknowledges by setting the wait event and
//   waiting on the break event as one step;
// - on the terminate thread waits for the term event, then sends SIGTERM to
//   the group, gives the command 500 ms to end and sends SIGKILL to the
//   group, so descendants that ignore SIGTERM end too;
// - on the main thread waits for the command's end and exits with its exit
//   code (128 + N after a death by signal N), at once, even while
//   descendants still hold the pipes; only a termination under way and an
//   acknowledgement in flight (for a moment) are waited for first.
//
// The command is reaped only as the very last step before the exit: until
// then its zombie keeps its pid, and with it the group id, from being reused
// while this program may still signal the group. Reaping it here rather
// than leaving it to init matters where init does not reap (a container
// whose first process is the JVM).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ombrix/protocol.h"
#include "os/linux/child.h"
#include "os/os.h"

extern char** environ;

namespace {

using protocol::exitCannotStart;
using protocol::exitNotForGeneralUse;

constexpr os::Dword terminateGraceMs = 500;
// No interrupt taken yet when the command ended: the wait event is set (the
// main thread set it before the threads started), or an interrupt has reset
// it and the interrupt thread acknowledges it within moments, however slow
// that thread is to run; the bound only guards against a thread that never
// runs.
constexpr os::Dword firstAcknowledgeGraceMs = 10000;
// An interrupt taken: the wait event is set, or a later interrupt has reset
// it and its acknowledgement may be on its way.
constexpr os::Dword acknowledgeGraceMs = 50;
// The highest descriptor closed one by one where close_range is missing.
constexpr long descriptorScanLimit = 65536;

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
    // The break event as read just before readiness was set.
    os::EventState breakBeforeReadiness;
};
Helper helper;

// Where the helper's own messages go: its stderr until the command runs,
// then a private copy of it until the helper's threads have started, then
// nowhere (-1). Main thread only.
int messages = STDERR_FILENO;

// Set by the interrupt thread when its wait first returns: a pulse, which
// the library sends only once it has seen the wait event set. Read by the
// main thread. Sequentially consistent, nothing else hangs on it. (Set at
// the thread's start, a flag would let a thread that has not yet taken the
// first interrupt be given only the short grace.)
std::atomic<bool> interruptTaken{false};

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
    if (messages >= 0) dprintf(messages, "ombrix: cannot start %s: %s\n", word, std::strerror(error));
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

// --- The command's start ----------------------------------------------------

// Kernels before 5.9: closes those of the descriptors from first to last
// that /proc lists (a closed entry moves none of the others); false when
// /proc cannot be read. In the child, which is single-threaded.
bool CloseListedRange(unsigned first, unsigned last) {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return false;
    const int own = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
        if (fd >= first && fd <= last && static_cast<int>(fd) != own) close(static_cast<int>(fd));
    }
    closedir(listing);
    return true;
}

// Closes the descriptors from first to last (inclusive), in the child.
void CloseRange(unsigned first, unsigned last) {
    if (first > last) return;
#if defined(SYS_close_range)
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    // Kernels before 5.9: those that /proc lists. Closing every number up to
    // the limit (the JVM raises it to the hard limit) costs a launch
    // milliseconds.
    if (CloseListedRange(first, last)) return;
    // No /proc: one by one, up to the descriptor limit.
    rlimit limit{};
    long highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<long>(limit.rlim_cur) - 1
                       : descriptorScanLimit;
    if (highest > descriptorScanLimit) highest = descriptorScanLimit;
    if (static_cast<long>(last) < highest) highest = static_cast<long>(last);
    for (long fd = first; fd <= highest; fd++) close(static_cast<int>(fd));
}

// The command's side of the fork, up to its exec. The helper is still
// single-threaded here (its threads start after the command), so the child
// may call what it likes; it keeps to system calls all the same.
//
// The parent-death signal follows the thread that forked, which is our main
// thread: it lives until the helper exits. A helper that died before the
// prctl took effect would go unnoticed, so the parent is checked after it:
// if it is no longer the helper, the command does not start. (An exec of a
// set-user-id program clears the parent-death signal; such a command is not
// tied to the helper.)
//
// The child execs only once go has ended: by then the helper has let go of
// its own copies of the command's pipe ends, so nothing that the command
// does can see them. A failed exec sends its errno through report, which
// the exec closes.
[[noreturn]] void RunCommand(char** words, pid_t helperPid, int report, const int (&go)[2]) {
    close(go[1]);
    char none;
    while (read(go[0], &none, 1) < 0 && errno == EINTR) {
    }
    setpgid(0, 0);
    // The helper's dispositions are known in full: the library's layer
    // starts it with every signal at its default and an empty mask (as it
    // starts every program), and the helper itself changes only SIGPIPE, to
    // ignored, before this fork (glibc's own signals 32 and 33 it may catch,
    // never ignore). The exec resets whatever is caught, so SIGPIPE is the
    // one signal to reset here. Whoever starts the helper otherwise (it says
    // it is not for general use) hands its ignored signals on, as a shell's
    // nohup does.
    os::child::ResetSignalDisposition(SIGPIPE);
    os::child::ClearSignalMask();
    int error = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        error = errno;
    } else if (getppid() != helperPid) {
        _exit(exitCannotStart);  // the helper is gone: nobody reads a report
    } else {
        CloseRange(3, static_cast<unsigned>(report) - 1);
        CloseRange(static_cast<unsigned>(report) + 1, ~0u);
        // The PATH of our environment, which is the command's; a file without
        // "#!" that the kernel cannot run goes to /bin/sh.
        execvp(words[0], words);
        error = errno;
    }
    while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(exitCannotStart);
}

// Before the command runs, our fds 0..2 go to /dev/null: the command's
// pipes are then held only by the command and what it starts, so its
// closing of stdout gives the library's reader the end of the data at once,
// and a write to a stdin that it closed fails at once. The messages of the
// rest of the start go to a private copy of stderr (messages), which
// FinishStart closes.
void LetGoOfStandardStreams() {
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; fd++) {
        if (nothing < 0 || dup2(nothing, fd) < 0) close(fd);
    }
    if (nothing > 2) close(nothing);
}

// Starts the command; 0, or the errno of the failed fork or exec (the child
// is reaped then). Our own fds 0..2 are let go of before the command runs.
int StartCommand(char** words) {
    int report[2];
    int go[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    if (pipe2(go, O_CLOEXEC) != 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) messages = copy;
    const pid_t helperPid = getpid();
    const pid_t pid = fork();
    if (pid == 0) RunCommand(words, helperPid, report[1], go);
    const int forkError = errno;
    close(report[1]);
    close(go[0]);
    if (pid > 0) LetGoOfStandardStreams();
    close(go[1]);  // the child may exec now
    if (pid < 0) {
        close(report[0]);
        return forkError;
    }
    // Here too, so that no signal to the group can come before the child's
    // own setpgid (after the exec this fails harmlessly).
    setpgid(pid, pid);
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got != static_cast<ssize_t>(sizeof error)) {  // closed by the exec: the command runs
        helper.command = pid;
        return 0;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
}


// The start is complete: from here on the helper writes no message.
void FinishStart() {
    if (messages >= 0) close(messages);
    messages = -1;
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

// The interrupt thread. Its first wait starts from the break event's state
// as main read it before setting readiness; each later one follows the
// acknowledgement of the interrupt just delivered, with the state read
// before the wait event is set. So the library's pulse, which follows its
// reset of the wait event, is never missed.
unsigned DeliverInterrupts(void*) {
    if (os::WaitForEventSince(helper.breakEvent, helper.breakBeforeReadiness, os::Infinite) != os::WaitObject0)
        return 0;
    do {
        interruptTaken.store(true);
        SignalCommandGroup(SIGINT);
    } while (os::SignalObjectAndWait(helper.waitEvent, helper.breakEvent, os::Infinite, 0) == os::WaitObject0);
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
// as not started. Before readiness the launch then fails; after it (a
// thread could not start) the helper ends as if the command had exited
// with exitCannotStart.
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
    return static_cast<int>(os::child::ExitCodeOf(info));
}

// Readiness was set before the threads started, so a command that ends at
// once never ends before it (the library would report "Launching failed").
// Nothing holds the helper long: an interrupt that reset the wait event
// gets a moment for its acknowledgement (a longer one while the interrupt
// thread has taken none yet), and the library frees the slot whether or not
// it comes.
void AwaitAcknowledgement(os::Handle interrupter) {
    const bool interrupted = interruptTaken.load();
    const os::Handle acknowledged[2] = {helper.waitEvent, interrupter};
    os::WaitForMultipleObjects(2, acknowledged, 0, interrupted ? acknowledgeGraceMs : firstAcknowledgeGraceMs);
}

}  // namespace

int main(int argc, char** argv) {
    // A message to a stderr pipe that nobody reads must not end us by signal.
    // The only disposition the helper changes: the command's start resets
    // it (RunCommand).
    signal(SIGPIPE, SIG_IGN);
    // One malloc arena: a thread's first free would otherwise map a new
    // arena of its own (128 MiB reserved). Our threads allocate next to
    // nothing.
    mallopt(M_ARENA_MAX, 1);
    OpenEvents(argc, argv);
    if (argc <= protocol::firstCommandArgument) CannotStart("", ENOENT);
    char** words = argv + protocol::firstCommandArgument;
    const int startError = StartCommand(words);
    if (startError != 0) CannotStart(words[0], startError);
    helper.commandEnded = os::CreateEventA(nullptr, 1, 0, nullptr);
    if (helper.commandEnded == nullptr) AbandonCommand(words[0], static_cast<int>(os::GetLastError()));
    // Readiness, which the launch waits for, before the threads start: the
    // break event's state first, so that the interrupt thread's first wait
    // sees a pulse that comes before it runs. A term request that comes
    // before the terminate thread runs stays set for it. Should a thread
    // fail, the command is ended at once and the helper exits as one that
    // could not start it (after readiness: as if the command had exited
    // with exitCannotStart).
    if (!os::ReadEventState(helper.breakEvent, &helper.breakBeforeReadiness) || !os::SetEvent(helper.waitEvent))
        AbandonCommand(words[0], static_cast<int>(os::GetLastError()));
    const os::Handle interrupter = StartThread(DeliverInterrupts);
    const os::Handle terminator = interrupter != nullptr ? StartThread(TerminateOnRequest) : nullptr;
    if (terminator == nullptr) AbandonCommand(words[0], static_cast<int>(os::GetLastError()));
    FinishStart();

    AwaitCommandEnd();
    const int exitCode = CommandExitCode();
    // A termination under way finishes first, so that its SIGKILL reaches
    // the descendants even when the command itself ended at the SIGTERM.
    if (os::WaitForSingleObject(helper.termEvent, 0) == os::WaitObject0)
        os::WaitForSingleObject(terminator, os::Infinite);
    AwaitAcknowledgement(interrupter);
    ReapCommandAndExit(exitCode);
}
