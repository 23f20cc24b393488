// A small JVM stand-in for the native tests: a JNIEnv whose function table
// implements the JNI functions the library calls and checks what a real VM
// would: the pending exception (class and message), calls that JNI forbids
// while an exception is pending, strings obtained and not released, and
// array bounds (ArrayIndexOutOfBoundsException). Unknown classes give a
// pending NoClassDefFoundError; any JNI function the library is not expected
// to call stops the test program.
//
// One FakeJvm serves one thread; threads that call natives at once each use
// their own.
#pragma once

#include <jni.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

struct FakeObject;

struct FakeJvm {
    JNIEnv_ env;  // first member: a function of the table finds its FakeJvm from env

    FakeJvm();
    ~FakeJvm();
    FakeJvm(const FakeJvm&) = delete;
    FakeJvm& operator=(const FakeJvm&) = delete;

    JNIEnv* Env() { return &env; }

    jstring String(const std::string& bytes);
    jobjectArray Strings(const std::vector<std::string>& items);
    jintArray Ints(int length);
    jbyteArray Bytes(int length);
    std::vector<jint>& IntsOf(jintArray array);
    std::vector<jbyte>& BytesOf(jbyteArray array);

    // The pending exception, if any.
    bool pending = false;
    std::string pendingClass;    // slash form, e.g. "java/io/IOException"
    std::string pendingMessage;
    void ClearException();

    // Everything a real VM would object to, one line each.
    std::vector<std::string> violations;
    // Strings obtained with GetStringUTFChars and not yet released, and the
    // most that were held at one time.
    int stringsHeld = 0;
    int mostStringsHeld = 0;
    // Calls per JNI function name, and the indexes fetched per array.
    std::map<std::string, int> calls;
    std::map<jobjectArray, std::vector<int>> fetched;
    int TotalCalls() const;
    // Makes the nth GetStringUTFChars from now on return null with
    // java/lang/OutOfMemoryError pending, as a VM out of memory does.
    int failStringAt = 0;
    std::map<const char*, jstring> outstanding;

    std::vector<std::unique_ptr<FakeObject>> objects;
};

// gtest helpers: no violation and no string left held; and the exception.
#define EXPECT_JNI_CLEAN(jvm)                                   \
    do {                                                        \
        EXPECT_TRUE((jvm).violations.empty()) << JniViolations(jvm); \
        EXPECT_EQ(0, (jvm).stringsHeld);                        \
    } while (0)
std::string JniViolations(const FakeJvm& jvm);
