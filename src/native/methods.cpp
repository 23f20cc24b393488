// The exported native methods of Trovik, TrovikInputStream and
// TrovikOutputStream. Each runs on the calling Java thread with that
// thread's JNIEnv, and only hands over to the subsystem that does the work;
// the receiving class is never used.
#include <jni.h>

#include "control/control.h"
#include "launch/launch.h"
#include "native/native.h"
#include "streams/streams.h"

extern "C" {

JNIEXPORT jint JNICALL Java_velmar_utils_trovik_Trovik_exec0(JNIEnv* env, jclass, jobjectArray cmdarray,
                                                             jobjectArray envp, jstring dir, jintArray channels) {
    return Exec0(env, cmdarray, envp, dir, channels);
}

JNIEXPORT jint JNICALL Java_velmar_utils_trovik_Trovik_exec1(JNIEnv* env, jclass, jobjectArray cmdarray,
                                                             jobjectArray envp, jstring dir) {
    return Exec1(env, cmdarray, envp, dir);
}

JNIEXPORT jint JNICALL Java_velmar_utils_trovik_Trovik_raise(JNIEnv*, jclass, jint serial, jint sig) {
    return Raise(serial, sig);
}

JNIEXPORT jint JNICALL Java_velmar_utils_trovik_Trovik_waitFor(JNIEnv*, jclass, jint serial) {
    return WaitFor(serial);
}

JNIEXPORT jint JNICALL Java_velmar_utils_trovik_TrovikInputStream_read0(JNIEnv* env, jclass, jint fd,
                                                                        jbyteArray buf, jint len) {
    return Read0(env, fd, buf, len);
}

// One function for both streams' close0; the Windows export tables give it
// the second name, and on Linux it is an alias (below).
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_TrovikInputStream_close0(JNIEnv*, jclass, jint fd) {
    return Close0(fd);
}

JNIEXPORT jint JNICALL Java_velmar_utils_trovik_TrovikOutputStream_write0(JNIEnv* env, jclass, jint fd,
                                                                          jbyteArray buf, jint len) {
    return Write0(env, fd, buf, len);
}

#if !defined(_WIN32)
JNIEXPORT jint JNICALL Java_velmar_utils_trovik_TrovikOutputStream_close0(JNIEnv*, jclass, jint)
    __attribute__((alias("Java_velmar_utils_trovik_TrovikInputStream_close0")));
#endif

}  // extern "C"
