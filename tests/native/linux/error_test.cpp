// Linux only: the system's message texts and the module's file name.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linux/linux_test_util.h"
#include "os/os.h"
#include "test_util.h"

namespace {

// Checks two text services of the layer. For each error code, FormatMessageA hands back a text
// that it allocates itself, and the test frees it with LocalFree. The module's path is found from
// the address of a function in this program, which is never called, and must equal what
// /proc/self/exe resolves to.
unsigned OS_STDCALL ReturnAtOnce(void*) { return 0; }

TEST(Texts, SystemMessagesAndModuleName) {
    const struct {
        os::Dword code;
        const char* text;
    } cases[] = {{EPIPE, "Broken pipe"}, {ENOENT, "No such file or directory"}, {99999, "Unknown error 99999"}};
    for (const auto& c : cases) {
        char* text = nullptr;
        const os::Dword length = os::FormatMessageA(0x1300, nullptr, c.code, os::LangUserDefault, &text, 0, nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(length, std::strlen(c.text));
        os::LocalFree(text);
    }
    os::LocalFree(nullptr);

    char expected[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", expected), nullptr);
    char name[PATH_MAX];
    void* module = os::ModuleOf(reinterpret_cast<const void*>(&ReturnAtOnce));
    EXPECT_EQ(os::GetModuleFileNameA(module, name, sizeof name), std::strlen(expected));
    EXPECT_STREQ(name, expected);
    char small[5];
    // A buffer that is too short gives its own size back, here 5, and holds the first 4 characters
    // and the terminator.
    EXPECT_EQ(os::GetModuleFileNameA(module, small, sizeof small), sizeof small);
    EXPECT_EQ(std::string(small), std::string(expected, 4));
}

}  // namespace
