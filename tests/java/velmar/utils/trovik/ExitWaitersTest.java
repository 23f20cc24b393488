package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;

/** The exit waiters and the completions that the launch's steps meet in. */
class ExitWaitersTest {
    /** Runs one task on {@code waiters} and gives the thread that ran it, once it has run. */
    private static Thread runOne(ExitWaiters waiters) throws InterruptedException {
        AtomicReference<Thread> ran = new AtomicReference<>();
        CountDownLatch done = new CountDownLatch(1);
        waiters.execute(() -> {
            ran.set(Thread.currentThread());
            done.countDown();
        });
        assertTrue(done.await(1, TimeUnit.MINUTES), "the task did not run");
        return ran.get();
    }

    /** Waits (bounded) until {@code waiter} sits in its idle wait, its task done. */
    private static void awaitIdle(Thread waiter) throws InterruptedException {
        for (int i = 0; i < 5000 && waiter.getState() != Thread.State.TIMED_WAITING; i++) {
            Thread.sleep(1);
        }
        assertEquals(Thread.State.TIMED_WAITING, waiter.getState(), "the waiter did not become idle");
    }

    @Test
    void anIdleWaiterTakesTheNextTaskAndLeavesAfterItsIdleTime() throws Exception {
        ExitWaiters waiters = new ExitWaiters(TimeUnit.MILLISECONDS.toNanos(300));
        Thread first = runOne(waiters);
        assertTrue(first.isDaemon());
        assertTrue(first.getName().startsWith("trovik-exit-"), first.getName());
        awaitIdle(first);
        assertSame(first, runOne(waiters), "the idle waiter serves the next task");
        first.join(TimeUnit.MINUTES.toMillis(1));
        assertFalse(first.isAlive(), "an idle waiter leaves after its idle time");
        Thread later = runOne(waiters);
        assertNotSame(first, later, "a task after that gets a new waiter");
    }

    @Test
    void tasksAtTheSameTimeEachHaveAWaiter() throws Exception {
        ExitWaiters waiters = new ExitWaiters(TimeUnit.SECONDS.toNanos(60));
        awaitIdle(runOne(waiters)); // an idle one to be taken too
        int tasks = 8;
        CountDownLatch all = new CountDownLatch(tasks);
        CountDownLatch release = new CountDownLatch(1);
        Set<Thread> threads = ConcurrentHashMap.newKeySet();
        for (int i = 0; i < tasks; i++) {
            waiters.execute(() -> {
                threads.add(Thread.currentThread());
                all.countDown();
                try {
                    release.await(); // as a waiter sits in the native wait
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
        }
        try {
            assertTrue(all.await(1, TimeUnit.MINUTES), "blocked tasks held up the others");
            assertEquals(tasks, threads.size());
        } finally {
            release.countDown();
        }
    }

    @Test
    void aCompletionRunsEachActionOnceWhenItsValueComesAndKeepsTheFirstOutcome() throws Exception {
        Completion<Integer> exit = new Completion<>();
        List<String> ran = new ArrayList<>();
        exit.whenDone(() -> ran.add("before"));
        exit.whenDone(() -> {
            throw new IllegalStateException("an action that fails");
        });
        exit.whenDone(() -> ran.add("after the failed one"));
        assertFalse(exit.await(TimeUnit.MILLISECONDS.toNanos(20)), "done before its value came");
        assertNull(exit.valueOr(null));
        assertTrue(exit.complete(3));
        assertFalse(exit.complete(4), "a second value");
        assertFalse(exit.fail(new IOException("late")), "a failure after the value");
        exit.whenDone(() -> ran.add("once done"));
        assertEquals(List.of("before", "after the failed one", "once done"), ran);
        assertEquals(3, exit.await());
        assertTrue(exit.await(0));
        assertEquals(3, exit.valueOr(-1));
        assertNull(exit.failure());

        Completion<Void> copies = new Completion<>();
        IOException broken = new IOException("Broken pipe");
        assertTrue(copies.fail(broken));
        assertFalse(copies.complete(null));
        assertSame(broken, copies.failure());
        assertNull(copies.valueOr(null), "no value after a failure");
    }

    @Test
    void aWaitForTheValueEndsWhenAnotherThreadCompletes() throws Exception {
        Completion<Integer> exit = new Completion<>();
        Thread completer = new Thread(() -> {
            try {
                Thread.sleep(50);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            exit.complete(7);
        });
        completer.start();
        assertEquals(7, exit.await());
        completer.join();
        Thread.currentThread().interrupt();
        assertEquals(7, exit.awaitUninterruptibly());
        assertTrue(Thread.interrupted(), "the interrupt is kept for the caller");
    }
}
