// Launching: the assembly of the command line and the environment block,
// the console helper's names and prefix, and the two launchers.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "process/process.h"

constexpr int commandLineSize = 1024;
constexpr int environmentBlockSize = 4096;
constexpr int eventNameSize = 20;

// --- Assembly (no heap; each string is fetched, copied and released before
// the next one is fetched) ---

// Copies length bytes of source to destination when room allows it (signed
// comparison): NULs in place of any bytes past a NUL of the source, no
// terminator. Returns length, or -1 (writing nothing) when room < length.
std::int32_t CopyToBuffer(char* destination, const char* source, std::int32_t length, std::int32_t room);

// Appends each word and one blank from start on and ends the line with a
// NUL. Returns the terminator's position, or -1 with "Too long command line"
// (or the VM's own error) pending. Every string obtained has been released.
std::int32_t BuildCommandLine(JNIEnv* env, jobjectArray cmdarray, jsize count, char* line, std::int32_t start);

// Result of BuildEnvironmentBlock besides the block itself.
extern char* const noEnvironmentBlock;     // count <= 0: inherit the caller's
extern char* const failedEnvironmentBlock; // an exception is pending

// Joins the entries, each with its NUL, and one final NUL. Returns block,
// noEnvironmentBlock, or failedEnvironmentBlock with "Too many environment
// variables" (or the VM's own error) pending. *length, when asked for,
// receives the block's length with its final NUL (0 with no block).
char* BuildEnvironmentBlock(JNIEnv* env, jobjectArray envp, jsize count, char* block,
                            std::int32_t* length = nullptr);

// --- The system's own text (text.cpp, assembly.cpp) ---

// Modified UTF-8 (GetStringUTFChars) to standard UTF-8 or to UTF-16: the
// units written, never more than length, or -1 when the text holds an
// encoded U+0000 (C0 80). A 00 byte passes through; a lone surrogate gives
// '?' in UTF-8 and stays in UTF-16; malformed bytes give '?' each (see
// text.cpp for worked examples).
std::int32_t ModifiedUtf8ToUtf8(const char* source, std::int32_t length, char* out);
std::int32_t ModifiedUtf8ToUtf16(const char* source, std::int32_t length, char16_t* out);
inline std::int32_t ModifiedUtf8ToText(const char* source, std::int32_t length, char* out) {
    return ModifiedUtf8ToUtf8(source, length, out);
}
inline std::int32_t ModifiedUtf8ToText(const char* source, std::int32_t length, char16_t* out) {
    return ModifiedUtf8ToUtf16(source, length, out);
}

// What a launcher hands the process creation: the command line, the
// environment block and the directory in the system's own text. A local of
// the launching call; only the directory copy is on the heap, freed by
// FreeLaunchText right after the creation, or at the latest at the end of
// the call.
struct LaunchText {
    os::Tchar commandLine[commandLineSize];
    os::Tchar environmentBlock[environmentBlockSize];
    bool hasEnvironment = false;    // false: the process inherits the caller's
    os::Tchar* directory = nullptr; // null: the caller's current directory
    void* Environment() { return hasEnvironment ? environmentBlock : nullptr; }

    LaunchText() = default;
    ~LaunchText() { os::Free(directory); }
    LaunchText(const LaunchText&) = delete;
    LaunchText& operator=(const LaunchText&) = delete;
};

// The assembly that both launchers run, in order: the command words behind
// the prefix that line already holds (prefixLength bytes in
// moduleDirectory's form), the environment entries, the directory copy; each
// then in the system's text. The limits count the bytes that the assembly
// builds, before the conversion. False with the exception pending ("Too long
// command line", "Too many environment variables", "invalid null character
// in command", "... in environment", "... in directory", or the VM's own),
// holding nothing then. A failed directory copy passes no directory.
bool AssembleLaunchText(JNIEnv* env, jobjectArray cmdarray, jsize wordCount, jobjectArray envp, jsize entryCount,
                        jstring dir, char* line, std::int32_t prefixLength, LaunchText* text);
void FreeLaunchText(LaunchText* text);

// --- The console helper's names and prefix ---

// This copy of the library among the copies that one process has loaded
// (a JVM loads one per class loader): 0 for the first, each later copy the
// next free one of 1..15. Claimed at load with a marker event "QXLib"
// <process id> <tag>, which stays open; set once by LibraryAttach and read
// without a lock afterwards. Two copies would otherwise form the same event
// names for their slots, and each would refuse the other's.
extern int libraryTag;
int ClaimLibraryTag();

// "QXBreak", "QXWait" or "QXTerm", then this process's id as eight
// upper-case hexadecimal digits, the slot's index as two and, for a later
// copy of the library, libraryTag as one: unique across processes and
// copies, the same again for a reused slot.
void FormatEventNames(const ProcessSlot* slot, char (&breakName)[eventNameSize], char (&waitName)[eventNameSize],
                      char (&termName)[eventNameSize]);
// Writes "\"<moduleDirectory>ombrix<suffix>\" <break> <wait> <term> " and
// returns its length.
std::int32_t FormatHelperPrefix(char* line, const char* breakName, const char* waitName, const char* termName);
// The helper's full path, in the system's text, into path (MaxPath units):
// moduleDirectoryText and the helper's name. False when it does not fit or
// the directory is empty.
bool FormatHelperPath(os::Tchar (&path)[os::MaxPath]);

// --- The channels array of exec0 ---
//
// The native contract's three elements receive the parent's pipe ends:
// channels[0] the stdin writer, [1] the stdout reader, [2] the stderr reader.
// A caller may pass channelsLongForm elements or more, and then asks in
// channels[3..5] what the command's stdin, stdout and stderr get:
//   channelPipe        a pipe whose parent end goes to channels[i] (the
//                      default, and what any unknown value gets);
//   channelCallersOwn  this process's own standard stream i (a terminal
//                      stays a terminal, and only the command reads its
//                      input); channels[i] gets 0;
//   channelWithOutput  stderr only: whatever stdout gets, one pipe for both
//                      or this process's own stdout; channels[2] gets 0.
// On success the library writes in channels[3..5] what each stream got: the
// request, or channelPipe where this process's own stream cannot serve the
// command (on Windows a console's handle: the caller then copies between
// the pipe and its stream), and channels[6] = 0. A failure that has a
// system's error code (a pipe, the helper's creation, or the command's start
// as the helper tells it) writes that code in channels[6] and raises the
// system's text for it, also where the three-element form gets "CreatePipe"
// or "Launching failed"; any other failure leaves channels[6] as the caller
// passed it (0). The stdout
// and stderr pipes of a long-form launch are released at the command's end
// as far as their writers allow (os::ReleaseEndedPipe). A caller of three
// elements gets all three pipes, as ever.
constexpr jsize channelsLongForm = 7;
constexpr jint channelPipe = 0;
constexpr jint channelCallersOwn = 1;
constexpr jint channelWithOutput = 2;
constexpr jsize channelReason = 6;

// --- The launchers ---
jint Exec0(JNIEnv* env, jobjectArray cmdarray, jobjectArray envp, jstring dir, jintArray channels);
jint Exec1(JNIEnv* env, jobjectArray cmdarray, jobjectArray envp, jstring dir);
