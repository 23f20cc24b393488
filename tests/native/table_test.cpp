// The process table: reservation order, serials, lookups, releases and the
// use guard that defers a release.
#include <gtest/gtest.h>

#include <climits>
#include <vector>
#include <thread>

#include "native/native.h"
#include "process/process.h"

namespace {

using os::fault::Op;

// Each test starts from a table that does not exist yet, as after a load.
class Table : public testing::Test {
protected:
    void SetUp() override {
        os::fault::Reset();
        ProcessSlot* slots = processTable.load();
        if (slots != nullptr) {
            for (int i = 0; i < processTableSize; i++) ASSERT_EQ(0, slots[i].pid.load()) << "slot " << i << " in use";
            os::Free(slots);
        }
        processTable.store(nullptr);
        serialCounter = 0;
    }
    void TearDown() override {
        ProcessSlot* slots = processTable.load();
        for (int i = 0; slots != nullptr && i < processTableSize; i++) {
            if (slots[i].pid.load() == -1) ReleaseProcessSlot(&slots[i]);
        }
        os::fault::Reset();
    }
};

TEST_F(Table, ReservesInIndexOrderAndFailsWhenFull) {
    EXPECT_EQ(nullptr, FindProcessSlot(0));
    ProcessSlot* slots[processTableSize];
    for (int i = 0; i < processTableSize; i++) {
        slots[i] = AllocProcessSlot();
        ASSERT_NE(nullptr, slots[i]);
        EXPECT_EQ(i, SlotIndex(slots[i]));
        EXPECT_EQ(i + 1, slots[i]->serial.load());
        EXPECT_EQ(-1, slots[i]->pid.load());
    }
    EXPECT_EQ(nullptr, AllocProcessSlot());
    EXPECT_EQ(100, serialCounter);

    ReleaseProcessSlot(slots[40]);
    ReleaseProcessSlot(slots[7]);
    ProcessSlot* next = AllocProcessSlot();
    EXPECT_EQ(slots[7], next);  // the lowest free index
    EXPECT_EQ(101, next->serial.load());
}

TEST_F(Table, FindsByTheLatestSerialOnly) {
    EXPECT_EQ(nullptr, FindProcessSlot(1));
    ProcessSlot* first = AllocProcessSlot();
    ProcessSlot* second = AllocProcessSlot();
    EXPECT_EQ(&processTable.load()[2], FindProcessSlot(0));  // first slot never reserved
    EXPECT_EQ(nullptr, FindProcessSlot(-1));
    EXPECT_EQ(nullptr, FindProcessSlot(INT_MIN));
    EXPECT_EQ(nullptr, FindProcessSlot(3));  // above serialCounter
    EXPECT_EQ(second, FindProcessSlot(2));

    ReleaseProcessSlot(first);
    EXPECT_EQ(first, FindProcessSlot(1));  // a free slot keeps its serial
    EXPECT_EQ(0, first->pid.load());
    EXPECT_EQ(first, AllocProcessSlot());
    EXPECT_EQ(nullptr, FindProcessSlot(1));  // replaced: never seen again
    EXPECT_EQ(first, FindProcessSlot(3));
}

TEST_F(Table, SerialZeroFindsNothingOnceEverySlotWasReserved) {
    for (int i = 0; i < processTableSize; i++) ASSERT_NE(nullptr, AllocProcessSlot());
    EXPECT_EQ(nullptr, FindProcessSlot(0));
}

TEST_F(Table, ReleaseClosesTheEventsThenFreesTheSlot) {
    ProcessSlot* slot = AllocProcessSlot();
    slot->eventBreak.store(os::CreateEventA(nullptr, 1, 0, nullptr));
    slot->eventWait.store(os::CreateEventA(nullptr, 1, 0, nullptr));
    slot->eventTerm.store(os::CreateEventA(nullptr, 1, 0, nullptr));
    os::fault::Reset();
    ReleaseProcessSlot(slot);
    EXPECT_EQ(3u, os::fault::Calls(Op::CloseHandle));
    EXPECT_EQ(nullptr, slot->eventBreak.load());
    EXPECT_EQ(nullptr, slot->eventWait.load());
    EXPECT_EQ(nullptr, slot->eventTerm.load());
    EXPECT_EQ(0, slot->pid.load());
    EXPECT_EQ(1, slot->serial.load());

    ReleaseProcessSlot(slot);  // already free: nothing to close
    EXPECT_EQ(3u, os::fault::Calls(Op::CloseHandle));
    EXPECT_EQ(0, slot->pid.load());
    EXPECT_EQ(1, slot->serial.load());
}

// The exit monitor's release keeps the events for the slot's next launch;
// whichever release comes first holds, and a held use defers it as any.
TEST_F(Table, AKeepingReleaseLeavesTheEventsWithTheFreeSlot) {
    struct Case {
        const char* name;
        bool useHeld;
        bool keepFirst;
        bool kept;
    };
    const Case cases[] = {
        {"keeping release", false, true, true},
        {"keeping release finished by the last user", true, true, true},
        {"a plain release first holds", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessSlot* slot = AllocProcessSlot();
        ASSERT_NE(nullptr, slot);
        slot->pid.store(4242);
        std::atomic<os::Handle>* events[] = {&slot->eventBreak, &slot->eventWait, &slot->eventTerm};
        for (std::atomic<os::Handle>* event : events) {
            if (event->load() == nullptr) event->store(os::CreateEventA(nullptr, 1, 0, nullptr));
        }
        const os::Handle wait = slot->eventWait.load();
        if (c.useHeld) {
            ASSERT_TRUE(AcquireSlotUse(slot, slot->serial.load()));
        }
        if (c.keepFirst) {
            ReleaseProcessSlotKeepingEvents(slot);
            ReleaseProcessSlot(slot);  // too late: the first release holds
        } else {
            ReleaseProcessSlot(slot);
            ReleaseProcessSlotKeepingEvents(slot);
        }
        if (c.useHeld) {
            EXPECT_EQ(4242, slot->pid.load());
            ReleaseSlotUse(slot);
        }
        EXPECT_EQ(0, slot->pid.load());
        EXPECT_EQ(c.kept ? wait : nullptr, slot->eventWait.load());
        for (std::atomic<os::Handle>* event : events) EXPECT_EQ(c.kept, event->load() != nullptr);
        EXPECT_EQ(slot, AllocProcessSlot());  // free, and taken again first
        ReleaseProcessSlot(slot);  // closes whatever it kept
        for (std::atomic<os::Handle>* event : events) EXPECT_EQ(nullptr, event->load());
    }
}

TEST_F(Table, AHeldUseDefersTheReleaseToTheLastUser) {
    ProcessSlot* slot = AllocProcessSlot();
    slot->pid.store(4242);
    slot->eventWait.store(os::CreateEventA(nullptr, 1, 0, nullptr));
    EXPECT_FALSE(AcquireSlotUse(slot, 99));  // another serial
    ASSERT_TRUE(AcquireSlotUse(slot, 1));
    ASSERT_TRUE(AcquireSlotUse(slot, 1));
    ReleaseProcessSlot(slot);
    EXPECT_TRUE(SlotReleased(slot));
    EXPECT_EQ(4242, slot->pid.load());  // not finished: uses are held
    EXPECT_NE(nullptr, slot->eventWait.load());
    EXPECT_FALSE(AcquireSlotUse(slot, 1));  // no new use once releasing
    ReleaseSlotUse(slot);
    EXPECT_NE(nullptr, slot->eventWait.load());
    ReleaseSlotUse(slot);  // the last user finishes the release
    EXPECT_EQ(nullptr, slot->eventWait.load());
    EXPECT_EQ(0, slot->pid.load());

    EXPECT_EQ(slot, AllocProcessSlot());
    EXPECT_TRUE(AcquireSlotUse(slot, 2));  // reserved anew: uses again
    ReleaseSlotUse(slot);
}

TEST_F(Table, SerialsStayPositiveAndUniqueBeyondTheLargestInt) {
    ProcessSlot* one = AllocProcessSlot();  // serial 1, slot 0
    ProcessSlot* two = AllocProcessSlot();  // serial 2, slot 1
    serialCounter = INT_MAX - 1;
    ProcessSlot* largest = AllocProcessSlot();
    EXPECT_EQ(INT_MAX, largest->serial.load());
    ReleaseProcessSlot(two);  // free, but FindProcessSlot still finds it by 2
    ReleaseProcessSlot(one);
    ProcessSlot* wrapped = AllocProcessSlot();  // slot 0 again
    EXPECT_EQ(one, wrapped);
    EXPECT_EQ(3, wrapped->serial.load());  // 1 and 2 are still borne by slots 0 and 1
    EXPECT_EQ(two, FindProcessSlot(2));
    EXPECT_EQ(wrapped, FindProcessSlot(3));
    EXPECT_EQ(largest, FindProcessSlot(INT_MAX));
    EXPECT_EQ(nullptr, FindProcessSlot(1));
}

TEST_F(Table, AFailedTableAllocationLeavesNoTable) {
    os::fault::Arm(Op::Malloc, 1, os::ErrorNotEnoughMemory);
    EXPECT_EQ(nullptr, AllocProcessSlot());
    EXPECT_EQ(nullptr, processTable.load());
    EXPECT_EQ(0, serialCounter);
    EXPECT_EQ(nullptr, FindProcessSlot(0));
    ProcessSlot* slot = AllocProcessSlot();  // a later reservation tries again
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(1, slot->serial.load());
}

// tableLock's rules are tracked per thread in debug and sanitizer builds.
TEST(TableLock, IsHeldOnlyByTheThreadInsideTheGuard) {
#if defined(NDEBUG)
    GTEST_SKIP() << "tableLock's rules are tracked in debug and sanitizer builds only";
#else
    EXPECT_FALSE(TableLockHeldHere());
    {
        const TableLockGuard lock;
        EXPECT_TRUE(TableLockHeldHere());
        bool elsewhere = true;
        std::thread([&] { elsewhere = TableLockHeldHere(); }).join();
        EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(TableLockHeldHere());
#endif
}

#if !defined(NDEBUG) && !defined(_WIN32)
// A broken rule stops a debug build at once, with the rule in its message.
TEST(TableLockDeathTest, BrokenRulesAreCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const TableLockGuard lock;
            AllocProcessSlot();
        },
        "never taken twice");
    EXPECT_DEATH(
        {
            const LockFreeZone zone;
            const TableLockGuard lock;
        },
        "never taken by an exit monitor");
    EXPECT_DEATH(AssertTableLockHeld(), "with tableLock held");
}
#endif

}  // namespace

// The unread codes: each taken once, by its own serial only, however many
// are kept at once (more than the ring holds and more than one chunk).
TEST(ExitCodes, AnUnreadCodeIsTakenOnceAndOnlyByItsSerial) {
    constexpr std::int32_t first = 2000000000, count = 2500;
    std::vector<ExitRecord*> records;
    for (std::int32_t i = 0; i < count; i++) records.push_back(KeepUnreadExitCode(first + i, 1000u + i));
    for (ExitRecord* r : records) ASSERT_NE(nullptr, r);
    std::uint32_t code = 0;
    EXPECT_FALSE(TakeUnreadExitCode(first + count, &code));  // never kept
    EXPECT_FALSE(TakeUnreadExitCode(first - 1, &code));
    // Latest first, then the rest: each serial gives its own code.
    for (std::int32_t i = count - 1; i >= 0; i -= 7) {
        ASSERT_TRUE(TakeUnreadExitCode(first + i, &code)) << i;
        EXPECT_EQ(1000u + i, code);
        EXPECT_FALSE(TakeUnreadExitCode(first + i, &code)) << "taken once: " << i;
    }
    ForgetUnreadExitCode(records[1]);  // a waitFor had the process: dropped unread
    EXPECT_FALSE(TakeUnreadExitCode(first + 1, &code));
    for (std::int32_t i = 0; i < count; i++) {
        if ((count - 1 - i) % 7 == 0 || i == 1) continue;
        ASSERT_TRUE(TakeUnreadExitCode(first + i, &code)) << i;
        EXPECT_EQ(1000u + i, code);
    }
    EXPECT_FALSE(TakeUnreadExitCode(first, &code));
}

// The ring answers for the latest 256 serials only, each with its own code.
TEST(ExitCodes, TheRingAnswersOnlyForTheSerialItHolds) {
    RecordExitCode(1900000000, 5);
    std::uint32_t code = 0;
    ASSERT_TRUE(RecordedExitCode(1900000000, &code));
    EXPECT_EQ(5u, code);
    EXPECT_FALSE(RecordedExitCode(1900000000 + exitRecordCount, &code));  // the same place, another serial
    RecordExitCode(1900000000 + exitRecordCount, 6);
    EXPECT_FALSE(RecordedExitCode(1900000000, &code));  // overwritten
    ASSERT_TRUE(RecordedExitCode(1900000000 + exitRecordCount, &code));
    EXPECT_EQ(6u, code);
    EXPECT_FALSE(RecordedExitCode(1900000001, &code));  // nothing there
}
