package velmar.utils.trovik;

import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * A program for JarLoadingTest: loads Trovik's classes from a jar in two class loaders of one JVM, side by side,
 * and runs a command through each. Prints "loader N: exit CODE" for each.
 *
 * <p>Usage: TwoLoaders JAR TEST-CHILD
 */
public final class TwoLoaders {
    private TwoLoaders() {
    }

    public static void main(String[] args) throws Exception {
        URL jar = Path.of(args[0]).toUri().toURL();
        List<URLClassLoader> loaders = new ArrayList<>(); // both stay alive, and so do their libraries
        for (int i = 1; i <= 2; i++) {
            URLClassLoader loader = new URLClassLoader(new URL[] {jar}, ClassLoader.getPlatformClassLoader());
            loaders.add(loader);
            Class<?> builderClass = Class.forName("velmar.utils.trovik.TrovikBuilder", true, loader);
            Object builder = builderClass.getConstructor(String[].class)
                    .newInstance((Object) new String[] {args[1], "exit", Integer.toString(20 + i)});
            Process p = (Process) builderClass.getMethod("start").invoke(builder);
            p.getOutputStream().close();
            System.out.println("loader " + i + ": exit " + p.waitFor());
        }
        for (URLClassLoader loader : loaders) {
            loader.close();
        }
    }
}
