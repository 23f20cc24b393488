// Pipe streams: read0, write0 and close0 on any handle the Java side passes
// in. Each call moves at most one 1024-byte chunk per system call through a
// buffer on its own stack; nothing is allocated and nothing is kept. A read
// goes on after a full chunk only while more bytes are there at once.
#include "streams/streams.h"

#include "native/native.h"
#include "os/os.h"

namespace {

constexpr jint chunkSize = 1024;

jint ChunkLength(jint len, jint done) { return len - done < chunkSize ? len - done : chunkSize; }

// Whether the next chunk's read would give bytes without waiting: a call
// that has bytes goes on only through what the end holds already (the
// layer's read-ahead, the pipe), so it never waits once it has some, as a
// read of the JDK's process streams does not. A handle that cannot be
// peeked at (not a pipe, or at the end of the data) ends the call.
bool MoreAtOnce(os::Handle handle) {
    os::Dword available = 0;
    return os::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) && available > 0;
}

}  // namespace

jint Read0(JNIEnv* env, jint fd, jbyteArray buf, jint len) {
    jint done = 0;
    if (len <= 0) return 0;
    const os::Handle handle = os::IntToHandle(fd);
    jbyte chunk[chunkSize];
    while (done < len) {
        const jint want = ChunkLength(len, done);
        os::Dword got = 0;
        if (!os::ReadFile(handle, chunk, static_cast<os::Dword>(want), &got, nullptr)) {
            const os::Dword error = os::GetLastError();
            if (error == os::ErrorBrokenPipe) return done;
            if (error != os::ErrorMoreData) {
                ThrowSystemError(env, error);
                return 0;
            }
            // A message longer than the chunk: the bytes placed count as read.
        }
        if (static_cast<jint>(got) <= 0) return done;
        env->SetByteArrayRegion(buf, done, static_cast<jsize>(got), chunk);
        // A len beyond the array leaves ArrayIndexOutOfBoundsException
        // pending; nothing more is read and no further JNI call is made.
        if (env->ExceptionCheck()) return done;
        done += static_cast<jint>(got);
        if (static_cast<jint>(got) != want) return done;  // a short read ends the call
        if (done < len && !MoreAtOnce(handle)) return done;
    }
    return done;
}

jint Write0(JNIEnv* env, jint fd, jbyteArray buf, jint len) {
    jint done = 0;
    if (len <= 0) return 0;
    const os::Handle handle = os::IntToHandle(fd);
    jbyte chunk[chunkSize];
    while (done < len) {
        const jint want = ChunkLength(len, done);
        env->GetByteArrayRegion(buf, done, want, chunk);
        if (env->ExceptionCheck()) return 0;
        os::Dword written = 0;
        if (!os::WriteFile(handle, chunk, static_cast<os::Dword>(want), &written, nullptr)) {
            ThrowSystemError(env, os::GetLastError());
            return 0;
        }
        // A write that succeeds with nothing written would be offered again
        // for ever; it ends the call as a failure instead.
        if (written == 0) {
            ThrowByName(env, "java/io/IOException", "WriteFile wrote no bytes");
            return 0;
        }
        done += static_cast<jint>(written);
    }
    return 0;
}

jint Close0(jint fd) { return os::CloseHandle(os::IntToHandle(fd)) ? 0 : -1; }
