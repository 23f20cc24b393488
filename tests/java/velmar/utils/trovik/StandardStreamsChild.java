package velmar.utils.trovik;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Run as a JVM of its own whose standard streams the test chooses (ProcessBuilderParityTest): one scenario of
 * the JVM's own standard streams, through ProcessBuilder ("jdk") or Trovik ("trovik"), printing what it saw, so
 * that the test compares the two sides' lines.
 *
 * <ul>
 * <li>{@code twice CHILD}: two commands in turn copy the inherited input to a pipe.</li>
 * <li>{@code split}: the first command takes exactly 100,000 bytes of the inherited input, the second the rest;
 * each prints its count.</li>
 * <li>{@code system-in}: a command reads one line of the inherited input, then the JVM reads the next.</li>
 * <li>{@code head}: a command prints the first 8 bytes of the inherited input in hexadecimal.</li>
 * <li>{@code tty}: with {@code inheritIO()}, a command says which of its streams are terminals.</li>
 * <li>{@code unclosed CHILD N}: N commands that write a line each, waited for and never closed; prints how many
 * started, then whether the JVM's open descriptors grew by more than 50.</li>
 * <li>{@code no-descriptor CHILD}: one start after the JVM has used up its descriptors; prints the reason.</li>
 * </ul>
 */
public final class StandardStreamsChild {
    private StandardStreamsChild() {
    }

    private static Process start(boolean jdk, List<String> command, Redirect in, Redirect out, boolean inheritIO)
            throws IOException {
        if (jdk) {
            ProcessBuilder b = new ProcessBuilder(command).redirectInput(in).redirectOutput(out);
            return (inheritIO ? b.inheritIO() : b).start();
        }
        TrovikBuilder b = new TrovikBuilder(command).redirectInput(in).redirectOutput(out);
        return (inheritIO ? b.inheritIO() : b).start();
    }

    private static String output(Process p) throws Exception {
        String text = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        p.waitFor();
        p.getInputStream().close();
        p.getErrorStream().close();
        return text;
    }

    private static List<String> sh(String script) {
        return List.of("sh", "-c", script);
    }

    private static long openDescriptors() {
        String[] fds = new File("/proc/self/fd").list();
        return fds == null ? -1 : fds.length;
    }

    public static void main(String[] args) throws Exception {
        boolean jdk = args[0].equals("jdk");
        String scenario = args[1];
        switch (scenario) {
            case "twice":
                for (String which : new String[] {"first", "second"}) {
                    Process p = start(jdk, List.of(args[2], "echo"), Redirect.INHERIT, Redirect.PIPE, false);
                    System.out.println(which + ": " + output(p).replace("\n", "|"));
                }
                break;
            case "split":
                System.out.println("first " + output(start(jdk,
                        sh("dd bs=1000 count=100 iflag=fullblock status=none | wc -c"), Redirect.INHERIT,
                        Redirect.PIPE, false)).trim());
                System.out.println("second " + output(start(jdk, sh("wc -c"), Redirect.INHERIT, Redirect.PIPE,
                        false)).trim());
                break;
            case "system-in":
                System.out.print(output(start(jdk, sh("read x; echo \"command read $x\""), Redirect.INHERIT,
                        Redirect.PIPE, false)));
                System.out.println("jvm read " + new BufferedReader(new InputStreamReader(System.in,
                        StandardCharsets.UTF_8)).readLine());
                break;
            case "head":
                System.out.println(output(start(jdk, sh("head -c 8 | od -An -tx1"), Redirect.INHERIT, Redirect.PIPE,
                        false)).trim());
                break;
            case "tty":
                System.out.flush();
                Process p = start(jdk, sh("for fd in 0 1 2; do [ -t $fd ] && echo \"tty $fd\"; done; exit 0"),
                        Redirect.INHERIT, Redirect.INHERIT, true);
                System.out.println("exit " + p.waitFor());
                break;
            case "unclosed": {
                int count = Integer.parseInt(args[3]);
                long before = openDescriptors();
                int started = 0;
                try {
                    for (; started < count; started++) {
                        Process q = start(jdk, List.of(args[2], "args", "line"), Redirect.PIPE, Redirect.PIPE, false);
                        q.waitFor();
                    }
                } catch (IOException e) {
                    System.out.println("failed: " + e.getMessage());
                }
                System.out.println("started " + started);
                // The last ones' pipes are released just after their ends.
                Thread.sleep(200);
                System.out.println("descriptors grew " + (openDescriptors() - before > 50));
                break;
            }
            case "no-descriptor": {
                output(start(jdk, List.of(args[2], "exit", "0"), Redirect.PIPE, Redirect.PIPE, false));
                List<InputStream> fillers = new ArrayList<>();
                try {
                    for (;;) {
                        fillers.add(new FileInputStream("/dev/null"));
                    }
                } catch (IOException full) {
                    // The JVM has no descriptor left.
                }
                String reason;
                try {
                    start(jdk, List.of(args[2], "exit", "0"), Redirect.PIPE, Redirect.PIPE, false);
                    reason = "started";
                } catch (IOException e) {
                    reason = e.getMessage() + " | " + e.getCause();
                }
                for (InputStream f : fillers) {
                    f.close();
                }
                System.out.println(reason);
                break;
            }
            default:
                throw new IllegalArgumentException(scenario);
        }
    }
}
