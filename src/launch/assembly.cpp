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

char* BuildEnvironmentBlock(JNIEnv* env, jobjectArray envp, jsize count, char* block, std::int32_t* length) {
    if (length != nullptr) *length = 0;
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
    if (length != nullptr) *length = position + 1;
    return block;
}

namespace {

bool CommandLineToText(JNIEnv* env, const char* line, std::int32_t prefixLength, std::int32_t end, os::Tchar* out) {
    // The prefix is in moduleDirectory's form, not the VM's; the words and
    // the terminator are the VM's.
    const std::int32_t prefixUnits = prefixLength > 0 ? os::AnsiToText(line, prefixLength, out) : 0;
    const std::int32_t wordUnits =
        prefixUnits >= 0 ? ModifiedUtf8ToText(line + prefixLength, end + 1 - prefixLength, out + prefixUnits) : -1;
    if (wordUnits >= 0) return true;
    ThrowByName(env, "java/io/IOException", "invalid null character in command");
    return false;
}

bool EnvironmentBlockToText(JNIEnv* env, const char* block, std::int32_t length, os::Tchar* out) {
    if (ModifiedUtf8ToText(block, length, out) >= 0) return true;
    ThrowByName(env, "java/io/IOException", "invalid null character in environment");
    return false;
}

// A heap copy of dir in the system's text (null for a null dir or when the
// copy cannot be made). False with the VM's error, or "invalid null
// character in directory", pending.
bool CopyDirectory(JNIEnv* env, jstring dir, os::Tchar** copy) {
    *copy = nullptr;
    if (dir == nullptr) return true;
    const HeldUtfChars bytes(env, dir);
    if (bytes.Bytes() == nullptr) return false;
    // With its terminator, which the conversion passes through. A failed
    // copy passes no directory: the process starts in the caller's.
    const std::int32_t length = static_cast<std::int32_t>(std::strlen(bytes.Bytes())) + 1;
    auto* text = static_cast<os::Tchar*>(os::Malloc(static_cast<std::size_t>(length) * sizeof(os::Tchar)));
    if (text != nullptr && ModifiedUtf8ToText(bytes.Bytes(), length, text) < 0) {
        os::Free(text);
        ThrowByName(env, "java/io/IOException", "invalid null character in directory");
        return false;
    }
    *copy = text;
    return true;
}

}  // namespace

bool AssembleLaunchText(JNIEnv* env, jobjectArray cmdarray, jsize wordCount, jobjectArray envp, jsize entryCount,
                        jstring dir, char* line, std::int32_t prefixLength, LaunchText* text) {
    // An overflow or a NUL of the command line stops the launch before any
    // entry of envp is fetched.
    const std::int32_t end = BuildCommandLine(env, cmdarray, wordCount, line, prefixLength);
    if (end < 0 || !CommandLineToText(env, line, prefixLength, end, text->commandLine)) return false;
    char block[environmentBlockSize];
    std::int32_t blockLength = 0;
    const char* environment = BuildEnvironmentBlock(env, envp, entryCount, block, &blockLength);
    if (environment == failedEnvironmentBlock) return false;
    text->hasEnvironment = environment != noEnvironmentBlock;
    if (text->hasEnvironment && !EnvironmentBlockToText(env, block, blockLength, text->environmentBlock))
        return false;
    return CopyDirectory(env, dir, &text->directory);
}

void FreeLaunchText(LaunchText* text) {
    os::Free(text->directory);
    text->directory = nullptr;
}
