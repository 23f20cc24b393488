// Pipe streams: read0, write0 and close0 on any handle the Java side passes
// in. Each call moves at most one 1024-byte chunk per system call through a
// buffer on its own stack; nothing is allocated and nothing is kept. A read
// goes on after a full chunk only while more bytes are there at once.
//
// A call costs the system call and one array copy per chunk, and little
// else: the end is peeked at once per run of bytes that it holds rather
// than after every chunk, and the array's length is asked for once per call
// rather than the VM's pending exception after every chunk.
#include "streams/streams.h"

#include "native/native.h"
#include "os/os.h"

namespace {

constexpr jint chunkSize = 1024;

jint ChunkLength(jint len, jint done) { return len - done < chunkSize ? len - done : chunkSize; }

// How many bytes the next reads would give without waiting: a call that has
// bytes goes on only through what the end holds already (the layer's
// read-ahead, the pipe), so it never waits once it has some, as a read of
// the JDK's process streams does not. The count holds until this call has
// read that many bytes: the Java side reads each end from one thread at a
// time, so nobody else takes them. A handle that cannot be peeked at (not a
// pipe, or at the end of the data) gives 0, which ends the call.
os::Dword ReadyNow(os::Handle handle) {
    os::Dword available = 0;
    return os::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) ? available : 0;
}

// Whether the region [start, start + count) lies within an array of `room`
// elements. Outside it the region operation leaves the VM's
// ArrayIndexOutOfBoundsException pending, the one exception that it raises,
// so a call that knows the length needs no ExceptionCheck after each chunk.
bool WithinArray(jsize room, jint start, jint count) { return count <= room && start <= room - count; }

}  // namespace

jint Read0(JNIEnv* env, jint fd, jbyteArray buf, jint len) {
    jint done = 0;
    if (len <= 0) return 0;
    const os::Handle handle = os::IntToHandle(fd);
    const jsize room = env->GetArrayLength(buf);
    jbyte chunk[chunkSize];
    os::Dword ready = 0;  // bytes the end was seen to hold beyond those read since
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
        const jint count = static_cast<jint>(got);
        if (count <= 0) return done;
        env->SetByteArrayRegion(buf, done, static_cast<jsize>(count), chunk);
        // A len beyond the array: the exception is pending, nothing more is
        // read and no further JNI call is made.
        if (!WithinArray(room, done, count)) return done;
        done += count;
        if (count != want) return done;  // a short read ends the call
        if (done == len) return done;
        ready = ready > got ? ready - got : 0;
        if (ready == 0 && (ready = ReadyNow(handle)) == 0) return done;
    }
    return done;
}

jint Write0(JNIEnv* env, jint fd, jbyteArray buf, jint len) {
    jint done = 0;
    if (len <= 0) return 0;
    const os::Handle handle = os::IntToHandle(fd);
    const jsize room = env->GetArrayLength(buf);
    jbyte chunk[chunkSize];
    while (done < len) {
        const jint want = ChunkLength(len, done);
        env->GetByteArrayRegion(buf, done, want, chunk);
        if (!WithinArray(room, done, want)) return 0;  // the exception is pending, as in Read0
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
