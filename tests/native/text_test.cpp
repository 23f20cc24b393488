// The JVM's modified UTF-8 in the system's own text: standard UTF-8 and
// UTF-16, over a table of byte sequences.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "launch/launch.h"

namespace {

struct TextCase {
    const char* name;
    std::string modified;  // what GetStringUTFChars gives
    std::string utf8;      // standard UTF-8 out
    std::u16string utf16;  // UTF-16 out
};

const TextCase textCases[] = {
    {"ASCII", "a=b c", "a=b c", u"a=b c"},
    {"empty", "", "", u""},
    {"two-byte: é", "\xC3\xA9", "\xC3\xA9", u"\u00E9"},
    {"three-byte: €", "\xE2\x82\xAC", "\xE2\x82\xAC", u"\u20AC"},
    {"CJK", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
    {"surrogate pair: U+1F600", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {"highest pair: U+10FFFF", "\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    {"pair between words", "a\xED\xA0\xBD\xED\xB8\x80z", "a\xF0\x9F\x98\x80z", u"a\xD83D\xDE00z"},
    {"lone high surrogate", "\xED\xA0\xBDx", "?x", u"\xD83Dx"},
    {"lone low surrogate", "x\xED\xB8\x80", "x?", u"x\xDE00"},
    {"low before high", "\xED\xB8\x80\xED\xA0\xBD", "??", u"\xDE00\xD83D"},
    {"two highs, then a low", "\xED\xA0\xBD\xED\xA0\xBD\xED\xB8\x80", "?\xF0\x9F\x98\x80",
     u"\xD83D\xD83D\xDE00"},
    {"high at the very end", "\xED\xA0\xBD", "?", u"\xD83D"},
    {"separator NUL passes", std::string("A=1\0B=2\0\0", 9), std::string("A=1\0B=2\0\0", 9),
     std::u16string(u"A=1\0B=2\0\0", 9)},
    {"stray continuation byte", "a\x80z", "a?z", u"a?z"},
    {"cut three-byte sequence", "\xE2\x82", "??", u"??"},
    {"overlong two-byte form", "\xC1\x81", "??", u"??"},
    {"overlong three-byte form", "\xE0\x81\x81", "???", u"???"},
    {"lead byte with no room", "\xC3", "?", u"?"},
    {"standard four-byte form is taken", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {"four-byte form beyond U+10FFFF", "\xF4\x90\x80\x80", "????", u"????"},
    {"byte FF", "\xFF", "?", u"?"},
};

TEST(ModifiedUtf8, ToStandardUtf8AndUtf16) {
    for (const TextCase& c : textCases) {
        SCOPED_TRACE(c.name);
        const auto length = static_cast<std::int32_t>(c.modified.size());
        // One unit of room past the input's length would show an overrun.
        std::string utf8(c.modified.size() + 1, '#');
        const std::int32_t bytes = ModifiedUtf8ToUtf8(c.modified.data(), length, &utf8[0]);
        ASSERT_GE(bytes, 0);
        EXPECT_EQ(c.utf8, utf8.substr(0, static_cast<std::size_t>(bytes)));
        EXPECT_EQ('#', utf8[c.modified.size()]);
        std::u16string utf16(c.modified.size() + 1, u'#');
        const std::int32_t units = ModifiedUtf8ToUtf16(c.modified.data(), length, &utf16[0]);
        ASSERT_GE(units, 0);
        EXPECT_EQ(c.utf16, utf16.substr(0, static_cast<std::size_t>(units)));
        EXPECT_EQ(u'#', utf16[c.modified.size()]);
    }
}

// U+0000 in a Java string is C0 80, which neither output can carry: a NUL
// would end the word or the entry early. The conversion refuses it.
TEST(ModifiedUtf8, AnEncodedNulIsRefused) {
    const std::string cases[] = {"\xC0\x80", "a\xC0\x80z", "\xED\xA0\xBD\xC0\x80"};
    for (const std::string& modified : cases) {
        SCOPED_TRACE(modified);
        char utf8[16];
        char16_t utf16[16];
        const auto length = static_cast<std::int32_t>(modified.size());
        EXPECT_EQ(-1, ModifiedUtf8ToUtf8(modified.data(), length, utf8));
        EXPECT_EQ(-1, ModifiedUtf8ToUtf16(modified.data(), length, utf16));
    }
}

// Every output fits in as many units as the input has bytes: the
// assembly's buffers hold the converted text.
TEST(ModifiedUtf8, NeverLongerThanItsInput) {
    std::string all;
    for (const TextCase& c : textCases) all += c.modified;
    std::string utf8(all.size(), '\0');
    std::u16string utf16(all.size(), u'\0');
    const auto length = static_cast<std::int32_t>(all.size());
    EXPECT_LE(ModifiedUtf8ToUtf8(all.data(), length, &utf8[0]), length);
    EXPECT_LE(ModifiedUtf8ToUtf16(all.data(), length, &utf16[0]), length);
}

}  // namespace
