// ombrix on Linux: the console helper between the Trovik library and the
// user's command. The protocol with the library is in src/protocol/protocol.h;
// the layer's operations for the helper beyond os.h are in os/helper_linux.h.
//
//   ombrix BREAK WAIT TERM word...
//   ombrix QXServe                 (the library's spawn server, see below)
//
// The library starts it in a new session (so a Ctrl-C at the JVM's terminal
// reaches neither it nor the command), with the command's pipes as its fds
// 0..2 and the names of three events that the library has created. It:
// - starts the command (the words, found by the PATH of its own environment)
//   by a clone that shares its memory and an exec (command_start_linux.cpp),
//   in a process group of its own, with its own fds 0..2 and nothing else,
//   an empty signal mask, every signal at its default, and SIGKILL as its
//   parent-death signal, so that the command does not outlive a helper that
//   is killed;
// - lets go of its own fds 0..2 as the command starts: the pipes then end
//   exactly when the command (and whatever it started) closes them;
// - sets the wait event (readiness) as soon as the command runs and its
//   threads have started, having read the break event's state first; its
//   interrupt thread waits on the break event from
//   that reading, so a pulse that comes before the thread runs is not
//   missed, and at each pulse sends SIGINT to the command's group and
//   acknowledges by setting the wait event and waiting on the break event
//   from a reading taken before that setting;
// - is a child subreaper (descendants_linux.h): a descendant of the command
//   that loses its parent becomes the helper's child, whatever it did with
//   sessions and groups (setsid, a double fork), and is reaped by the
//   helper when it ends;
// - on the terminate thread waits for the term event, then sends SIGTERM to
//   the group and to its own children, gives the command 500 ms to end and
//   sends SIGKILL to the group and to its children, round after round until
//   no descendant is left, so descendants that ignore SIGTERM or left the
//   group end too. A command that ends by itself leaves its descendants
//   running: they pass to the helper's own reaper at its exit;
// - on the main thread waits for the command's end and exits with its exit
//   code (128 + N after a death by signal N), at once, even while
//   descendants still hold the pipes; only a termination under way and an
//   acknowledgement in flight (for a moment) are waited for first. Started
//   by the spawn server, it announces the exit code to the library just
//   before the exit (os::AnnounceExit), and sets no event after that.
// Where one wait covers several events (Linux 5.16), the main thread does
// all three alone, the same way, and no thread is started (see "One thread"
// below).
//
// The library's layer starts this program once as its spawn server
// (os::ServeCreations; the server is described in os/linux/server/server.h)
// and has the server fork a copy of it for each launch, set up as the
// layer's own start would set it up, which then runs as the helper
// described above without an exec: one program start less on every launch.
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
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "command_start_linux.h"
#include "descendants_linux.h"
#include "protocol/protocol.h"
#include "os/child_linux.h"
#include "os/helper_linux.h"
#include "os/os.h"

extern char** environ;

namespace {

using protocol::exitCannotStart;
using protocol::exitNotForGeneralUse;

constexpr os::Dword terminateGraceMs = 500;
// No interrupt taken yet when the command ended: the wait event is set (the
// main thread set it at readiness), or an interrupt has reset
// it and the interrupt thread acknowledges it within moments, however slow
// that thread is to run; the bound only guards against a thread that never
// runs.
constexpr os::Dword firstAcknowledgeGraceMs = 10000;
// An interrupt taken: the wait event is set, or a later interrupt has reset
// it and its acknowledgement may be on its way.
constexpr os::Dword acknowledgeGraceMs = 50;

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

// Where the helper's own messages go: its stderr until the command's start,
// then a private copy of it until the helper's threads have started, then
// nowhere (-1). Main thread only.
int messages = STDERR_FILENO;

// Set at the first interrupt taken (DeliverInterrupt): a pulse, which the
// library sends only once it has seen the wait event set. Read by the main
// thread. Sequentially consistent, nothing else hangs on it. (Set at the
// interrupt thread's start, a flag would let a thread that has not yet taken
// the first interrupt be given only the short grace.)
std::atomic<bool> interruptTaken{false};

// Lock rules: signalLock is held around every signal to the command's group,
// around each acknowledgement's setting of the wait event and around the
// command's reaping and the exit that follows it, so that no signal goes out
// once the zombie that holds the group id is gone, and no event is set once
// the exit code has been announced (the library may reuse the events from
// then on). No other lock is taken under it.
pthread_mutex_t signalLock = PTHREAD_MUTEX_INITIALIZER;
bool commandReaped = false;  // guarded by signalLock

void SignalCommandGroup(int signalNumber) {
    pthread_mutex_lock(&signalLock);
    if (!commandReaped) kill(-helper.command, signalNumber);
    pthread_mutex_unlock(&signalLock);
}

// A termination's signal to the command's group and to every live child of
// ours: the command, and the orphans of its descendants that we inherited
// as a subreaper (descendants_linux.h), which may have left the group and
// the session. Ended orphans are reaped on the way. SIGCHLD is blocked for
// it, so that the one-thread helper's handler reaps no child meanwhile.
// Returns the number of live children signalled.
int SignalTree(int signalNumber) {
    sigset_t childSignal;
    sigset_t before;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &childSignal, &before);
    pthread_mutex_lock(&signalLock);
    int live = 0;
    if (!commandReaped) {
        kill(-helper.command, signalNumber);
        live = SignalChildren(helper.command, signalNumber);
    }
    pthread_mutex_unlock(&signalLock);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return live;
}

// The end of a termination: SIGKILL to the group and to our children,
// round after round. A killed child hands its own children to us before it
// becomes a zombie, and the next round kills those, so the rounds go down
// the tree until no child of ours lives (bounded, for a tree that forks
// faster than it dies).
void KillTree() {
    constexpr int rounds = 1000;
    for (int round = 0; round < rounds && SignalTree(SIGKILL) > 0; round++) {
        const timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Reaps an orphan of ours that has ended, under signalLock, so that no
// termination signals its pid once it may be reused.
void ReapOrphan(pid_t orphan) {
    pthread_mutex_lock(&signalLock);
    if (orphan != helper.command) waitpid(orphan, nullptr, WNOHANG);
    pthread_mutex_unlock(&signalLock);
}

// Reaps the command and exits with its exit code (exitCannotStart should
// the reap fail, which it never does for our own child), with signalLock
// kept to the end. The exit code is announced first (to the library, when a
// spawn server started us), so that the library need not wait for the exit
// itself.
[[noreturn]] void ReapCommandAndExit() {
    pthread_mutex_lock(&signalLock);
    siginfo_t info{};
    int reaped;
    while ((reaped = waitid(P_PID, static_cast<id_t>(helper.command), &info, WEXITED)) != 0 && errno == EINTR) {
    }
    const int exitCode = reaped == 0 ? static_cast<int>(os::child::ExitCodeOf(info)) : exitCannotStart;
    commandReaped = true;
    // The orphans that have ended go too; those that live on (the command
    // ended by itself) pass to our own reaper at our exit.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    os::AnnounceExit(static_cast<os::Dword>(exitCode));
    // _exit: the interrupt thread may still be inside the event layer, whose
    // statics must not be destroyed under it.
    _exit(exitCode);
}

// An interrupt: SIGINT to the group, then the acknowledgement, which sets
// the wait event having read the break event into *breakSince first: a wait
// from that reading sees every pulse that follows the acknowledgement. False
// once the command has been reaped (nothing is set then) or when a call fails.
bool DeliverInterrupt(os::EventState* breakSince) {
    interruptTaken.store(true);
    SignalCommandGroup(SIGINT);
    pthread_mutex_lock(&signalLock);
    const bool acknowledged =
        !commandReaped && os::ReadEventState(helper.breakEvent, breakSince) && os::SetEvent(helper.waitEvent);
    pthread_mutex_unlock(&signalLock);
    return acknowledged;
}

[[noreturn]] void NotForGeneralUse() {
    std::fprintf(stderr, "%s\n", protocol::notForGeneralUseText);
    _exit(exitNotForGeneralUse);
}

// Reported without setting the wait event, so the library's launch fails,
// and with the reason in the exit code, which the library gives its caller
// (protocol.h). Only a reason that the code cannot carry is written out: the
// helper's stderr may be the JVM's own, where the JDK writes nothing.
[[noreturn]] void CannotStart(const char* word, int error) {
    const unsigned code = protocol::CannotStartExitCode(static_cast<unsigned>(error));
    if (code == static_cast<unsigned>(exitCannotStart) && messages >= 0)
        dprintf(messages, "ombrix: cannot start %s: %s\n", word, std::strerror(error));
    _exit(static_cast<int>(code));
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

// Starts the command, its fds 0..2 our own; 0, or the errno of the failed
// clone or of the child's failed step (the child is reaped then). Our own
// fds 0..2 are let go of before the clone, and our copies of them, which
// the child takes as its own, are closed once the clone returns, which is
// at the command's exec: the pipes are then held by the command alone.
int StartCommand(char** words) {
    static CommandStart start;  // its scratch is not for the stack
    start.words = words;
    start.helperPid = getpid();
    for (int fd = 0; fd < 3; fd++) {
        start.standard[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (start.standard[fd] < 0) {
            const int error = errno;
            for (int made = 0; made < fd; made++) close(start.standard[made]);
            return error;
        }
    }
    const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) messages = copy;
    LetGoOfStandardStreams();
    const pid_t pid = StartCommandChild(&start);
    const int error = pid < 0 ? errno : start.error.load(std::memory_order_relaxed);
    for (const int fd : start.standard) close(fd);
    if (pid < 0) return error;
    if (error != 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    helper.command = pid;
    return 0;
}

// The start is complete: from here on the helper writes no message.
void FinishStart() {
    if (messages >= 0) close(messages);
    messages = -1;
}

// The main thread: returns once the command has ended, leaving it unreaped,
// and reaps the orphans that end before it.
void AwaitCommandEnd() {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (info.si_pid == helper.command) break;
        ReapOrphan(info.si_pid);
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
    os::EventState since = helper.breakBeforeReadiness;
    while (os::WaitForEventSince(helper.breakEvent, since, os::Infinite) == os::WaitObject0 &&
           DeliverInterrupt(&since)) {
    }
    return 0;
}

// The terminate thread: SIGTERM to the group and our children, a grace
// period for the command itself, then SIGKILL to all of them and to every
// descendant beneath.
unsigned TerminateOnRequest(void*) {
    if (os::WaitForSingleObject(helper.termEvent, os::Infinite) != os::WaitObject0) return 0;
    SignalTree(SIGTERM);
    WaitForCommand(terminateGraceMs);
    KillTree();
    return 0;
}

// The command runs but cannot be watched: it is ended, reaped and reported
// as not started, always before readiness, so the launch fails with the
// reason (protocol.h).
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

// Readiness was set before the main thread waits for the command, so a
// command that ends at once never ends before it (the library would report
// "Launching failed"). Nothing holds the helper long: an interrupt that reset the wait event
// gets a moment for its acknowledgement (a longer one while the interrupt
// thread has taken none yet), and the library frees the slot whether or not
// it comes.
void AwaitAcknowledgement(os::Handle interrupter) {
    const bool interrupted = interruptTaken.load();
    const os::Handle acknowledged[2] = {helper.waitEvent, interrupter};
    os::WaitForMultipleObjects(2, acknowledged, 0, interrupted ? acknowledgeGraceMs : firstAcknowledgeGraceMs);
}

// --- One thread ------------------------------------------------------------

// Where one wait covers several events (os::WaitsOnEventsTogether), the main
// thread alone does what the interrupt thread, the terminate thread and the
// wait for the end do otherwise, with no thread to start or end on every
// launch: it waits on the break event, the term event (until it has come)
// and the command's end (an event that a SIGCHLD handler sets,
// os::WatchChildEnd) at once. The break event is waited on from a reading
// taken before readiness and then before each acknowledgement, so a pulse
// that comes while a signal is being sent is seen by the next wait. The
// termination's grace period is that wait's time limit, so interrupts are
// still acknowledged during it.
enum Watched : os::Dword { watchedBreak, watchedEnd, watchedTerm };

std::uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec / 1000000);
}

// After the command's end: a termination under way finishes (its SIGKILL
// reaches the descendants), one requested just now is carried out at once,
// and an interrupt in flight (the library has reset the wait event) gets a
// moment for its pulse and is acknowledged.
void FinishAfterEnd(bool termTaken, bool killDue, os::EventState breakSince) {
    if (!termTaken && os::WaitForSingleObject(helper.termEvent, 0) == os::WaitObject0) {
        SignalTree(SIGTERM);
        killDue = true;
    }
    if (killDue) KillTree();
    if (os::WaitForSingleObject(helper.waitEvent, 0) == os::WaitObject0) return;
    const os::Dword grace = interruptTaken.load() ? acknowledgeGraceMs : firstAcknowledgeGraceMs;
    if (os::WaitForEventSince(helper.breakEvent, breakSince, grace) == os::WaitObject0) DeliverInterrupt(&breakSince);
}

[[noreturn]] void WatchOnOneThread() {
    os::EventState since[3];
    since[watchedBreak] = helper.breakBeforeReadiness;
    const os::Handle watched[3] = {helper.breakEvent, helper.commandEnded, helper.termEvent};
    bool ok = os::ReadEventState(helper.commandEnded, &since[watchedEnd]) &&
              os::ReadEventState(helper.termEvent, &since[watchedTerm]);
    bool terminating = false;  // SIGTERM sent, SIGKILL due at the end of the grace period
    bool killed = false;
    std::uint64_t termSentMs = 0;
    while (ok) {
        // The term event leaves the wait once it has come: it stays set.
        const os::Dword count = terminating ? 2 : 3;
        os::Dword limit = os::Infinite;
        if (terminating && !killed) {
            const std::uint64_t elapsed = MonotonicMs() - termSentMs;
            limit = elapsed >= terminateGraceMs ? 0 : terminateGraceMs - static_cast<os::Dword>(elapsed);
        }
        const os::Dword result = os::WaitForEventsSince(count, watched, since, limit);
        if (result == os::WaitObject0 + watchedBreak) {
            ok = DeliverInterrupt(&since[watchedBreak]);
        } else if (result == os::WaitObject0 + watchedEnd) {
            break;
        } else if (result == os::WaitObject0 + watchedTerm) {
            SignalTree(SIGTERM);
            terminating = true;
            termSentMs = MonotonicMs();
        } else if (result == os::WaitTimeout && terminating && !killed) {
            KillTree();
            killed = true;
        } else {
            ok = false;
        }
    }
    // A wait that failed (it never does with our own events) leaves only the
    // command's end to wait for.
    if (!ok) AwaitCommandEnd();
    FinishAfterEnd(terminating, terminating && !killed, since[watchedBreak]);
    ReapCommandAndExit();
}

// The helper for one command: everything above, from a process that is
// either the library's spawn of this program or a fork of its spawn server.
int RunHelper(int argc, char** argv) {
    // A message to a stderr pipe that nobody reads must not end us by signal.
    // The only disposition the helper changes: the command's start resets
    // it (command_start_linux.cpp).
    signal(SIGPIPE, SIG_IGN);
    OpenEvents(argc, argv);
    if (argc <= protocol::firstCommandArgument) CannotStart("", ENOENT);
    // Before the command starts: its descendants' orphans become ours.
    BecomeSubreaper();
    char** words = argv + protocol::firstCommandArgument;
    const int startError = StartCommand(words);
    if (startError != 0) CannotStart(words[0], startError);
    // One thread where the layer can wait on all events at once and watch
    // the command's end; the threads below otherwise.
    if (os::WaitsOnEventsTogether()) helper.commandEnded = os::WatchChildEnd(static_cast<os::Dword>(helper.command));
    const bool oneThread = helper.commandEnded != nullptr;
    if (!oneThread) helper.commandEnded = os::CreateEventA(nullptr, 1, 0, nullptr);
    if (helper.commandEnded == nullptr) AbandonCommand(words[0], static_cast<int>(os::GetLastError()));
    // The break event's state first, so that the interrupt thread's first
    // wait sees a pulse that comes before it runs; then the threads; then
    // readiness, which the launch waits for. A term request that comes
    // before the terminate thread runs stays set for it. A thread that
    // cannot start (a process limit) ends the command at once, and the
    // helper exits as one that could not start it, before readiness: the
    // launch fails, rather than succeed with a command that then seems to
    // exit with the helper's own exitCannotStart.
    if (!os::ReadEventState(helper.breakEvent, &helper.breakBeforeReadiness))
        AbandonCommand(words[0], static_cast<int>(os::GetLastError()));
    os::Handle interrupter = nullptr;
    os::Handle terminator = nullptr;
    if (!oneThread) {
        interrupter = StartThread(DeliverInterrupts);
        terminator = interrupter != nullptr ? StartThread(TerminateOnRequest) : nullptr;
        if (terminator == nullptr) AbandonCommand(words[0], static_cast<int>(os::GetLastError()));
    }
    if (!os::SetEvent(helper.waitEvent)) AbandonCommand(words[0], static_cast<int>(os::GetLastError()));
    // Started by the spawn server, the library's creation of the helper
    // returns only now, with readiness already set: its readiness wait,
    // which holds the library's table lock (one launch at a time), then
    // finds the event set and never waits for this process to be scheduled.
    os::AnnounceStarted();
    if (oneThread) {
        FinishStart();
        WatchOnOneThread();
    }
    FinishStart();

    AwaitCommandEnd();
    // A termination under way finishes first, so that its SIGKILL reaches
    // the descendants even when the command itself ended at the SIGTERM.
    if (os::WaitForSingleObject(helper.termEvent, 0) == os::WaitObject0)
        os::WaitForSingleObject(terminator, os::Infinite);
    AwaitAcknowledgement(interrupter);
    ReapCommandAndExit();
}

}  // namespace

// Started as the library's spawn server, this program serves every launch
// by a fork of itself that runs RunHelper; otherwise it is one launch's
// helper.
int main(int argc, char** argv) {
    // One malloc arena: a thread's first free would otherwise map a new
    // arena of its own (128 MiB reserved). Our threads allocate next to
    // nothing. Set before the spawn server starts, whose forks inherit it:
    // a mallopt in a fork first consolidates the server's whole heap, on
    // the launch's way.
    mallopt(M_ARENA_MAX, 1);
    if (os::ServeCreations(argc, argv, RunHelper)) return 0;
    return RunHelper(argc, argv);
}
