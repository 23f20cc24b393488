// The load handler's directory scan, and what the attach left for this
// test program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "native/native.h"
#include "test_util.h"

namespace {

const os::LeadByteRanges singleByte{};
// Pairs of first and last lead byte, as in the Windows CPINFO array, where a zero pair ends the
// list. 0x95 in the cases below falls into the first pair, so it takes the byte after it along.
const os::LeadByteRanges codePage932{{0x81, 0x9F, 0xE0, 0xFC, 0, 0}};

struct CutCase {
    const char* name;
    std::string path;
    const os::LeadByteRanges* leadBytes;
    char separator;
    std::string expected;
};

TEST(ModuleDirectory, CutsAfterTheLastSeparator) {
    const CutCase cases[] = {
        {"plain path", "C:\\tools\\trovik.dll", &singleByte, '\\', "C:\\tools\\"},
        {"network path", "\\\\server\\share\\lib\\trovik.dll", &singleByte, '\\', "\\\\server\\share\\lib\\"},
        {"cp932: 0x5C as a second byte is no separator", "C:\\a\\\x95\x5Ctrovik.dll", &codePage932, '\\', "C:\\a\\"},
        {"cp932: character kept whole before the last separator", "C:\\\x95\x5C\\trovik.dll", &codePage932, '\\',
         "C:\\\x95\x5C\\"},
        {"cp932: lead byte before the terminator is a plain byte", "C:\\ab\\\x95", &codePage932, '\\', "C:\\ab\\"},
        {"single-byte code page: every 0x5C separates", "C:\\a\\\x95\x5Ctrovik.dll", &singleByte, '\\',
         "C:\\a\\\x95\x5C"},
        {"slash is no separator on Windows", "C:/tools/trovik.dll", &singleByte, '\\', "C:/tools/trovik.dll\\"},
        {"no separator gets one appended", "trovik.dll", &singleByte, '\\', "trovik.dll\\"},
        {"empty name gives one separator", "", &singleByte, '\\', "\\"},
        {"Linux path", "/usr/lib/trovik/libtrovik.so", &singleByte, '/', "/usr/lib/trovik/"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[moduleDirectorySize] = {};
        std::memcpy(buffer, c.path.c_str(), c.path.size() + 1);
        // The result is the length without the terminator. For "C:\a\", 0x95, 0x5C, "trovik.dll",
        // code page 932 skips the byte at index 6 and cuts after index 4, giving 5; the
        // single-byte table cuts after index 6, giving 7.
        EXPECT_EQ(c.expected.size(), CutAfterLastSeparator(buffer, sizeof buffer, *c.leadBytes, c.separator));
        EXPECT_EQ(c.expected, std::string(buffer));
    }
}

TEST(ModuleDirectory, NeverWritesOrReadsBeyondItsBuffer) {
    // Room for the appended separator: 258 bytes + separator + terminator.
    char fits[moduleDirectorySize + 1];
    std::memset(fits, 'a', sizeof fits);
    fits[258] = '\0';
    EXPECT_EQ(259u, CutAfterLastSeparator(fits, moduleDirectorySize, singleByte, '\\'));
    EXPECT_EQ('\\', fits[258]);
    EXPECT_EQ('\0', fits[259]);
    EXPECT_EQ('a', fits[260]);  // the byte past the buffer is untouched

    char noRoom[moduleDirectorySize + 1];
    std::memset(noRoom, 'a', sizeof noRoom);
    // One name byte more than above: 259 bytes, separator and terminator would need 261 of the 260
    // bytes. The answer is then length 0 and an empty text, not a shortened folder.
    noRoom[259] = '\0';
    EXPECT_EQ(0u, CutAfterLastSeparator(noRoom, moduleDirectorySize, singleByte, '\\'));
    EXPECT_EQ('\0', noRoom[0]);
    EXPECT_EQ('a', noRoom[260]);

    char unterminated[moduleDirectorySize + 1];
    std::memset(unterminated, 'a', sizeof unterminated);
    // A separator inside the buffer must not rescue a name without a terminator there: a scan that
    // merely stopped at the buffer's end would return 201.
    unterminated[200] = '\\';
    unterminated[260] = '\0';  // the only terminator lies outside the buffer
    EXPECT_EQ(0u, CutAfterLastSeparator(unterminated, moduleDirectorySize, singleByte, '\\'));
    EXPECT_EQ('\0', unterminated[0]);
}

TEST(ModuleDirectory, AttachRecordsTheFolderOfTheLoadedFile) {
    const std::string dir(moduleDirectory);
    // Asserted, not expected, because back() on an empty string is undefined. The folder was
    // recorded by main's LibraryAttach before the tests began.
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(os::PathSeparator, dir.back());
    EXPECT_EQ(TestBinaryDir(), dir);
    EXPECT_TRUE(std::filesystem::exists(dir + "ombrix" + os::ExecutableSuffix));
    // The same folder in the system's text (the build folder's name is ASCII).
    const std::basic_string<os::Tchar> text(moduleDirectoryText);
    // Widening byte by byte gives the right text for ASCII alone, where a byte equals its
    // character code.
    EXPECT_EQ(std::basic_string<os::Tchar>(dir.begin(), dir.end()), text);
}

}  // namespace
