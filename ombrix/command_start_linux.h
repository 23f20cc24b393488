// The Linux helper's start of the command: a clone that shares the helper's
// memory and stops it until the command's exec (CLONE_VM | CLONE_VFORK, as
// the layer's own starts are made), so that no copy of the helper's memory
// is made and the exec's outcome is known when the clone returns.
#pragma once

#include <sys/types.h>

#include <atomic>

// Read by the child in the helper's memory; the child writes `error` only.
struct CommandStart {
    char** words = nullptr;       // the command, found by the PATH of our environment
    pid_t helperPid = 0;
    int standard[3] = {-1, -1, -1};  // the command's fds 0..2: descriptors of ours, 3 or above
    std::atomic<int> error{0};       // the errno of the step that failed, else 0
    char scratch[4096] = {};         // for the listing of /proc/self/fd
};

// Starts the command: its pid once it runs; -1 with errno when the clone
// failed, or with the errno of the child's failed step in start->error (the
// child has exited then, unreaped).
pid_t StartCommandChild(CommandStart* start);
