// The command line and the environment block, at and beyond their limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_jni.h"
#include "launch/launch.h"
#include "native/native.h"

namespace {

// Gives a word of an exact length, so that a case can land on the last byte of a buffer or one
// past it.
std::string Word(std::size_t size, char c = 'w') { return std::string(size, c); }

// The last argument is the room left: a length above it gives -1, a length equal to it still fits.
TEST(CopyToBuffer, CopiesExactlyTheLengthOrNothing) {
    char buffer[8];
    // The fill makes a stray write visible: after a three-byte copy the fourth byte must still be
    // '#'.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(3, CopyToBuffer(buffer, "abc", 3, 3));
    EXPECT_EQ("abc#", std::string(buffer, 4));  // no terminator written
    EXPECT_EQ(-1, CopyToBuffer(buffer, "abcd", 4, 3));
    EXPECT_EQ(-1, CopyToBuffer(buffer, "", 0, -1));  // negative room
    EXPECT_EQ(0, CopyToBuffer(buffer, "", 0, 0));
    // The length rules, not the source's own terminator: two letters are copied and the other two
    // bytes are filled with NULs.
    EXPECT_EQ(4, CopyToBuffer(buffer, "ab", 4, 5));  // NULs past the source's end
    EXPECT_EQ(std::string("ab\0\0", 4), std::string(buffer, 4));
}

// `start` counts the prefix bytes already in the buffer; `line` is the text expected behind them,
// without that prefix.
struct LineCase {
    const char* name;
    std::vector<std::string> words;
    std::int32_t start;
    bool fits;
    std::string line;  // when it fits
};

TEST(BuildCommandLine, JoinsWordsEachWithOneBlank) {
    // Each word costs its length plus a blank, and the line one terminator more: 1022 + 1 + 1 =
    // 1024 fits exactly. Behind a 100-byte prefix 924 bytes remain, so 922 is the longest single
    // word.
    const LineCase cases[] = {
        {"words are not quoted", {"a", "b c"}, 0, true, "a b c "},
        {"an empty word adds a lone blank", {"x", "", "y"}, 0, true, "x  y "},
        {"no words: only the terminator", {}, 0, true, ""},
        {"1022-byte word fills the 1024 bytes", {Word(1022)}, 0, true, Word(1022) + " "},
        {"1023-byte word does not fit", {Word(1023)}, 0, false, ""},
        {"behind a prefix", {Word(1022 - 100)}, 100, true, Word(922) + " "},
        {"behind a prefix, one byte over", {Word(923)}, 100, false, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJvm jvm;
        char line[commandLineSize];
        // Stands in for the prefix, which must come through unchanged, and leaves no NUL in the
        // buffer that the assembly did not write itself.
        std::memset(line, 'P', sizeof line);
        jobjectArray words = jvm.Strings(c.words);
        const std::int32_t end =
            BuildCommandLine(jvm.Env(), words, static_cast<jsize>(c.words.size()), line, c.start);
        if (c.fits) {
            // The result is the index of the terminator, counted from the start of the buffer and
            // not from `start`: 100 + 923 = 1023 for the prefixed word that fits.
            EXPECT_EQ(static_cast<std::int32_t>(c.start + c.line.size()), end);
            EXPECT_EQ(c.line, std::string(line + c.start));
            EXPECT_EQ(std::string(static_cast<std::size_t>(c.start), 'P'), std::string(line, static_cast<std::size_t>(c.start)));
            EXPECT_FALSE(jvm.pending);
        } else {
            EXPECT_EQ(-1, end);
            EXPECT_EQ("java/lang/Exception", jvm.pendingClass);
            EXPECT_EQ("Too long command line", jvm.pendingMessage);
        }
        // At most one, not exactly one: the case without words holds no string at all.
        EXPECT_LE(jvm.mostStringsHeld, 1);
        EXPECT_JNI_CLEAN(jvm);
    }
}

// With their blanks the first two words take 501 + 401 = 902 bytes; the third would bring it to
// 1103, past 1024.
TEST(BuildCommandLine, StopsAtTheFirstWordThatDoesNotFit) {
    FakeJvm jvm;
    char line[commandLineSize];
    jobjectArray words = jvm.Strings({Word(500), Word(400), Word(200), "four", "five"});
    EXPECT_EQ(-1, BuildCommandLine(jvm.Env(), words, 5, line, 0));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), jvm.fetched[words]);  // four and five never fetched
    // The word that did not fit is released too, so the failure path leaves no string held.
    EXPECT_EQ(3, jvm.calls["ReleaseStringUTFChars"]);
    EXPECT_EQ(1, jvm.mostStringsHeld);
    EXPECT_JNI_CLEAN(jvm);
}

TEST(BuildCommandLine, AStringTheVmCannotGiveStopsTheAssembly) {
    FakeJvm jvm;
    char line[commandLineSize];
    jobjectArray words = jvm.Strings({"one", "two", "three"});
    // Counts from 1: the second string fails, after its array element was fetched, hence indexes 0
    // and 1 below.
    jvm.failStringAt = 2;
    EXPECT_EQ(-1, BuildCommandLine(jvm.Env(), words, 3, line, 0));
    // The VM's own exception stays pending; the "Too long command line" one must not take its
    // place.
    EXPECT_EQ("java/lang/OutOfMemoryError", jvm.pendingClass);
    EXPECT_EQ((std::vector<int>{0, 1}), jvm.fetched[words]);
    EXPECT_JNI_CLEAN(jvm);
}

// `block` needs its length spelled out where it is built, since a plain literal would end at the
// first NUL.
struct BlockCase {
    const char* name;
    std::vector<std::string> entries;
    bool fits;
    std::string block;  // when it fits, the whole block with its NULs
};

TEST(BuildEnvironmentBlock, JoinsEntriesEachWithItsTerminator) {
    // Each entry costs its length plus a NUL, and one more NUL closes the block: 4 + 4 + 1 = 9 for
    // two entries, 4094 + 1 + 1 = 4096 for the longest single one.
    const BlockCase cases[] = {
        {"two entries make nine bytes", {"A=1", "B=2"}, true, std::string("A=1\0B=2\0\0", 9)},
        {"one empty entry: an empty environment", {""}, true, std::string("\0\0", 2)},
        {"4094-byte entry fills the 4096 bytes", {Word(4094)}, true, Word(4094) + std::string("\0\0", 2)},
        {"4095-byte entry does not fit", {Word(4095)}, false, ""},
        {"copied unchanged, duplicates and all", {"X", "X", "=odd"}, true, std::string("X\0X\0=odd\0\0", 10)},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJvm jvm;
        char block[environmentBlockSize];
        jobjectArray entries = jvm.Strings(c.entries);
        char* result = BuildEnvironmentBlock(jvm.Env(), entries, static_cast<jsize>(c.entries.size()), block);
        if (c.fits) {
            // On success the result is the caller's own buffer, not a copy.
            EXPECT_EQ(block, result);
            // Compared by length, because the NULs between entries are part of what is checked.
            EXPECT_EQ(c.block, std::string(block, c.block.size()));
            EXPECT_FALSE(jvm.pending);
        } else {
            EXPECT_EQ(failedEnvironmentBlock, result);
            EXPECT_EQ("java/lang/Exception", jvm.pendingClass);
            EXPECT_EQ("Too many environment variables", jvm.pendingMessage);
        }
        EXPECT_JNI_CLEAN(jvm);
    }
}

// No entries differs from one empty entry, which does build a block, of two NULs.
TEST(BuildEnvironmentBlock, NoEntriesGiveNoBlockAndLeaveTheBufferAlone) {
    FakeJvm jvm;
    char block[environmentBlockSize];
    std::memset(block, 'E', sizeof block);
    EXPECT_EQ(noEnvironmentBlock, BuildEnvironmentBlock(jvm.Env(), jvm.Strings({}), 0, block));
    EXPECT_EQ('E', block[0]);
    EXPECT_EQ(0, jvm.TotalCalls());
}

// Both inputs are too long for their buffers, so the pending message shows which one is assembled
// first.
TEST(Assembly, CommandLineOverflowWinsAndNoEntryIsFetched) {
    FakeJvm jvm;
    jobjectArray words = jvm.Strings({Word(2000)});
    jobjectArray entries = jvm.Strings({Word(5000)});
    EXPECT_EQ(0, Java_velmar_utils_trovik_Trovik_exec1(jvm.Env(), nullptr, words, entries, jvm.String("ignored")));
    EXPECT_EQ("Too long command line", jvm.pendingMessage);
    EXPECT_TRUE(jvm.fetched[entries].empty());
    EXPECT_EQ(0, jvm.calls["GetStringUTFChars"] - 1);  // the word only; dir never fetched
    EXPECT_JNI_CLEAN(jvm);
}

}  // namespace
