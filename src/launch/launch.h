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
// variables" (or the VM's own error) pending.
char* BuildEnvironmentBlock(JNIEnv* env, jobjectArray envp, jsize count, char* block);

// A heap copy of dir for the process creation (null for a null dir or when
// the copy fails). Returns false with the VM's error pending when the
// string cannot be obtained.
bool CopyDirectory(JNIEnv* env, jstring dir, char** copy);

// --- The console helper's names and prefix ---

// "QXBreak", "QXWait" or "QXTerm", then this process's id as eight
// upper-case hexadecimal digits and the slot's index as two: unique across
// processes, the same again for a reused slot.
void FormatEventNames(const ProcessSlot* slot, char (&breakName)[eventNameSize], char (&waitName)[eventNameSize],
                      char (&termName)[eventNameSize]);
// Writes "\"<moduleDirectory>ombrix<suffix>\" <break> <wait> <term> " and
// returns its length.
std::int32_t FormatHelperPrefix(char* line, const char* breakName, const char* waitName, const char* termName);
// The helper's full path into path (MaxPath bytes); false when it does not fit
// or moduleDirectory is empty.
bool FormatHelperPath(char (&path)[os::MaxPath]);

// --- The launchers ---
jint Exec0(JNIEnv* env, jobjectArray cmdarray, jobjectArray envp, jstring dir, jintArray channels);
jint Exec1(JNIEnv* env, jobjectArray cmdarray, jobjectArray envp, jstring dir);
