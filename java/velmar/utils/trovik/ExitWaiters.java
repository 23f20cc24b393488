package velmar.utils.trovik;

import java.util.ArrayDeque;
import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The exit waiters: one daemon thread per running process, made on demand and kept a minute when idle for the next
 * one, with a small stack, since it only sits in the native wait (and in the bounded wait for the copies of
 * redirected output after the end). What a cached {@code ThreadPoolExecutor} would do, without the cost of its first
 * use (its synchronous queue's variable handles) at a cold JVM's first launch.
 *
 * <p>{@link #execute} throws what {@code Thread.start} throws when no thread can be had (a process limit); the
 * task is then not run.
 *
 * <p>Lock: {@code idle}'s monitor guards the deque of idle waiters; each waiter's own monitor guards its
 * {@code task}. The two are never held together: a task is handed over by taking a waiter off the deque, then
 * setting its task. An idle waiter whose minute is up leaves only when it can still take itself off the deque; one
 * that someone has taken off already waits for the task that is on its way.
 */
final class ExitWaiters implements Executor {
    /** How long the library's waiters stay when idle. */
    static final long IDLE_NANOS = 60_000_000_000L;
    private static final long STACK_SIZE = 256 * 1024;

    private final long idleNanos;
    private final ArrayDeque<Waiter> idle = new ArrayDeque<>(); // guarded by itself
    private final AtomicInteger count = new AtomicInteger();

    /** Waiters that stay {@code idleNanos} when idle. */
    ExitWaiters(long idleNanos) {
        this.idleNanos = idleNanos;
    }

    @Override
    public void execute(Runnable task) {
        Waiter waiter;
        synchronized (idle) {
            waiter = idle.pollLast(); // the latest idle one, as a cached pool takes it
        }
        if (waiter != null) {
            waiter.hand(task);
            return;
        }
        Thread thread = new Thread(null, new Waiter(task), "trovik-exit-" + count.incrementAndGet(), STACK_SIZE,
                false);
        thread.setDaemon(true);
        thread.start();
    }

    private final class Waiter implements Runnable {
        private Runnable task; // guarded by this; the next task, null while idle

        Waiter(Runnable first) {
            task = first; // seen by the thread: it starts after this
        }

        synchronized void hand(Runnable next) {
            assert !Thread.holdsLock(idle) : "a waiter's monitor under the deque's";
            task = next;
            notifyAll();
        }

        @Override
        public void run() {
            for (Runnable next = take(); next != null; next = awaitNext()) {
                next.run();
            }
        }

        private synchronized Runnable take() {
            Runnable next = task;
            task = null;
            return next;
        }

        /** The next task, or null when none came within the idle time and this waiter has left the deque. */
        private Runnable awaitNext() {
            synchronized (idle) {
                idle.addLast(this);
            }
            long end = System.nanoTime() + idleNanos;
            assert !Thread.holdsLock(idle) : "a waiter's monitor under the deque's";
            synchronized (this) {
                for (long left; task == null && (left = end - System.nanoTime()) > 0; ) {
                    try {
                        wait(left / 1_000_000, (int) (left % 1_000_000));
                    } catch (InterruptedException e) {
                        // Nobody interrupts a waiter: waiting on is what it is for.
                    }
                }
                if (task != null) {
                    return take();
                }
            }
            assert !Thread.holdsLock(this) : "the deque's monitor under a waiter's";
            synchronized (idle) {
                if (idle.remove(this)) {
                    return null; // nobody can hand it a task any more
                }
            }
            // Taken off the deque by execute, whose task is on its way.
            synchronized (this) {
                while (task == null) {
                    try {
                        wait();
                    } catch (InterruptedException e) {
                        // as above
                    }
                }
                return take();
            }
        }
    }
}
