package velmar.utils.trovik;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Run as a JVM of its own whose standard input the test holds (RedirectCopiesTest): starts commands that inherit
 * the input while none arrives, prints how many of the library's threads read it, then passes one line to a command
 * that echoes it.
 */
public final class InheritedInputChild {
    private InheritedInputChild() {
    }

    public static void main(String[] args) throws Exception {
        String child = args[0];
        List<Trovik> started = new ArrayList<>();
        for (int i = 0; i < 20; i++) {
            started.add(new TrovikBuilder(child, "sleep", "100").redirectInput(Redirect.INHERIT).start());
        }
        for (Trovik p : started) {
            p.waitFor();
            p.getInputStream().close();
            p.getErrorStream().close();
        }
        long readers = Thread.getAllStackTraces().keySet().stream()
                .filter(t -> t.getName().startsWith("trovik-") && t.getName().contains("stdin")).count();
        System.out.println("readers " + readers);
        System.out.flush();
        Trovik echo = new TrovikBuilder(child, "echo").redirectInput(Redirect.INHERIT).start();
        BufferedReader lines = new BufferedReader(new InputStreamReader(echo.getInputStream(), StandardCharsets.UTF_8));
        System.out.println("echoed " + lines.readLine());
        echo.destroy();
        echo.waitFor();
    }
}
