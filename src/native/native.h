// The native entry layer: the exported JNI methods, the two ways of raising a
// Java exception, and the state that the load handler readies before any
// native method runs.
//
// Throw-then-return: after ThrowByName or ThrowSystemError has raised, the
// caller releases what it holds, makes no JNI call but those allowed with an
// exception pending (releasing strings and local references), and returns
// the value its method gives for that failure. The Java caller ignores it.
#pragma once

#include <jni.h>

#include <cstddef>

#include "os/os.h"

extern "C" {
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_Trovik_exec0(JNIEnv* env, jclass, jobjectArray cmdarray,
                                                             jobjectArray envp, jstring dir, jintArray channels);
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_Trovik_exec1(JNIEnv* env, jclass, jobjectArray cmdarray,
                                                             jobjectArray envp, jstring dir);
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_Trovik_raise(JNIEnv* env, jclass, jint serial, jint sig);
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_Trovik_waitFor(JNIEnv* env, jclass, jint serial);
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_TrovikInputStream_read0(JNIEnv* env, jclass, jint fd,
                                                                        jbyteArray buf, jint len);
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_TrovikInputStream_close0(JNIEnv* env, jclass, jint fd);
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_TrovikOutputStream_write0(JNIEnv* env, jclass, jint fd,
                                                                          jbyteArray buf, jint len);
#if !defined(_WIN32)
// On Windows the second close0 name exists only in the module's export table.
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_TrovikOutputStream_close0(JNIEnv* env, jclass, jint fd);
#endif

// Raises className (slash form) with message. When the VM cannot resolve the
// class, the VM's own error from FindClass stays pending instead.
JNIEXPORT void JNICALL ThrowByName(JNIEnv* env, const char* className, const char* message);
}

// Raises java.io.IOException with the system's text for errorCode, unchanged
// (a trailing line break included). Text for a code the system cannot
// describe: "System error N".
void ThrowSystemError(JNIEnv* env, os::Dword errorCode);

// The modified UTF-8 bytes of a Java string, held from the VM for one scope
// and released at its end on every path (also with an exception pending,
// which JNI allows for ReleaseStringUTFChars). Bytes() is null for a null
// string, or when the VM could not give the bytes (its error is pending).
class HeldUtfChars {
public:
    HeldUtfChars(JNIEnv* env, jstring string)
        : env(env), string(string), bytes(string != nullptr ? env->GetStringUTFChars(string, nullptr) : nullptr) {}
    ~HeldUtfChars() {
        if (bytes != nullptr) env->ReleaseStringUTFChars(string, bytes);
    }
    HeldUtfChars(const HeldUtfChars&) = delete;
    HeldUtfChars& operator=(const HeldUtfChars&) = delete;
    const char* Bytes() const { return bytes; }

private:
    JNIEnv* env;
    jstring string;
    const char* bytes;
};

// --- Load and unload ---------------------------------------------------------

constexpr std::size_t moduleDirectorySize = os::MaxPath;

// The library's own directory, ending with the platform's separator. Written
// once by LibraryAttach before any native method can run, read-only (and read
// without a lock) afterwards. Left empty when the library's path does not
// fit, which makes every helper launch fail with the system's "file name too
// long" error rather than look for the helper somewhere else.
extern char moduleDirectory[moduleDirectorySize];
// The same directory in the system's own text (UTF-16 on Windows, where the
// ANSI form turns every character outside the code page into '?'), from
// which the helper is started. Written and read as moduleDirectory; empty
// when the path does not fit.
extern os::Tchar moduleDirectoryText[moduleDirectorySize];

// Process attach and detach, called by the platform's load handler.
void LibraryAttach(void* module);
void LibraryDetach();

// Cuts a NUL-terminated path right after its last separator, reading it as
// characters of a code page with the given lead bytes: a lead byte followed
// by a byte other than the terminator starts a two-byte character, and
// neither of its bytes is taken for a separator. A name with no separator
// gets one appended. The buffer has room for capacity bytes; when the
// appended separator would not fit, the name is left empty. Returns the
// length of the result.
std::size_t CutAfterLastSeparator(char* name, std::size_t capacity, const os::LeadByteRanges& leadBytes,
                                  char separator);
