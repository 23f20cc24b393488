// Signals and waiting for processes launched through the console helper.
// Neither function takes tableLock, waits for a launch in progress, calls
// JNI or raises an exception; every failure is the result -1.
#pragma once

#include <jni.h>

// Probes (0), interrupts (2), or asks to terminate (9, 15) the process of
// serial; every other number does nothing but the common lookup and open.
jint Raise(jint serial, jint sig);
// Waits for the process of serial to end and returns its exit code.
jint WaitFor(jint serial);
