package velmar.utils.trovik.tool;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * The demo's command ({@code --ticker}, not for direct use): prints "tick N" every 200 ms, at most 100 times; on
 * Ctrl-C prints that it caught it and exits with {@value #EXIT_CODE}. Loads no natives.
 */
final class Ticker {
    static final int EXIT_CODE = 3;

    private Ticker() {
    }

    static int run() {
        AtomicInteger ticks = new AtomicInteger();
        boolean handled = Signals.handle("INT", () -> {
            System.out.println("ticker: caught Ctrl-C after " + ticks.get() + " ticks; exiting with " + EXIT_CODE);
            System.out.flush();
            Runtime.getRuntime().halt(EXIT_CODE);
        });
        if (!handled) {
            System.out.println("ticker: cannot catch Ctrl-C in this JVM");
        }
        for (int i = 1; i <= 100; i++) {
            ticks.set(i);
            System.out.println("tick " + i);
            try {
                Thread.sleep(200);
            } catch (InterruptedException e) {
                return 1;
            }
        }
        return 0;
    }
}
