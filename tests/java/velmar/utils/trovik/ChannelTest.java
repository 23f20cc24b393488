package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/** The close rule of a stream's handle, with a recording closer in place of the native one. */
class ChannelTest {
    /** Counts closes and notes a close that came while a use was held. */
    static final class Closer {
        final AtomicInteger closes = new AtomicInteger();
        final AtomicInteger usesHeld = new AtomicInteger();
        volatile boolean closedUnderUse;

        int close(int fd) {
            closedUnderUse |= usesHeld.get() != 0;
            closes.incrementAndGet();
            return 0;
        }
    }

    @Test
    void closeWithoutUseClosesOnceAtOnce() {
        Closer closer = new Closer();
        Channel channel = new Channel(7, closer::close);
        channel.close();
        assertEquals(1, closer.closes.get());
        channel.close();
        assertEquals(1, closer.closes.get(), "a second close must not close the handle again");
        assertFalse(channel.acquire(), "no use after a close");
    }

    @Test
    void closeDuringUseIsDeferredToTheLastRelease() {
        Closer closer = new Closer();
        Channel channel = new Channel(7, closer::close);
        assertTrue(channel.acquire());
        assertTrue(channel.acquire());
        channel.close();
        assertTrue(channel.isClosed());
        assertFalse(channel.acquire());
        assertEquals(0, closer.closes.get(), "closed under a use in progress");
        channel.release();
        assertEquals(0, closer.closes.get());
        channel.release();
        assertEquals(1, closer.closes.get());
    }

    @Test
    void detachGivesTheHandleUpWithoutClosingIt() {
        Closer closer = new Closer();
        Channel channel = new Channel(7, closer::close);
        assertEquals(7, channel.detach());
        channel.close();
        assertEquals(0, closer.closes.get());
        assertThrows(IllegalStateException.class, channel::detach);
    }

    @Test
    void concurrentUsesAndClosesCloseExactlyOnceAndNeverUnderAUse() throws Exception {
        for (int round = 0; round < 200; round++) {
            Closer closer = new Closer();
            Channel channel = new Channel(7, closer::close);
            CountDownLatch go = new CountDownLatch(1);
            List<Thread> threads = new ArrayList<>();
            for (int t = 0; t < 4; t++) {
                threads.add(new Thread(() -> {
                    await(go);
                    while (channel.acquire()) {
                        closer.usesHeld.incrementAndGet();
                        closer.usesHeld.decrementAndGet();
                        channel.release();
                    }
                }));
                threads.add(new Thread(() -> {
                    await(go);
                    channel.close();
                }));
            }
            threads.forEach(Thread::start);
            go.countDown();
            for (Thread t : threads) {
                t.join();
            }
            assertEquals(1, closer.closes.get(), "round " + round);
            assertFalse(closer.closedUnderUse, "round " + round);
        }
    }

    private static void await(CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
