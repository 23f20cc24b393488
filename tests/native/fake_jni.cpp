// The fake JNIEnv of the native tests (see fake_jni.h).
#include "fake_jni.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Implements the JNI functions over plain C++ objects, so that native code can run without a VM. A
// jobject here is the address of a FakeObject that the FakeJvm owns until it is destroyed. A test
// builds its arguments with String, Strings, Ints or Bytes and passes Env() to the native; the
// table's functions get back from that pointer to the FakeJvm. Each of them starts with Enter, and
// those that read or write an object's data check it first. Misuse of JNI is noted in violations,
// while an error that Java code would see becomes the pending exception through Raise.
enum class FakeKind { Class, String, ObjectArray, IntArray, ByteArray };

// Only the member that belongs to kind is filled; the others stay empty. The elements are plain
// handles to other entries of the same FakeJvm::objects, which owns them.
struct FakeObject {
    FakeKind kind;
    std::string text;  // class name or string bytes
    std::vector<jobject> elements;
    std::vector<jint> ints;
    std::vector<jbyte> bytes;
};

namespace {

// FindClass compares the whole slash-form name with these. A native that is to throw another class
// needs its name added, or the test sees NoClassDefFoundError instead.
const char* const knownClasses[] = {
    "java/lang/NullPointerException", "java/io/IOException", "java/lang/Exception",
    "java/lang/ArrayIndexOutOfBoundsException", "java/lang/OutOfMemoryError", "java/lang/NoClassDefFoundError",
};

// Holds only because env is the first member of FakeJvm, so both have the same address.
FakeJvm& Jvm(JNIEnv* env) { return *reinterpret_cast<FakeJvm*>(env); }
FakeObject* Obj(jobject o) { return reinterpret_cast<FakeObject*>(o); }

jobject Make(FakeJvm& jvm, FakeObject object) {
    // The vector holds pointers, so its growth moves those and not the objects: handles given out
    // earlier stay valid.
    jvm.objects.push_back(std::make_unique<FakeObject>(std::move(object)));
    return reinterpret_cast<jobject>(jvm.objects.back().get());
}

// Replaces an exception that is already pending. Both texts are copied, so cls may point into a
// FakeObject.
void Raise(FakeJvm& jvm, const char* cls, const std::string& message) {
    jvm.pending = true;
    jvm.pendingClass = cls;
    jvm.pendingMessage = message;
}

// Counts the call; flags it when JNI forbids it with an exception pending.
void Enter(JNIEnv* env, const char* name, bool allowedWhilePending) {
    FakeJvm& jvm = Jvm(env);
    // Counted before the check, so a forbidden call shows in the counts as well. It is only noted:
    // the calling function carries on with its work.
    jvm.calls[name]++;
    if (jvm.pending && !allowedWhilePending)
        jvm.violations.push_back(std::string(name) + " called with " + jvm.pendingClass + " pending");
}

bool Is(FakeJvm& jvm, jobject o, FakeKind kind, const char* function) {
    if (o != nullptr && Obj(o)->kind == kind) return true;
    jvm.violations.push_back(std::string(function) + ": null or wrong kind of object");
    return false;
}

bool InBounds(FakeJvm& jvm, std::size_t size, jsize start, jsize length) {
    // The signs are checked before the casts, which would turn -1 into a huge value. With size 3,
    // start 1 and length 2 pass (3 <= 3), while start 2 and length 2 raise the exception (4 > 3).
    // An empty region at start 3 passes.
    if (start >= 0 && length >= 0 && static_cast<std::size_t>(start) + static_cast<std::size_t>(length) <= size)
        return true;
    Raise(jvm, "java/lang/ArrayIndexOutOfBoundsException",
          "Array region " + std::to_string(start) + ".." + std::to_string(start + length) + " out of bounds for length " +
              std::to_string(size));
    return false;
}

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    Enter(env, "FindClass", false);
    for (const char* known : knownClasses) {
        if (std::strcmp(known, name) == 0) return static_cast<jclass>(Make(Jvm(env), {FakeKind::Class, name}));
    }
    Raise(Jvm(env), "java/lang/NoClassDefFoundError", name);
    return nullptr;
}

jint JNICALL ThrowNew(JNIEnv* env, jclass cls, const char* message) {
    Enter(env, "ThrowNew", false);
    FakeJvm& jvm = Jvm(env);
    if (!Is(jvm, cls, FakeKind::Class, "ThrowNew")) return -1;
    // A null message becomes an empty one, since a std::string cannot be made from null.
    Raise(jvm, Obj(cls)->text.c_str(), message != nullptr ? message : "");
    return 0;
}

// Only counts the call: the object stays in FakeJvm::objects, and a test's own handle to it
// remains usable.
void JNICALL DeleteLocalRef(JNIEnv* env, jobject) { Enter(env, "DeleteLocalRef", true); }

jboolean JNICALL ExceptionCheck(JNIEnv* env) {
    Enter(env, "ExceptionCheck", true);
    return Jvm(env).pending ? JNI_TRUE : JNI_FALSE;
}

jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
    Enter(env, "GetArrayLength", false);
    FakeObject* o = Obj(array);
    if (o == nullptr) {
        Jvm(env).violations.push_back("GetArrayLength on null");
        return 0;
    }
    switch (o->kind) {
        case FakeKind::ObjectArray: return static_cast<jsize>(o->elements.size());
        case FakeKind::IntArray: return static_cast<jsize>(o->ints.size());
        case FakeKind::ByteArray: return static_cast<jsize>(o->bytes.size());
        default: Jvm(env).violations.push_back("GetArrayLength on a non-array"); return 0;
    }
}

jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
    Enter(env, "GetObjectArrayElement", false);
    FakeJvm& jvm = Jvm(env);
    if (!Is(jvm, array, FakeKind::ObjectArray, "GetObjectArrayElement")) return nullptr;
    // Noted before the bounds check, so an index out of range is listed too.
    jvm.fetched[array].push_back(index);
    if (!InBounds(jvm, Obj(array)->elements.size(), index, 1)) return nullptr;
    return Obj(array)->elements[static_cast<std::size_t>(index)];
}

jsize JNICALL GetStringUTFLength(JNIEnv* env, jstring s) {
    Enter(env, "GetStringUTFLength", false);
    if (!Is(Jvm(env), s, FakeKind::String, "GetStringUTFLength")) return 0;
    return static_cast<jsize>(Obj(s)->text.size());
}

// Each call returns a malloc'd copy of its own, whose address is the key in outstanding; the
// release is matched by it.
const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring s, jboolean* isCopy) {
    Enter(env, "GetStringUTFChars", false);
    FakeJvm& jvm = Jvm(env);
    if (isCopy != nullptr) jvm.violations.push_back("GetStringUTFChars asked whether a copy was made");
    if (!Is(jvm, s, FakeKind::String, "GetStringUTFChars")) return nullptr;
    // Counts down to the failure: with 3, two calls succeed and leave 2, then 1, and the third
    // reaches 0 and fails. The test for > 0 comes first so that 0 stays 0, meaning no failure is
    // planned.
    if (jvm.failStringAt > 0 && --jvm.failStringAt == 0) {
        Raise(jvm, "java/lang/OutOfMemoryError", "fake VM out of memory");
        return nullptr;
    }
    char* copy = static_cast<char*>(std::malloc(Obj(s)->text.size() + 1));
    // The extra byte is the terminating zero.
    std::memcpy(copy, Obj(s)->text.c_str(), Obj(s)->text.size() + 1);
    jvm.outstanding[copy] = s;
    jvm.stringsHeld++;
    if (jvm.stringsHeld > jvm.mostStringsHeld) jvm.mostStringsHeld = jvm.stringsHeld;
    return copy;
}

void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring s, const char* chars) {
    Enter(env, "ReleaseStringUTFChars", true);
    FakeJvm& jvm = Jvm(env);
    auto it = jvm.outstanding.find(chars);
    // Address and string must both match. Otherwise nothing is freed, and an entry held for
    // another string stays outstanding.
    if (it == jvm.outstanding.end() || it->second != s) {
        jvm.violations.push_back("ReleaseStringUTFChars of bytes not obtained for that string");
        return;
    }
    // Erased before the free, so that a second release is noted as a violation and the destructor
    // does not free the bytes again.
    jvm.outstanding.erase(it);
    jvm.stringsHeld--;
    std::free(const_cast<char*>(chars));
}

void JNICALL SetIntArrayRegion(JNIEnv* env, jintArray array, jsize start, jsize length, const jint* values) {
    Enter(env, "SetIntArrayRegion", false);
    FakeJvm& jvm = Jvm(env);
    if (!Is(jvm, array, FakeKind::IntArray, "SetIntArrayRegion")) return;
    if (!InBounds(jvm, Obj(array)->ints.size(), start, length)) return;
    // start counts elements and memcpy counts bytes, hence the sizeof. Nothing is copied unless
    // the whole region fits.
    std::memcpy(Obj(array)->ints.data() + start, values, sizeof(jint) * static_cast<std::size_t>(length));
}

void JNICALL GetIntArrayRegion(JNIEnv* env, jintArray array, jsize start, jsize length, jint* out) {
    Enter(env, "GetIntArrayRegion", false);
    FakeJvm& jvm = Jvm(env);
    if (!Is(jvm, array, FakeKind::IntArray, "GetIntArrayRegion")) return;
    if (!InBounds(jvm, Obj(array)->ints.size(), start, length)) return;
    std::memcpy(out, Obj(array)->ints.data() + start, sizeof(jint) * static_cast<std::size_t>(length));
}

void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, jbyte* out) {
    Enter(env, "GetByteArrayRegion", false);
    FakeJvm& jvm = Jvm(env);
    if (!Is(jvm, array, FakeKind::ByteArray, "GetByteArrayRegion")) return;
    if (!InBounds(jvm, Obj(array)->bytes.size(), start, length)) return;
    std::memcpy(out, Obj(array)->bytes.data() + start, static_cast<std::size_t>(length));
}

void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, const jbyte* in) {
    Enter(env, "SetByteArrayRegion", false);
    FakeJvm& jvm = Jvm(env);
    if (!Is(jvm, array, FakeKind::ByteArray, "SetByteArrayRegion")) return;
    if (!InBounds(jvm, Obj(array)->bytes.size(), start, length)) return;
    std::memcpy(Obj(array)->bytes.data() + start, in, static_cast<std::size_t>(length));
}

// Fills the slots without a fake, so that a call to one ends the test program with a message.
void Unexpected() {
    std::fprintf(stderr, "fake JVM: the library called a JNI function it is not expected to call\n");
    std::abort();
}

JNINativeInterface_ MakeTable() {
    JNINativeInterface_ table;
    void** slot = reinterpret_cast<void**>(&table);
    // Treats the table as a row of pointers and fills every slot, reserved ones included. This
    // must come before the assignments below, which it would otherwise overwrite.
    for (std::size_t i = 0; i < sizeof table / sizeof(void*); i++) slot[i] = reinterpret_cast<void*>(&Unexpected);
    table.FindClass = FindClass;
    table.ThrowNew = ThrowNew;
    table.DeleteLocalRef = DeleteLocalRef;
    table.ExceptionCheck = ExceptionCheck;
    table.GetArrayLength = GetArrayLength;
    table.GetObjectArrayElement = GetObjectArrayElement;
    table.GetStringUTFLength = GetStringUTFLength;
    table.GetStringUTFChars = GetStringUTFChars;
    table.ReleaseStringUTFChars = ReleaseStringUTFChars;
    table.SetIntArrayRegion = SetIntArrayRegion;
    table.GetIntArrayRegion = GetIntArrayRegion;
    table.GetByteArrayRegion = GetByteArrayRegion;
    table.SetByteArrayRegion = SetByteArrayRegion;
    return table;
}

// Shared by all FakeJvm objects; what differs between them is kept in FakeJvm, never here.
const JNINativeInterface_ fakeTable = MakeTable();

}  // namespace

FakeJvm::FakeJvm() { env.functions = &fakeTable; }

FakeJvm::~FakeJvm() {
    // Frees the copies that the native never released.
    for (auto& entry : outstanding) std::free(const_cast<char*>(entry.first));
}

// The bytes are kept as given, without conversion, so a test can pass the VM's encoding, such as
// C0 80 for U+0000.
jstring FakeJvm::String(const std::string& bytes) {
    return static_cast<jstring>(Make(*this, {FakeKind::String, bytes}));
}

jobjectArray FakeJvm::Strings(const std::vector<std::string>& items) {
    FakeObject array{FakeKind::ObjectArray, ""};
    // Every item gets an object of its own, equal texts too.
    for (const std::string& item : items) array.elements.push_back(String(item));
    return static_cast<jobjectArray>(Make(*this, std::move(array)));
}

jintArray FakeJvm::Ints(int length) {
    FakeObject array{FakeKind::IntArray, ""};
    // Prefilled with -7 so that a test can tell elements the native left alone from those it
    // wrote.
    array.ints.assign(static_cast<std::size_t>(length), -7);
    return static_cast<jintArray>(Make(*this, std::move(array)));
}

jbyteArray FakeJvm::Bytes(int length) {
    FakeObject array{FakeKind::ByteArray, ""};
    array.bytes.assign(static_cast<std::size_t>(length), 0);
    return static_cast<jbyteArray>(Make(*this, std::move(array)));
}

// A live reference, not a copy: a test can also set elements through it before the call. Neither
// the kind nor a pending exception is checked.
std::vector<jint>& FakeJvm::IntsOf(jintArray array) { return Obj(array)->ints; }
std::vector<jbyte>& FakeJvm::BytesOf(jbyteArray array) { return Obj(array)->bytes; }

// Leaves violations, counts and held strings as they are.
void FakeJvm::ClearException() {
    pending = false;
    pendingClass.clear();
    pendingMessage.clear();
}

int FakeJvm::TotalCalls() const {
    int total = 0;
    for (const auto& entry : calls) total += entry.second;
    return total;
}

std::string JniViolations(const FakeJvm& jvm) {
    std::string all;
    for (const std::string& v : jvm.violations) all += v + "\n";
    return all;
}
