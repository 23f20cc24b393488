// Linux only: the layer's lock rules (LayerLock in os/linux/internal.h) are
// asserted where NDEBUG is not defined (the debug and sanitizer builds): a
// thread that breaks one ends the program with the rule's text. The layer's
// own paths keep them: every other test runs under the same checks there.
#include <gtest/gtest.h>

#include "os/linux/internal.h"
#include "os/os.h"

namespace {

using os::impl::LayerLock;
using os::impl::LayerLockGuard;
using os::impl::LayerLockHeld;
using os::impl::LayerMutex;

TEST(LockRules, ABrokenRuleEndsTheProgramWithItsText) {
#ifdef NDEBUG
    GTEST_SKIP() << "a release build: the lock rules are asserted where NDEBUG is not defined "
                    "(the linux-asan and linux-tsan builds)";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        LayerLock outer;
        LayerLock inner;
        const char* rule;
    } broken[] = {
        {LayerLock::HandleTable, LayerLock::ProcessRegistry, "no other lock is taken under the handle table's lock"},
        {LayerLock::ProcessRegistry, LayerLock::HandleTable, "never held together with the process registry's"},
        {LayerLock::HandleTable, LayerLock::HandleTable, "no lock is taken twice"},
        {LayerLock::CreatedNames, LayerLock::ProcessRegistry, "under the created-names lock"},
        {LayerLock::PipeRead, LayerLock::CreatedNames, "under a pipe end's read lock"},
        {LayerLock::ProcessRegistry, LayerLock::PipeRead, "taken with no other lock held"},
        {LayerLock::CreatedNames, LayerLock::EventNamespace, "under the created-names lock"},
        {LayerLock::EventNamespace, LayerLock::CreatedNames, "under the event namespace's lock"},
        {LayerLock::SpawnServer, LayerLock::ProcessRegistry, "under the spawn server's lock"},
        {LayerLock::ProcessRegistry, LayerLock::SpawnServer, "spawn server's lock is taken with no other lock held"},
        {LayerLock::IdleThreads, LayerLock::HandleTable, "under the idle threads' lock"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.rule);
        EXPECT_DEATH(
            {
                LayerMutex outer(c.outer);
                LayerMutex inner(c.inner);
                LayerLockGuard first(outer);
                LayerLockGuard second(inner);
            },
            c.rule);
    }

    // A futex sleep under a lock of the layer (a public wait would meet the
    // handle table's rule first, at its lookup).
    EXPECT_DEATH(
        {
            os::impl::Word word{0};
            LayerMutex registry(LayerLock::ProcessRegistry);
            LayerLockGuard held(registry);
            os::impl::SleepOnWord(&word, 0, os::impl::DeadlineAfter(50));
        },
        "AnyLayerLockHeld");

    // What the rules allow: the registry's lock, then the created-names lock.
    {
        LayerMutex registry(LayerLock::ProcessRegistry);
        LayerMutex names(LayerLock::CreatedNames);
        LayerLockGuard first(registry);
        LayerLockGuard second(names);
        EXPECT_TRUE(LayerLockHeld(LayerLock::ProcessRegistry));
        EXPECT_TRUE(LayerLockHeld(LayerLock::CreatedNames));
        EXPECT_FALSE(LayerLockHeld(LayerLock::HandleTable));
    }
    EXPECT_FALSE(os::impl::AnyLayerLockHeld());
#endif
}

}  // namespace
