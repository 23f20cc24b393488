// The assembly that both launchers share: command words joined into the
// 1024-byte command line, environment entries into the 4096-byte block.
// Runs on the launching thread, outside tableLock, touching no shared state.
#include <cstring>

#include "launch/launch.h"
#include "native/native.h"

char* const noEnvironmentBlock = nullptr;
namespace {
char failedMarker;
}
char* const failedEnvironmentBlock = &failedMarker;

std::int32_t CopyToBuffer(char* destination, const char* source, std::int32_t length, std::int32_t room) {
    if (room < length) return -1;
    std::strncpy(destination, source, static_cast<std::size_t>(length));
    return length;
}

namespace {

// Copies element index of array at position, holding back reserve bytes of
// the buffer. Returns the bytes copied, -1 when they do not fit (nothing
// pending yet), or -2 when the VM could not give the string (its error is
// pending). The string is released before this returns.
std::int32_t CopyElement(JNIEnv* env, jobjectArray array, jsize index, char* buffer, std::int32_t size,
                         std::int32_t position) {
    jstring element = static_cast<jstring>(env->GetObjectArrayElement(array, index));
    const std::int32_t length = env->GetStringUTFLength(element);
    const HeldUtfChars bytes(env, element);
    if (bytes.Bytes() == nullptr) return -2;
    return CopyToBuffer(buffer + position, bytes.Bytes(), length, size - position - 2);
}

}  // namespace

std::int32_t BuildCommandLine(JNIEnv* env, jobjectArray cmdarray, jsize count, char* line, std::int32_t start) {
    std::int32_t position = start;
    for (jsize i = 0; i < count; i++) {
        const std::int32_t copied = CopyElement(env, cmdarray, i, line, commandLineSize, position);
        if (copied == -2) return -1;
        if (copied == -1) {
            ThrowByName(env, "java/lang/Exception", "Too long command line");
            return -1;
        }
        position += copied;
        line[position++] = ' ';
    }
    line[position] = '\0';
    return position;
}

char* BuildEnvironmentBlock(JNIEnv* env, jobjectArray envp, jsize count, char* block) {
    if (count <= 0) return noEnvironmentBlock;
    std::int32_t position = 0;
    for (jsize i = 0; i < count; i++) {
        const std::int32_t copied = CopyElement(env, envp, i, block, environmentBlockSize, position);
        if (copied == -2) return failedEnvironmentBlock;
        if (copied == -1) {
            ThrowByName(env, "java/lang/Exception", "Too many environment variables");
            return failedEnvironmentBlock;
        }
        position += copied;
        block[position++] = '\0';
    }
    block[position] = '\0';
    return block;
}

bool CopyDirectory(JNIEnv* env, jstring dir, char** copy) {
    *copy = nullptr;
    if (dir == nullptr) return true;
    const HeldUtfChars bytes(env, dir);
    if (bytes.Bytes() == nullptr) return false;
    // A failed copy passes no directory: the process starts in the caller's.
    *copy = os::StrDup(bytes.Bytes());
    return true;
}
