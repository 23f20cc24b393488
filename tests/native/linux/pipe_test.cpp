// Linux only: pipe ends - writes without SIGPIPE, the end of the data, the
// read-ahead - and the handle table's refusal of closed and stale values.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "linux/linux_test_util.h"
#include "os/linux/test_hooks.h"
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

namespace {

// Descriptors open in this process now.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) count++;
        closedir(fds);
    }
    return count;
}

os::Dword Available(os::Handle reader) {
    os::Dword available = 12345;
    EXPECT_TRUE(os::PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr));
    return available;
}

}  // namespace

// A read in progress keeps its end when another thread closes the handle:
// the close takes effect at once for everyone else (the value names
// nothing, the handle no longer counts), and the end's descriptor goes when
// the read returns, with the bytes of its own pipe.
TEST(Handles, AReadInProgressKeepsItsEndWhileTheCloseHoldsForEveryoneElse) {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 0));
    std::atomic<pid_t> tid{0};
    os::Bool ok = 0;
    os::Dword count = 0;
    char got[4] = {};
    std::thread reading([&] {
        tid = static_cast<pid_t>(gettid());
        ok = os::ReadFile(reader, got, sizeof got, &count, nullptr);
    });
    AwaitReading(tid);
    const std::size_t handles = os::impl::LiveHandleCount();
    const std::size_t descriptors = OpenDescriptors();
    EXPECT_TRUE(os::CloseHandle(reader));
    EXPECT_EQ(handles - 1, os::impl::LiveHandleCount());
    EXPECT_EQ(descriptors, OpenDescriptors()) << "the read holds its descriptor";
    os::Dword available = 0;
    EXPECT_FALSE(os::PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
    EXPECT_FALSE(os::CloseHandle(reader));
    os::Handle other = nullptr;
    os::Handle otherWriter = nullptr;
    ASSERT_TRUE(os::CreatePipe(&other, &otherWriter, nullptr, 0));
    EXPECT_NE(other, reader);
    os::Dword written = 0;
    ASSERT_TRUE(os::WriteFile(otherWriter, "nope", 4, &written, nullptr));
    ASSERT_TRUE(os::WriteFile(writer, "mine", 4, &written, nullptr));
    reading.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string("mine"), std::string(got, count));
    EXPECT_EQ(descriptors + 1, OpenDescriptors()) << "the other pipe's two, less the read's end";
    EXPECT_FALSE(os::ReadFile(reader, got, sizeof got, &count, nullptr));
    EXPECT_EQ(os::GetLastError(), static_cast<os::Dword>(EBADF));
    for (os::Handle* h : {&writer, &other, &otherWriter}) CloseIfOpen(h);
}

// Threads that read and write through handles while another closes them and
// makes new pipes, whose entries take the closed ones again: a use either
// fails with EBADF or reaches its own pipe, whose bytes all carry its mark
// (the new pipe holds others).
TEST(Handles, UsesRacingClosesNeverReachAnotherObject) {
    constexpr int rounds = 200;
    constexpr int users = 3;
    constexpr int uses = 40;
    for (int round = 0; round < rounds; round++) {
        const char mark = static_cast<char>('a' + round % 26);
        os::Handle reader = nullptr;
        os::Handle writer = nullptr;
        ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 0));
        const std::string bytes(users * uses, mark);  // enough that no read waits
        os::Dword written = 0;
        ASSERT_TRUE(os::WriteFile(writer, bytes.data(), static_cast<os::Dword>(bytes.size()), &written, nullptr));
        std::atomic<int> strays{0};
        std::vector<std::thread> threads;
        for (int u = 0; u < users; u++) {
            threads.emplace_back([&] {
                for (int i = 0; i < uses; i++) {
                    char byte = 0;
                    os::Dword count = 0;
                    if (!os::ReadFile(reader, &byte, 1, &count, nullptr)) {
                        if (os::GetLastError() != static_cast<os::Dword>(EBADF)) strays++;
                        break;
                    }
                    if (count != 1 || byte != mark) strays++;
                    // EPIPE: its own pipe, whose reading end is gone.
                    if (!os::WriteFile(writer, &mark, 1, &count, nullptr) &&
                        os::GetLastError() != static_cast<os::Dword>(EBADF) &&
                        os::GetLastError() != static_cast<os::Dword>(EPIPE))
                        strays++;
                }
            });
        }
        EXPECT_TRUE(os::CloseHandle(reader));
        EXPECT_TRUE(os::CloseHandle(writer));
        os::Handle next[2] = {};
        ASSERT_TRUE(os::CreatePipe(&next[0], &next[1], nullptr, 0));
        const std::string foreign(users * uses, '!');
        ASSERT_TRUE(os::WriteFile(next[1], foreign.data(), static_cast<os::Dword>(foreign.size()), &written, nullptr));
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(0, strays.load()) << "round " << round;
        for (os::Handle& h : next) CloseIfOpen(&h);
    }
}

// What the next read gives now: the read-ahead's bytes, or when it holds
// none, the pipe's.
TEST(Pipes, PeekTellsWhatAReadGivesWithoutWaiting) {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 0));
    EXPECT_EQ(0u, Available(reader));
    const std::string data(3000, 'p');
    os::Dword count = 0;
    ASSERT_TRUE(os::WriteFile(writer, data.data(), 3000, &count, nullptr));
    EXPECT_EQ(3000u, Available(reader));
    char buffer[1000];
    ASSERT_TRUE(os::ReadFile(reader, buffer, sizeof buffer, &count, nullptr));  // the rest is in the read-ahead
    EXPECT_EQ(2000u, Available(reader));
    ASSERT_TRUE(os::WriteFile(writer, data.data(), 10, &count, nullptr));
    EXPECT_EQ(2000u, Available(reader));
    std::vector<char> rest(2000);
    ASSERT_TRUE(os::ReadFile(reader, rest.data(), 2000, &count, nullptr));
    EXPECT_EQ(10u, Available(reader));
    EXPECT_FALSE(os::PeekNamedPipe(reader, buffer, sizeof buffer, nullptr, nullptr, nullptr));  // no bytes given out
    CloseIfOpen(&writer);
    CloseIfOpen(&reader);
}

// At its writers' end a pipe's bytes move into memory and its descriptor
// goes; reads give the bytes in their order (the read-ahead's first), then
// the end. A pipe that a writer still holds stays as it is.
TEST(Pipes, AnEndedPipeIsReleasedWithItsBytesKept) {
    os::Handle reader = nullptr;
    os::Handle writer = nullptr;
    ASSERT_TRUE(os::CreatePipe(&reader, &writer, nullptr, 0));
    std::string data;
    for (int i = 0; i < 5000; i++) data += static_cast<char>('a' + i % 26);
    os::Dword count = 0;
    ASSERT_TRUE(os::WriteFile(writer, data.data(), 3000, &count, nullptr));
    char buffer[1000];
    ASSERT_TRUE(os::ReadFile(reader, buffer, sizeof buffer, &count, nullptr));
    ASSERT_EQ(1000u, count);
    os::ReleaseEndedPipe(reader);  // the writer is still there: nothing changes but what it held moves
    ASSERT_TRUE(os::WriteFile(writer, data.data() + 3000, 2000, &count, nullptr));
    const std::size_t before = OpenDescriptors();
    CloseIfOpen(&writer);
    EXPECT_EQ(before - 1, OpenDescriptors());
    os::ReleaseEndedPipe(reader);
    EXPECT_EQ(before - 2, OpenDescriptors()) << "the reading end's descriptor is released";
    EXPECT_EQ(4000u, Available(reader));  // all kept in memory now
    EXPECT_EQ(data.substr(1000), ReadAll(reader));
    os::ReleaseEndedPipe(reader);  // again: nothing more to do
    EXPECT_TRUE(os::ReadFile(reader, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(os::CloseHandle(reader));
    os::ReleaseEndedPipe(reader);  // a closed handle: refused, nothing happens
}

// A copy of this process's own standard stream: a descriptor of its own,
// 3 or above, closed with the handle.
TEST(Pipes, AStandardStreamIsCopiedForAChild) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const int savedOut = dup(1);
    ASSERT_EQ(1, dup2(fds[1], 1));
    os::Handle own = os::DuplicateStandardHandle(1);
    ASSERT_EQ(1, dup2(savedOut, 1));
    close(savedOut);
    close(fds[1]);
    ASSERT_NE(nullptr, own);
    os::Dword count = 0;
    ASSERT_TRUE(os::WriteFile(own, "own", 3, &count, nullptr));
    EXPECT_TRUE(os::CloseHandle(own));
    char buffer[8] = {};
    EXPECT_EQ(3, read(fds[0], buffer, sizeof buffer));
    EXPECT_EQ(0, read(fds[0], buffer, sizeof buffer)) << "the copy went with its handle";
    close(fds[0]);
    EXPECT_EQ(nullptr, os::DuplicateStandardHandle(3));
    EXPECT_EQ(static_cast<os::Dword>(EINVAL), os::GetLastError());
}
