// A test-only JNI library: lets a JUnit test call the library's exported
// ThrowByName from the real JVM, which no native method of the library does
// with a class name of the caller's choosing.
#include <dlfcn.h>
#include <jni.h>

namespace {

using ThrowByNameFunction = void (*)(JNIEnv*, const char*, const char*);

}  // namespace

extern "C" JNIEXPORT jboolean JNICALL Java_velmar_utils_trovik_ThrowByNameTest_throwByName(
    JNIEnv* env, jclass, jstring library, jstring className, jstring message) {
    const char* path = env->GetStringUTFChars(library, nullptr);
    // The library is loaded already: this only finds it.
    void* module = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (path != nullptr) env->ReleaseStringUTFChars(library, path);
    if (module == nullptr) return JNI_FALSE;
    auto throwByName = reinterpret_cast<ThrowByNameFunction>(dlsym(module, "ThrowByName"));
    const char* name = env->GetStringUTFChars(className, nullptr);
    const char* text = env->GetStringUTFChars(message, nullptr);
    if (throwByName != nullptr && name != nullptr && text != nullptr) throwByName(env, name, text);
    if (name != nullptr) env->ReleaseStringUTFChars(className, name);
    if (text != nullptr) env->ReleaseStringUTFChars(message, text);
    dlclose(module);
    return throwByName != nullptr ? JNI_TRUE : JNI_FALSE;
}
