package velmar.utils.trovik.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.nio.file.Path;
import java.util.List;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;
import velmar.utils.trovik.TestChild;
import velmar.utils.trovik.TrovikBuilder;

/** The tool as dist/trovik.jar carries it (run with the jar tests, after the jar is made). */
class ToolJarTest {
    @Test
    void versionIsTheManifests() throws Exception {
        Path jar = Path.of(TestChild.property("trovik.test.jar"));
        String version;
        try (JarFile file = new JarFile(jar.toFile())) {
            version = file.getManifest().getMainAttributes().getValue("Implementation-Version");
        }
        assertNotNull(version, "the jar's manifest names its version");
        TestChild.Result r = TestChild.run(new TrovikBuilder(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-jar", jar.toString(), "--version")),
                new byte[0]);
        assertEquals(0, r.exitCode(), r.err());
        assertEquals("trovik " + version + "\n", r.out());
    }
}
