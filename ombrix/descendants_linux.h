// The Linux helper's hold on its command's descendants. The helper is a
// child subreaper, so every descendant that loses its parent, whatever it
// did with sessions and process groups (setsid, a double fork), becomes the
// helper's child instead of init's; a termination then reaches all of them
// through the helper's own children, and the helper reaps those that end.
#pragma once

#include <sys/types.h>

// Makes this process a child subreaper; 0 or the errno (before Linux 3.4
// there is none: orphans go to init, as they did).
int BecomeSubreaper();

// Sends signalNumber to each live child of this process and reaps each
// ended one but `command` (whose zombie the helper keeps until its own
// end); returns the number of live children signalled. Call with SIGCHLD
// blocked and the helper's signal lock held, so that no child is reaped
// meanwhile and every pid found stays this process's child while it is
// signalled: a child's pid cannot be reused before its parent reaps it.
int SignalChildren(pid_t command, int signalNumber);
