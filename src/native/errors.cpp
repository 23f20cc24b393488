// ThrowByName and ThrowSystemError: the only two ways the library raises a
// Java exception. Both hold no state and take no lock; the helper launch
// calls ThrowByName while it holds tableLock.
#include <cstdio>

#include "native/native.h"

extern "C" JNIEXPORT void JNICALL ThrowByName(JNIEnv* env, const char* className, const char* message) {
    jclass cls = env->FindClass(className);
    if (cls != nullptr) env->ThrowNew(cls, message);
    // Also with a null reference: the VM's NoClassDefFoundError is pending
    // then, and DeleteLocalRef is one of the calls allowed with it.
    env->DeleteLocalRef(cls);
}

void ThrowSystemError(JNIEnv* env, os::Dword errorCode) {
    char* text = nullptr;
    os::FormatMessageA(os::FormatMessageAllocateBuffer | os::FormatMessageIgnoreInserts | os::FormatMessageFromSystem,
                       nullptr, errorCode, os::LangUserDefault, &text, 0, nullptr);
    if (text != nullptr) {
        // The system's text as it stands, its line break included.
        ThrowByName(env, "java/io/IOException", text);
        os::LocalFree(text);
        return;
    }
    // Some codes have no text at all; the message still names the code.
    char fallback[40];
    std::snprintf(fallback, sizeof fallback, "System error %lu", static_cast<unsigned long>(errorCode));
    ThrowByName(env, "java/io/IOException", fallback);
}
