// ThrowByName and ThrowSystemError through the fake VM.
#include <gtest/gtest.h>

#include "fake_jni.h"
#include "native/native.h"
#include "test_util.h"

namespace {

// Hands a throwing helper a fresh fake environment, then reads back the class and message it left
// pending. The call counts show which JNI functions were reached, and EXPECT_JNI_CLEAN shows that
// none ran in a state JNI forbids. Tests of the system's own wording compare with SystemText, so
// they follow the machine they run on.
TEST(ThrowByName, RaisesTheNamedClassWithTheMessageAndFreesTheClass) {
    FakeJvm jvm;
    ThrowByName(jvm.Env(), "java/io/IOException", "CreatePipe");
    EXPECT_EQ("java/io/IOException", jvm.pendingClass);
    EXPECT_EQ("CreatePipe", jvm.pendingMessage);
    EXPECT_EQ(1, jvm.calls["DeleteLocalRef"]);
    EXPECT_JNI_CLEAN(jvm);
}

TEST(ThrowByName, LeavesTheVmsOwnErrorForAnUnknownClass) {
    FakeJvm jvm;
    ThrowByName(jvm.Env(), "no/such/Class", "ignored");
    EXPECT_EQ("java/lang/NoClassDefFoundError", jvm.pendingClass);
    // FindClass has already raised the error here; a ThrowNew on top of it would also be recorded
    // as a violation.
    EXPECT_EQ(0, jvm.calls["ThrowNew"]);
    EXPECT_EQ(1, jvm.calls["DeleteLocalRef"]);  // with the null reference, also while the error is pending
    EXPECT_JNI_CLEAN(jvm);
}

TEST(ThrowSystemError, PassesTheSystemTextOnUnchanged) {
    const os::Dword fileNotFound = 2;  // ENOENT on Linux too
    const std::string text = SystemText(fileNotFound);
    ASSERT_FALSE(text.empty());
#if defined(_WIN32)
    EXPECT_EQ("\r\n", text.substr(text.size() - 2)) << "the system's line break reaches Java";
#endif
    FakeJvm jvm;
    ThrowSystemError(jvm.Env(), fileNotFound);
    EXPECT_EQ("java/io/IOException", jvm.pendingClass);
    EXPECT_EQ(text, jvm.pendingMessage);
    EXPECT_JNI_CLEAN(jvm);
}

TEST(ThrowSystemError, NamesTheCodeWhenTheSystemHasNoText) {
    os::fault::Reset();
    // The first text lookup fails, so the message must fall back to the code passed in, 12345, not
    // the armed 317.
    os::fault::Arm(os::fault::Op::FormatMessageA, 1, 317);
    FakeJvm jvm;
    ThrowSystemError(jvm.Env(), 12345);
    // Disarmed so that no later test meets the fault.
    os::fault::Reset();
    EXPECT_EQ("java/io/IOException", jvm.pendingClass);
    EXPECT_EQ("System error 12345", jvm.pendingMessage);
    EXPECT_JNI_CLEAN(jvm);
}

#if defined(_WIN32)
TEST(ThrowSystemError, CodeWithoutTextUnderTheRealSystem) {
    // Wine has no text for 740 (elevation required): FormatMessageA fails.
    if (!SystemText(740).empty()) GTEST_SKIP() << "this system has a text for 740";
    FakeJvm jvm;
    ThrowSystemError(jvm.Env(), 740);
    EXPECT_EQ("System error 740", jvm.pendingMessage);
}
#endif

}  // namespace
