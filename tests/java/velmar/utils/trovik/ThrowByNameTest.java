package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The exported ThrowByName, called from the real JVM through a small test-only JNI library. */
class ThrowByNameTest {
    private static native boolean throwByName(String library, String className, String message) throws Throwable;

    private static String library;

    @BeforeAll
    static void load() {
        NativeLibrary.load();
        library = Path.of(System.getProperty("trovik.library.path"), "libtrovik.so").toString();
        System.load(System.getProperty("trovik.test.probe"));
    }

    @Test
    void raisesTheNamedClassWithTheMessage() {
        IOException e = assertThrows(IOException.class, () -> throwByName(library, "java/io/IOException", "CreatePipe"));
        assertEquals("CreatePipe", e.getMessage());
    }

    @Test
    void leavesTheVmsOwnErrorForAClassItCannotResolve() {
        NoClassDefFoundError e = assertThrows(NoClassDefFoundError.class,
                () -> throwByName(library, "no/such/TrovikClass", "never seen"));
        assertTrue(e.getMessage().contains("no/such/TrovikClass"), e.getMessage());
    }
}
