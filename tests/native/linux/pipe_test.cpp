// Linux only: pipe ends - writes without SIGPIPE, the end of the data, the
// read-ahead - and the handle table's refusal of closed and stale values.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "linux/linux_test_util.h"
#include "os/os.h"
#include "test_util.h"

namespace {

TEST(Pipes, WriteWithoutReaderFailsWithEpipeAndNoSignal) {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 512));
    EXPECT_GT(os::HandleToInt(reader), 0);
    EXPECT_GT(os::HandleToInt(writer), 0);
    CloseIfOpen(&reader);
    os::Dword written = 99;
    EXPECT_FALSE(os::WriteFile(writer, "x", 1, &written, nullptr));  // SIGPIPE would end this test program
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EPIPE));
    EXPECT_EQ(written, 0u);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    CloseIfOpen(&writer);
}

TEST(Pipes, EndOfDataIsAnEmptySuccessfulRead) {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 0));
    os::Dword count = 0;
    ASSERT_TRUE(os::WriteFile(writer, "abc", 3, &count, nullptr));
    CloseIfOpen(&writer);
    char buffer[8];
    EXPECT_TRUE(os::ReadFile(reader, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(os::ReadFile(reader, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    CloseIfOpen(&reader);
}

// The read-ahead: one read() of up to 64 KiB serves the following reads.
// Each step writes, reads or closes the writer; a read gives exactly the
// count expected, in the order written. The writer stays open unless a step
// closes it, so a read that waited while bytes are buffered would hang.
struct ReadAheadStep {
    enum { Write, Read, CloseWriter } action;
    std::size_t size;      // bytes written, or asked for
    std::size_t expected;  // bytes a read gives
};
struct ReadAheadCase {
    const char* name;
    std::vector<ReadAheadStep> steps;
};

TEST(Pipes, ReadAheadHandsOutAtMostTheLengthAskedAndNeverWaitsWhileBuffered) {
    using S = ReadAheadStep;
    const ReadAheadCase cases[] = {
        {"short reads after one fill", {{S::Write, 100, 0}, {S::Read, 10, 10}, {S::Read, 200, 90}}},
        {"chunks of a bigger write",
         {{S::Write, 3000, 0}, {S::Read, 1024, 1024}, {S::Read, 1024, 1024}, {S::Read, 1024, 952}}},
        {"a read of 64 KiB or more takes the buffered bytes first",
         {{S::Write, 100, 0}, {S::Read, 10, 10}, {S::Read, 70000, 90}, {S::Write, 60000, 0},
          {S::Read, 65536, 60000}}},
        {"the end of the data comes after the buffered bytes",
         {{S::Write, 50, 0}, {S::Read, 10, 10}, {S::CloseWriter, 0, 0}, {S::Read, 100, 40}, {S::Read, 100, 0}}},
        {"a fill that is not all handed out",
         {{S::Write, 5000, 0}, {S::Read, 1, 1}, {S::Write, 5000, 0}, {S::Read, 8000, 4999}, {S::Read, 8000, 5000}}},
    };
    for (const ReadAheadCase& c : cases) {
        SCOPED_TRACE(c.name);
        os::Handle reader = nullptr;
        os::Handle writer = nullptr;
        ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 0));
        unsigned char nextWritten = 0;
        unsigned char nextRead = 0;
        for (const ReadAheadStep& step : c.steps) {
            if (step.action == S::Write) {
                std::vector<unsigned char> bytes(step.size);
                for (unsigned char& b : bytes) b = nextWritten++;
                os::Dword written = 0;
                ASSERT_TRUE(os::WriteFile(writer, bytes.data(), static_cast<os::Dword>(bytes.size()), &written,
                                          nullptr));
                ASSERT_EQ(written, step.size);
            } else if (step.action == S::CloseWriter) {
                CloseIfOpen(&writer);
            } else {
                std::vector<unsigned char> bytes(step.size);
                os::Dword count = 0;
                ASSERT_TRUE(os::ReadFile(reader, bytes.data(), static_cast<os::Dword>(bytes.size()), &count, nullptr));
                ASSERT_EQ(count, step.expected);
                for (os::Dword i = 0; i < count; i++) ASSERT_EQ(bytes[i], nextRead++) << "byte " << i;
            }
        }
        CloseIfOpen(&writer);
        CloseIfOpen(&reader);
    }
}

TEST(Handles, ClosedAndStaleValuesAreRefused) {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 0));
    const os::Handle old = reader;
    EXPECT_TRUE(os::CloseHandle(reader));
    EXPECT_FALSE(os::CloseHandle(old));
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
    EXPECT_FALSE(os::CloseHandle(nullptr));
    os::Handle newReader = nullptr;
    os::Handle newWriter = nullptr;
    ASSERT_TRUE(os::CreatePipe(&newReader, &newWriter, nullptr, 0));  // may take the old entry again
    EXPECT_NE(newReader, old);
    EXPECT_NE(newWriter, old);
    char byte;
    os::Dword count = 0;
    EXPECT_FALSE(os::ReadFile(old, &byte, 1, &count, nullptr));
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
    EXPECT_FALSE(os::SetEvent(writer));  // a pipe end is no event
    for (os::Handle* h : {&writer, &newReader, &newWriter}) CloseIfOpen(h);
}

}  // namespace
