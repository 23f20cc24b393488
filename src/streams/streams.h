// Reads, writes and closes of the pipe handles that a launch hands to the
// Java side. No state and no lock: any number of threads may call these at
// once, on one handle or on several.
#pragma once

#include <jni.h>

// Reads up to len bytes from fd into buf from index 0, at most one 1024-byte
// chunk per system call; returns after the first short read, at the end of
// the data, or when len bytes have come. Returns the count delivered.
jint Read0(JNIEnv* env, jint fd, jbyteArray buf, jint len);
// Writes buf[0..len) to fd in chunks of at most 1024 bytes. Returns 0.
jint Write0(JNIEnv* env, jint fd, jbyteArray buf, jint len);
// Closes fd: 0 when it was closed, -1 otherwise. Raises nothing.
jint Close0(jint fd);
