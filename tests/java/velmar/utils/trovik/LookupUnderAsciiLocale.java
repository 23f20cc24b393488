package velmar.utils.trovik;

import java.io.IOException;

/**
 * Run as a JVM of its own under a C locale (ProgramLookupTest): starts a non-ASCII program name that the JVM's
 * file-name encoding cannot hold, and prints the outcome.
 */
public final class LookupUnderAsciiLocale {
    private LookupUnderAsciiLocale() {
    }

    public static void main(String[] args) {
        try {
            new TrovikBuilder(args[0] + "/n\u00f6pe-\u20ac").start();
            System.out.println("started");
        } catch (IOException e) {
            System.out.println("IOException: " + e.getMessage());
        } catch (RuntimeException e) {
            System.out.println("escaped: " + e);
        }
    }
}
