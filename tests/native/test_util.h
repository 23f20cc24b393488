// Small helpers shared by the native tests.
#pragma once

#include <string>
#include <vector>

#include "os/os.h"
#include "quoting.h"

// The folder that holds the test executable, ending with the platform's
// separator. The test child, the console helper and the library's own
// moduleDirectory (set by main) all point here.
const std::string& TestBinaryDir();
// Full path of the test child program (see test_child.cpp for its modes).
std::string TestChildPath();
// Full path of a scratch folder made for this test run (removed at exit).
const std::string& ScratchDir();

// The system's message text for an error code, as FormatMessageA gives it
// ("" when it has none).
std::string SystemText(os::Dword code);

// Reads from a handle until the end of the data or an error.
std::string ReadAll(os::Handle h);
// Writes all of text to a handle; false on a failed write.
bool WriteAll(os::Handle h, const std::string& text);


// Starts the test child with the given arguments, its standard streams on
// fresh pipes. Fills the parent's ends; returns the process information.
struct ChildPipes {
    os::Handle stdinWrite = nullptr;
    os::Handle stdoutRead = nullptr;
    os::Handle stderrRead = nullptr;
    os::ProcessInformation info{};
};
bool StartTestChild(const std::vector<std::string>& args, ChildPipes* child, const char* environment = nullptr,
                    const char* directory = nullptr);
void CloseChildPipes(ChildPipes* child);

#if !defined(_WIN32)
// Waits up to 5 s for /proc to forget the process: ended and reaped.
bool AwaitProcessGone(os::Dword pid);
#endif

// True where a child's start cannot tell its starter anything: qemu-user
// runs the clone(CLONE_VM | CLONE_VFORK) of the layer's and the helper's
// starts as a plain fork, so the child fails in its own copy of the start's
// record and the starter, which does not wait for the exec there, takes
// every start for a success. Probed once, with such a clone; always false
// on Windows. The checks of a start that fails in the child, or of what the
// child did before its exec, skip where it is true (the linux-aarch64 tests
// under qemu-user: on arm64 hardware they run).
bool StartsAreUnshared();
#define SKIP_WHERE_STARTS_ARE_UNSHARED()                                                                   \
    if (StartsAreUnshared())                                                                               \
    GTEST_SKIP() << "the starts' clone(CLONE_VM | CLONE_VFORK) is a plain fork here (qemu-user): a child's " \
                    "failure cannot reach its starter"

// Standard UTF-8 in the JVM's modified form, as GetStringUTFChars gives a
// Java string of these characters: a character above U+FFFF becomes its
// surrogate pair, each half in three bytes (U+1F600: ED A0 BD ED B8 80).
std::string ModifiedUtf8(const std::string& utf8);

// Words with é, €, 😀 (beyond the BMP) and CJK, in standard UTF-8, for the
// round trips of the launchers; one of each kind and one of them all.
const std::vector<std::string>& NonAsciiWords();
// The words joined by one character of their own (U+00B7).
std::string JoinedNonAsciiWords();

// Sleeps the calling thread.
void SleepMs(unsigned milliseconds);
