// The protocol between the Trovik library and its console helper ombrix,
// written once for the library (launch/, control/), both helpers (ombrix/)
// and the test child that stands in for a misbehaving helper. Plain constants, no
// operating-system names: the Windows helper includes it beside
// <windows.h> alone.
//
// Command line:
//     "<library folder>ombrix[.exe]" BREAK WAIT TERM word...
// BREAK, WAIT and TERM are the names of three named manual-reset events that
// the library has created, non-signalled, before it starts the helper; each
// is one of the prefixes below followed by hexadecimal digits. The words
// after TERM (argv[firstCommandArgument] on) are the user's command.
//
// Readiness: the helper sets the wait event once the command has started.
// The library's launch waits for that or for the helper's end; a helper that
// ends first fails the launch ("Launching failed"). So the helper sets the
// wait event only after the command has started, and never exits before it
// has set it once (a command that ends at once must not fail its launch).
//
// Interrupt: the library resets the wait event, pulses the break event and
// waits up to acknowledgeTimeoutMs for the wait event. The helper sets the
// wait event and goes back to waiting on the break event so that no pulse
// that follows an acknowledgement is missed: on Windows as one step
// (SignalObjectAndWait), on Linux by reading the break event's state before
// the set and waiting from that reading (os::ReadEventState and
// os::WaitForEventSince); at each pulse it interrupts the command (SIGINT to
// its process group; Ctrl-C in its console) and acknowledges the same way. A
// helper that ends without acknowledging costs the caller a 0 from raise,
// nothing more: the library frees the slot of an ended helper whatever the
// state of the wait event.
//
// Termination: the library sets the term event and never resets it. The
// helper then ends the command and everything that it started.
//
// The helper's own exit codes, which no command's end is taken for:
//   exitNotForGeneralUse  started by hand or with a bad command line;
//   exitCannotStart       the command could not be started (never ready).
// Otherwise the helper exits with the command's exit code (on Linux 128 + N
// after a death by signal N).
//
// A helper that could not start the command (never ready) tells the
// library why by its exit code: CannotStartExitCode(the system's error
// code), which ReasonOfExitCode gives back; a code that does not fit gives
// exitCannotStart. Before readiness no exit is ever the command's, so these
// codes mean nothing else there. On Linux they lie above the codes of a
// death by signal (at most 128 + 64), on Windows far above the codes that
// programs use.
#pragma once

namespace protocol {

constexpr char breakPrefix[] = "QXBreak";
constexpr char waitPrefix[] = "QXWait";
constexpr char termPrefix[] = "QXTerm";

// argv index of the first command word (after the program and three names).
constexpr int firstCommandArgument = 4;

constexpr int exitNotForGeneralUse = 120;
constexpr int exitCannotStart = 121;

#if defined(_WIN32)
constexpr unsigned reasonExitBase = 0x20000000u;
constexpr unsigned reasonCodeMax = 0xFFFFu;
#else
constexpr unsigned reasonExitBase = 192;
constexpr unsigned reasonCodeMax = 63;
#endif

constexpr unsigned CannotStartExitCode(unsigned error) {
    return error > 0 && error <= reasonCodeMax ? reasonExitBase + error : static_cast<unsigned>(exitCannotStart);
}

// The system's error code that a helper's exit before readiness tells, or 0.
constexpr unsigned ReasonOfExitCode(unsigned exitCode) {
    return exitCode > reasonExitBase && exitCode <= reasonExitBase + reasonCodeMax ? exitCode - reasonExitBase : 0;
}

// How long raise waits for the acknowledgement of an interrupt.
constexpr unsigned acknowledgeTimeoutMs = 100;

constexpr char notForGeneralUseText[] =
    "ombrix: this program is not for general use; it is started by the Trovik library";

// True when text (narrow, or UTF-16 on Windows) begins with prefix (one of
// the three above).
template <typename Char>
constexpr bool HasPrefix(const Char* text, const char* prefix) {
    while (*prefix != '\0') {
        if (*text++ != static_cast<Char>(*prefix++)) return false;
    }
    return true;
}

}  // namespace protocol
