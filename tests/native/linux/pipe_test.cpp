// Linux only: pipe ends - writes without SIGPIPE, the end of the data - and
// the handle table's refusal of closed and stale values.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>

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
