// Linux only: the Windows C runtime's command-line splitting that
// CreateProcessA gives a started program's argv by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linux/linux_test_util.h"
#include "os/os.h"
#include "test_util.h"
#include "os/linux/internal.h"

namespace {

TEST(SplitCommandLine, FollowsTheWindowsCRuntime) {
    const struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {R"(prog "a b" c)", {"prog", "a b", "c"}},
        {R"(prog a\"b)", {"prog", R"(a"b)"}},                  // 2n+1 backslashes: a literal quote
        {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
        {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},             // 2n backslashes: n, and the quote toggles
        {R"(prog a\\\\"b c")", {"prog", R"(a\\b c)"}},
        {R"(prog a\\b\ c\\)", {"prog", R"(a\\b\)", R"(c\\)"}},  // not before a quote: literal
        {R"(prog "a b\\")", {"prog", R"(a b\)"}},
        {R"(prog "" x "")", {"prog", "", "x", ""}},
        {R"(prog "a""b" c)", {"prog", R"(a"b)", "c"}},          // doubled quote inside quotes
        {R"(prog a"b c"d)", {"prog", "ab cd"}},
        {R"(prog "open x)", {"prog", "open x"}},
        {"prog\ta\t\tb", {"prog", "a", "b"}},
        {"prog   a   b   ", {"prog", "a", "b"}},
        {" prog a", {"", "prog", "a"}},                         // the program name ends at the first blank
        {R"("/dir a/p" x)", {"/dir a/p", "x"}},
        {R"(pro"g r"am\ x)", {R"(prog ram\)", "x"}},            // program name: quotes go, backslashes stay
        {R"(C:\a\"b c)", {R"(C:\a\b c)"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(os::impl::SplitCommandLine(c.line), c.words) << "line: [" << c.line << "]";
    EXPECT_TRUE(os::impl::SplitCommandLine(nullptr).empty());
}

}  // namespace
