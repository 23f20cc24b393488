// read0, write0 and close0 over real pipes, through the fake VM.
#include <gtest/gtest.h>

#include <string>

#include "fake_jni.h"
#include "native/native.h"
#include "test_util.h"

namespace {

using os::fault::Op;

// Runs the native read0, write0 and close0 on real pipes, with a fake VM supplying the byte arrays
// and recording exceptions. A test fills or drains a pipe with the helpers, passes one end as an
// int, then compares the result, the bytes, the pending exception and the number of system calls.
// Data moves in chunks of at most 1024 bytes, and the expected call counts follow from that. Those
// counts and the armed faults are shared state, which the fixture clears around each test.
std::string Pattern(std::size_t size, int salt = 0) {
    std::string bytes(size, '\0');
    // The values repeat every 251 bytes, which does not divide 1024, so a chunk stored at the
    // wrong offset shows up: with salt 0, byte 0 is 0 but byte 1024 is 7168 % 251 = 140.
    for (std::size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(salt)) % 251);
    return bytes;
}

// Owns both ends, and either can be closed early. Closing nulls the member, so the destructor does
// not close the same value again, when it might already name another handle.
struct Pipe {
    os::Handle read = nullptr;
    os::Handle write = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    Pipe() { EXPECT_TRUE(os::CreatePipe(&read, &write, nullptr, 0)); }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (read != nullptr) os::CloseHandle(read);
        read = nullptr;
    }
    void CloseWrite() {
        if (write != nullptr) os::CloseHandle(write);
        write = nullptr;
    }
};

class Streams : public testing::Test {
protected:
    void SetUp() override { os::fault::Reset(); }
    void TearDown() override { os::fault::Reset(); }
};

// One call of read0 and its outcome. With writerClosed false, a read on the emptied pipe would
// block, so expectedReads also says where the call must stop.
struct ReadCase {
    const char* name;
    std::size_t available;  // bytes in the pipe before the call
    bool writerClosed;
    int len;
    int expected;
    unsigned expectedReads;
};

TEST_F(Streams, ReadChunksAndStops) {
    const ReadCase cases[] = {
        {"short read of a small request", 40, false, 100, 40, 1},
        {"three chunks of 1024, 1024 and 952", 3100, false, 3000, 3000, 3},
        {"all that is there in chunks, then no wait", 4095, false, 8192, 4095, 4},
        {"a full chunk with nothing more there returns without a wait", 1024, false, 2048, 1024, 1},
        {"full chunk then end of data", 1024, true, 2048, 1024, 1},
        {"one byte short of a chunk ends the call", 1023, false, 2048, 1023, 1},
        {"end of data at once", 0, true, 10, 0, 1},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        const std::string data = Pattern(c.available);
        ASSERT_TRUE(WriteAll(pipe.write, data));
        if (c.writerClosed) pipe.CloseWrite();
        FakeJvm jvm;
        jbyteArray buf = jvm.Bytes(c.len);
        os::fault::Reset();
        const jint got = Java_velmar_utils_trovik_TrovikInputStream_read0(jvm.Env(), nullptr,
                                                                          os::HandleToInt(pipe.read), buf, c.len);
        EXPECT_EQ(c.expected, got);
        EXPECT_EQ(c.expectedReads, os::fault::Calls(Op::ReadFile));
        const std::vector<jbyte>& bytes = jvm.BytesOf(buf);
        EXPECT_EQ(data.substr(0, static_cast<std::size_t>(got)),
                  std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(got)));
        EXPECT_FALSE(jvm.pending);
        EXPECT_JNI_CLEAN(jvm);
        // Nothing was read beyond len: the rest is still in the pipe.
        if (!c.writerClosed && c.available > static_cast<std::size_t>(c.expected)) {
            pipe.CloseWrite();
            EXPECT_EQ(data.substr(static_cast<std::size_t>(c.expected)), ReadAll(pipe.read));
        }
    }
}

TEST_F(Streams, NothingToMoveMakesNoCall) {
    Pipe pipe;
    // The pipe is empty and its writer open, so a read that was made after all would block. Zero
    // VM calls also means that the array is not even looked at.
    for (jint len : {0, -1, -1024}) {
        FakeJvm jvm;
        jbyteArray buf = jvm.Bytes(8);
        EXPECT_EQ(0, Java_velmar_utils_trovik_TrovikInputStream_read0(jvm.Env(), nullptr, os::HandleToInt(pipe.read),
                                                                      buf, len));
        EXPECT_EQ(0, Java_velmar_utils_trovik_TrovikOutputStream_write0(jvm.Env(), nullptr,
                                                                        os::HandleToInt(pipe.write), buf, len));
        EXPECT_EQ(0, jvm.TotalCalls());
    }
    EXPECT_EQ(0u, os::fault::Calls(Op::ReadFile));
    EXPECT_EQ(0u, os::fault::Calls(Op::WriteFile));
}

TEST_F(Streams, BrokenPipeReturnsTheRunningCount) {
    Pipe pipe;
    ASSERT_TRUE(WriteAll(pipe.write, Pattern(2048)));  // more there at once: the call goes on to a second read
    os::fault::Arm(Op::ReadFile, 2, os::ErrorBrokenPipe);
    FakeJvm jvm;
    jbyteArray buf = jvm.Bytes(2048);
    EXPECT_EQ(1024, Java_velmar_utils_trovik_TrovikInputStream_read0(jvm.Env(), nullptr, os::HandleToInt(pipe.read),
                                                                     buf, 2048));
    EXPECT_FALSE(jvm.pending);
    EXPECT_JNI_CLEAN(jvm);
}

TEST_F(Streams, ReadErrorsRaiseTheSystemText) {
    // The code is both what gets injected, where inject is set, and the source of the expected
    // message.
    struct {
        const char* name;
        bool inject;
        os::Dword code;
    } cases[] = {
        {"an injected failure", true, 5},
        {"a handle that names nothing", false, os::ErrorInvalidHandle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        // Copied first, because CloseRead nulls the member and the test needs the old value.
        os::Handle handle = pipe.read;
        if (c.inject) {
            os::fault::Arm(Op::ReadFile, 1, c.code);
        } else {
            pipe.CloseRead();  // the value now names nothing
        }
        FakeJvm jvm;
        jbyteArray buf = jvm.Bytes(16);
        EXPECT_EQ(0, Java_velmar_utils_trovik_TrovikInputStream_read0(jvm.Env(), nullptr, os::HandleToInt(handle),
                                                                      buf, 16));
        EXPECT_EQ("java/io/IOException", jvm.pendingClass);
        EXPECT_EQ(SystemText(c.code), jvm.pendingMessage);
        EXPECT_JNI_CLEAN(jvm);
    }
}

TEST_F(Streams, WriteSendsChunksOfAtMost1024) {
    Pipe pipe;
    const std::string data = Pattern(2500, 3);
    FakeJvm jvm;
    jbyteArray buf = jvm.Bytes(2500);
    // BytesOf gives a reference to the array's own storage, so this copy fills the Java array that
    // write0 reads.
    std::copy(data.begin(), data.end(), jvm.BytesOf(buf).begin());
    // Success is 0 and not a byte count. A failed write returns 0 as well, so only the pending
    // exception tells the two apart.
    EXPECT_EQ(0, Java_velmar_utils_trovik_TrovikOutputStream_write0(jvm.Env(), nullptr, os::HandleToInt(pipe.write),
                                                                    buf, 2500));
    EXPECT_EQ(3u, os::fault::Calls(Op::WriteFile));  // 1024, 1024, 452
    EXPECT_FALSE(jvm.pending);
    pipe.CloseWrite();
    EXPECT_EQ(data, ReadAll(pipe.read));
    EXPECT_JNI_CLEAN(jvm);
}

TEST_F(Streams, FailedSecondWriteKeepsTheFirstChunk) {
    Pipe pipe;
    const std::string data = Pattern(2500, 5);
    FakeJvm jvm;
    jbyteArray buf = jvm.Bytes(2500);
    std::copy(data.begin(), data.end(), jvm.BytesOf(buf).begin());
    // The chunks would be 1024, 1024 and 452. The second fails, so the third is never tried, which
    // gives two calls, and the first 1024 bytes stay in the pipe for the reader.
    os::fault::Arm(Op::WriteFile, 2, 5);
    EXPECT_EQ(0, Java_velmar_utils_trovik_TrovikOutputStream_write0(jvm.Env(), nullptr, os::HandleToInt(pipe.write),
                                                                    buf, 2500));
    EXPECT_EQ("java/io/IOException", jvm.pendingClass);
    EXPECT_EQ(SystemText(5), jvm.pendingMessage);
    EXPECT_EQ(2u, os::fault::Calls(Op::WriteFile));
    pipe.CloseWrite();
    EXPECT_EQ(data.substr(0, 1024), ReadAll(pipe.read));
    EXPECT_JNI_CLEAN(jvm);
}

TEST_F(Streams, WriteToAClosedReaderIsAnIOException) {
    Pipe pipe, probe;
    pipe.CloseRead();
    probe.CloseRead();
    os::Dword written = 0;
    // The probe finds out which error this platform gives for a pipe without a reader, so no
    // number is fixed here. The code is fetched right after the failure, before another call can
    // replace it.
    ASSERT_FALSE(os::WriteFile(probe.write, "x", 1, &written, nullptr));
    const os::Dword code = os::GetLastError();
    FakeJvm jvm;
    jbyteArray buf = jvm.Bytes(10);
    // Never a SIGPIPE that ends the process: the failure comes back as an error.
    EXPECT_EQ(0, Java_velmar_utils_trovik_TrovikOutputStream_write0(jvm.Env(), nullptr, os::HandleToInt(pipe.write),
                                                                    buf, 10));
    EXPECT_EQ("java/io/IOException", jvm.pendingClass);
    EXPECT_EQ(SystemText(code), jvm.pendingMessage);
    EXPECT_FALSE(jvm.pendingMessage.empty());
    EXPECT_JNI_CLEAN(jvm);
}

TEST_F(Streams, LengthBeyondTheArrayLeavesTheVmsErrorAndStops) {
    Pipe pipe;
    ASSERT_TRUE(WriteAll(pipe.write, Pattern(100)));
    FakeJvm jvm;
    jbyteArray small = jvm.Bytes(10);
    // The order of steps differs between the two directions. read0 has already made its one read
    // when the array of 10 refuses 100 bytes; write0 takes the bytes from the array first, so it
    // fails before any WriteFile.
    Java_velmar_utils_trovik_TrovikInputStream_read0(jvm.Env(), nullptr, os::HandleToInt(pipe.read), small, 100);
    EXPECT_EQ("java/lang/ArrayIndexOutOfBoundsException", jvm.pendingClass);
    EXPECT_EQ(1u, os::fault::Calls(Op::ReadFile));
    EXPECT_JNI_CLEAN(jvm);

    os::fault::Reset();
    // A second VM, since the first one still has its exception pending.
    FakeJvm writer;
    jbyteArray buf = writer.Bytes(10);
    Java_velmar_utils_trovik_TrovikOutputStream_write0(writer.Env(), nullptr, os::HandleToInt(pipe.write), buf, 100);
    EXPECT_EQ("java/lang/ArrayIndexOutOfBoundsException", writer.pendingClass);
    EXPECT_EQ(0u, os::fault::Calls(Op::WriteFile));
    EXPECT_JNI_CLEAN(writer);
}

TEST_F(Streams, CloseTwiceGivesZeroThenMinusOne) {
    // Plain handles instead of Pipe, whose destructor would close them once more after close0.
    os::Handle read = nullptr, write = nullptr;
    ASSERT_TRUE(os::CreatePipe(&read, &write, nullptr, 0));
    FakeJvm jvm;
    EXPECT_EQ(0, Java_velmar_utils_trovik_TrovikInputStream_close0(jvm.Env(), nullptr, os::HandleToInt(read)));
    // The same value again, with nothing opened in between that could have taken it over. The
    // failure is told by -1 alone, without an exception or any VM call.
    EXPECT_EQ(-1, Java_velmar_utils_trovik_TrovikInputStream_close0(jvm.Env(), nullptr, os::HandleToInt(read)));
#if !defined(_WIN32)
    // The second exported name is the same function (on Windows the export
    // check compares their addresses).
    EXPECT_EQ(0, Java_velmar_utils_trovik_TrovikOutputStream_close0(jvm.Env(), nullptr, os::HandleToInt(write)));
    EXPECT_EQ(-1, Java_velmar_utils_trovik_TrovikOutputStream_close0(jvm.Env(), nullptr, os::HandleToInt(write)));
#else
    // Here the write end goes through the input stream's name, so that it is closed on this
    // platform too.
    EXPECT_EQ(0, Java_velmar_utils_trovik_TrovikInputStream_close0(jvm.Env(), nullptr, os::HandleToInt(write)));
#endif
    EXPECT_FALSE(jvm.pending);
    EXPECT_EQ(0, jvm.TotalCalls());
}

}  // namespace
