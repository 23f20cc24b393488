/* The machine-dependent JNI declarations for the Windows cross builds.
 * The library's exports come from a module-definition file, so JNIEXPORT
 * adds nothing: a dllexport attribute would export the names a second time. */
#ifndef TROVIK_JNI_MD_H
#define TROVIK_JNI_MD_H

#define JNIEXPORT
#define JNIIMPORT

#if defined(_WIN64)
#define JNICALL
#else
#define JNICALL __stdcall
#endif

typedef int jint; /* 32 bits on both Windows targets */
typedef long long jlong;
typedef signed char jbyte;

#endif
