// Linux: the layer's operations for the console helper (and the test child
// that stands in for it), beyond os.h: the adoption of the library's event
// namespace, waits from an earlier reading of an event, the watch of the
// command's end, and the spawn server's side of CreateFromServer. The
// library itself uses none of them; the server's loop and the served
// child's side (os/linux/server/, described in server.h) and the watch of
// the command's end are linked into the helper and the tests only.
#pragma once

#include "os/os.h"

namespace os {

// --- The event namespace --------------------------------------------------
// A process started with CreateWithEventNamespace receives the library's
// event directory as its fd eventNamespaceFd and adopts it:
// UseEventNamespace checks that fd is a directory of ours with mode 0700 and
// takes it over (EACCES when it is not, EBUSY when a namespace is in use
// already). CloseEventNamespace closes it; events opened before stay usable,
// and no named event can be created or opened afterwards (EBADF).
constexpr int eventNamespaceFd = 3;
Bool UseEventNamespace(int fd);
void CloseEventNamespace();

// --- Waits from an earlier reading ----------------------------------------
// A set-and-wait in two steps, so that the wait may come later and on
// another thread. ReadEventState reads the event's state now;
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

// --- The command's end (child_end.cpp) ------------------------------------
// For a program that owns its SIGCHLD (the console helper; never a JVM): an
// unnamed manual-reset event that becomes set once the child `pid` has ended,
// which stays unreaped (its exit is looked at with WNOWAIT). A SIGCHLD
// handler, installed here for the rest of the process's life, sets it;
// SA_RESTART, and it keeps errno. Until then it reaps every other child that
// ends (the helper's inherited orphans). One child per process; null with the last
// error set on failure, EBUSY for a second call, ENOSYS in a ThreadSanitizer
// build (whose deferred handlers would not run in a wait).
Handle WatchChildEnd(Dword pid);

// --- Serving creations (os/linux/server/) ---------------------------------
// A program started as "program serveArgument" calls ServeCreations(argv)
// first thing; it serves the process that started it, through the socket
// that it finds as its fd 3, and returns only when it was not started so
// (false: the program then treats its command line as it would otherwise).
// Each served creation runs in a forked child of the server, set up as
// CreateProcessA sets up a child (standard descriptors, fd 3, directory,
// session, signals, environment), which then calls main(argc, argv) with the
// creation's words and exits with its result; main calls AnnounceStarted
// once it runs as asked. Unlike a started program, a served one holds one
// descriptor more: its creation channel to the library (close-on-exec), for
// the announcements. The server ends once the process that it serves has
// gone and every child of its own has ended and been reaped.
constexpr char serveArgument[] = "QXServe";
bool ServeCreations(int argc, char** argv, int (*main)(int argc, char** argv));
// In such a forked child: tells the library that the child runs as asked.
// The library's CreateProcessA waits for this, or for the child's end (it
// then succeeds, with a process that has ended); a failed step of the
// child's set-up fails it with its errno. Once is enough; later calls, and
// calls in a process that was not served, do nothing.
void AnnounceStarted();
// In such a forked child: tells the library the exit code that this process
// is about to exit with. Its process object is signalled from then on, with
// that exit code, without waiting for the exit to run its course: the
// caller exits at once with the same code and changes nothing that another
// process can see in between. Does nothing in a process that was not served.
void AnnounceExit(Dword exitCode);

}  // namespace os
