package velmar.utils.trovik;

import java.util.ArrayList;
import java.util.List;

/**
 * A value that comes once (an exit code, the end of the copies of the redirected output, or the failure of one),
 * with waits for it and actions run when it comes: what the library itself needs of a {@code CompletableFuture},
 * whose first use costs a cold JVM's first launch milliseconds (the common fork-join pool and the method-handle
 * machinery of its variable handles). The futures of the API ({@link Trovik#onExit()},
 * {@link Trovik#onRedirectsDone()}) are made from one when they are asked for.
 *
 * <p>Lock: the monitor of the object guards its fields and is what the waits wait on. Actions run without it: on
 * the thread that completes, or on the thread that adds one once the value is there. An action that throws is
 * passed over, as a future's dependent would be: the other actions run.
 *
 * @param <T> the value's type
 */
final class Completion<T> {
    private boolean done; // guarded by this
    private T value; // guarded by this
    private Throwable failure; // guarded by this
    private List<Runnable> actions; // guarded by this; null when there are none to run

    /** Completes with {@code value}; false when it was completed before, which it then stays. */
    boolean complete(T value) {
        return finish(value, null);
    }

    /** Completes with {@code failure} instead of a value; false when it was completed before. */
    boolean fail(Throwable failure) {
        return finish(null, failure);
    }

    private boolean finish(T v, Throwable t) {
        List<Runnable> due;
        synchronized (this) {
            if (done) {
                return false;
            }
            done = true;
            value = v;
            failure = t;
            due = actions;
            actions = null;
            notifyAll();
        }
        if (due != null) {
            for (Runnable action : due) {
                run(action);
            }
        }
        return true;
    }

    /** Runs {@code action} once completed: now, on this thread, when it is; else on the completing thread. */
    void whenDone(Runnable action) {
        synchronized (this) {
            if (!done) {
                if (actions == null) {
                    actions = new ArrayList<>(2);
                }
                actions.add(action);
                return;
            }
        }
        run(action);
    }

    private void run(Runnable action) {
        assert !Thread.holdsLock(this) : "an action under the completion's monitor";
        try {
            action.run();
        } catch (RuntimeException | Error e) {
            // the action's own failure: the others still run
        }
    }

    synchronized boolean isDone() {
        return done;
    }

    /** The value when completed with one, else {@code fallback}. */
    synchronized T valueOr(T fallback) {
        return done && failure == null ? value : fallback;
    }

    /** The failure when completed with one, else null. */
    synchronized Throwable failure() {
        return failure;
    }

    /** Waits for completion; gives the value (null after a failure). */
    synchronized T await() throws InterruptedException {
        while (!done) {
            wait();
        }
        return value;
    }

    /** Waits at most {@code nanos} for completion; true when completed. */
    synchronized boolean await(long nanos) throws InterruptedException {
        long end = System.nanoTime() + nanos;
        while (!done) {
            long left = end - System.nanoTime();
            if (left <= 0) {
                return false;
            }
            wait(left / 1_000_000, (int) (left % 1_000_000));
        }
        return true;
    }

    /** Waits for completion without giving up on an interrupt, which is kept for the caller; gives the value. */
    T awaitUninterruptibly() {
        boolean interrupted = false;
        try {
            for (;;) {
                try {
                    return await();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }
}
