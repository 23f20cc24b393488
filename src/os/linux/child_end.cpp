// Linux: WatchChildEnd, the event that a SIGCHLD handler sets once a given
// child has ended. It lets the console helper wait for its command's end,
// its break event and its term event in one wait, on one thread.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "os/linux/internal.h"

namespace os {

using namespace impl;

namespace {

// Set once, before the handler can see them; the event's record is kept for
// the rest of the process's life, so the word stays valid whatever happens
// to the handle.
std::atomic<Word*> watchedWord{nullptr};
std::atomic<pid_t> watchedPid{0};
std::atomic<bool> watching{false};
std::shared_ptr<Event>* keptEvent = nullptr;

// Async-signal-safe: waitid, waitpid, atomics and a futex wake. Stops and
// continues of the child are no end: WNOWAIT with WEXITED reports only an
// exit. Until the watched child has ended, every other child that has ended
// is reaped here (the console helper, a child subreaper, inherits the
// orphans of its command's descendants); once it has, the others wait for
// the caller, as it can see only the first zombie in its list.
void OnChildSignal(int) {
    const int saved = errno;
    Word* const word = watchedWord.load(std::memory_order_acquire);
    const pid_t pid = watchedPid.load(std::memory_order_acquire);
    siginfo_t info{};
    if (word != nullptr && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
        AdvanceWord(word, true);
    } else if (word != nullptr) {
        for (;;) {
            siginfo_t other{};
            if (waitid(P_ALL, 0, &other, WEXITED | WNOHANG | WNOWAIT) != 0 || other.si_pid == 0 || other.si_pid == pid)
                break;
            waitpid(other.si_pid, nullptr, WNOHANG);
        }
    }
    errno = saved;
}

}  // namespace

Handle WatchChildEnd(Dword pid) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a handler only at its next intercepted call, and
    // a futex wait (restarted by SA_RESTART) is none: the end would never be
    // seen.
    (void)pid;
    return FailNull(ENOSYS);
#endif
    if (watching.exchange(true)) return FailNull(EBUSY);
    Kernel();  // probed here, never first in the handler
    const Handle h = CreateEventA(nullptr, 1, 0, nullptr);
    std::shared_ptr<Event> event;
    int error = h == nullptr ? static_cast<int>(GetLastError()) : LookupObject(h, Kind::Event, &event);
    if (error == 0) error = Allocating([&] { keptEvent = new std::shared_ptr<Event>(event); });
    struct sigaction action{};
    action.sa_handler = OnChildSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (error == 0 && sigaction(SIGCHLD, &action, nullptr) != 0) error = errno;
    if (error != 0) {
        delete keptEvent;
        keptEvent = nullptr;
        if (h != nullptr) CloseHandle(h);
        watching.store(false);
        return FailNull(error);
    }
    watchedPid.store(static_cast<pid_t>(pid), std::memory_order_release);
    watchedWord.store((*keptEvent)->word, std::memory_order_release);
    OnChildSignal(SIGCHLD);  // a child that ended before the handler was there
    return h;
}

}  // namespace os
