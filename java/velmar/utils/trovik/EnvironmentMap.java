package velmar.utils.trovik;

import java.util.AbstractCollection;
import java.util.AbstractMap;
import java.util.AbstractSet;
import java.util.Collection;
import java.util.HashMap;
import java.util.Iterator;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.TreeMap;
import java.util.function.Function;
import java.util.function.UnaryOperator;

/**
 * The map of {@link TrovikBuilder#environment()}: checks names and values when they go in, as the JDK's
 * {@code ProcessBuilder.environment()} does, so that a bad entry fails at {@code put} and not at the start.
 *
 * <ul>
 * <li>A null name or value: {@code NullPointerException}, also for {@code get}, {@code containsKey},
 * {@code containsValue} and {@code remove}; a key that is no String: {@code ClassCastException}.</li>
 * <li>The views ask the same of what they are asked: {@code keySet()} and {@code values()} refuse a null with
 * {@code NullPointerException} and a non-String with {@code ClassCastException} in {@code contains} and
 * {@code remove}; {@code entrySet()} refuses a null the same way, and an object that is no {@code Map.Entry}, or an
 * entry whose name or value is no String, with {@code ClassCastException}. The JDK's map throws there too
 * (it looks its own bytes up), where a plain map would answer false.</li>
 * <li>A name with '=' (on Windows: after its first character, for the per-drive names like "=C:") or NUL:
 * {@code IllegalArgumentException("Invalid environment variable name: \"NAME\"")}.</li>
 * <li>A value with NUL: {@code IllegalArgumentException("Invalid environment variable value: \"VALUE\"")}.</li>
 * <li>An empty name is refused the same way; the JDK on Linux takes it (and hands the command an entry "=VALUE").</li>
 * </ul>
 * On Windows names are compared without regard to case. The entry set, key set and values are views that write
 * through; {@code Entry.setValue} checks the value.
 */
final class EnvironmentMap extends AbstractMap<String, String> {
    private final Map<String, String> map;
    private final boolean windows;
    private final Set<Map.Entry<String, String>> entries;
    private final Set<String> names;
    private final Collection<String> values = new Values();

    /** A copy of the JVM's environment. */
    EnvironmentMap(boolean windows) {
        this.windows = windows;
        this.map = windows ? new TreeMap<>(String.CASE_INSENSITIVE_ORDER) : new HashMap<>();
        map.putAll(System.getenv());
        entries = new CheckedSet<>(map.entrySet(), EnvironmentMap::queryEntry, CheckedEntry::new);
        names = new CheckedSet<>(map.keySet(), EnvironmentMap::queryKey, name -> name);
    }

    private String validName(String name) {
        if (name.isEmpty() || name.indexOf('=', windows ? 1 : 0) != -1 || name.indexOf('\0') != -1) {
            throw new IllegalArgumentException("Invalid environment variable name: \"" + name + "\"");
        }
        return name;
    }

    private static String validValue(String value) {
        if (value.indexOf('\0') != -1) {
            throw new IllegalArgumentException("Invalid environment variable value: \"" + value + "\"");
        }
        return value;
    }

    /** A name or value of a query: null is refused, a non-String fails the cast, as the JDK's map does. */
    private static String queryKey(Object key) {
        return (String) Objects.requireNonNull(key);
    }

    /** An entry of a query on the entry set, checked as {@link #queryKey} checks a name and a value. */
    private static Map.Entry<String, String> queryEntry(Object o) {
        Map.Entry<?, ?> entry = (Map.Entry<?, ?>) Objects.requireNonNull(o);
        return Map.entry(queryKey(entry.getKey()), queryKey(entry.getValue()));
    }

    @Override
    public String put(String name, String value) {
        return map.put(validName(Objects.requireNonNull(name)), validValue(Objects.requireNonNull(value)));
    }

    @Override
    public String get(Object name) {
        return map.get(queryKey(name));
    }

    @Override
    public boolean containsKey(Object name) {
        return map.containsKey(queryKey(name));
    }

    @Override
    public boolean containsValue(Object value) {
        return map.containsValue(queryKey(value));
    }

    @Override
    public String remove(Object name) {
        return map.remove(queryKey(name));
    }

    @Override
    public int size() {
        return map.size();
    }

    @Override
    public void clear() {
        map.clear();
    }

    @Override
    public Set<Map.Entry<String, String>> entrySet() {
        return entries;
    }

    @Override
    public Set<String> keySet() {
        return names;
    }

    @Override
    public Collection<String> values() {
        return values;
    }

    /**
     * The key set or the entry set: writes through to {@code inner}, and checks the object of a query with
     * {@code check} first, which throws as the JDK's map does. Its iterator gives what {@code wrap} makes of the
     * inner one's elements.
     */
    private final class CheckedSet<E> extends AbstractSet<E> {
        private final Set<E> inner;
        private final Function<Object, Object> check;
        private final UnaryOperator<E> wrap;

        CheckedSet(Set<E> inner, Function<Object, Object> check, UnaryOperator<E> wrap) {
            this.inner = inner;
            this.check = check;
            this.wrap = wrap;
        }

        @Override
        public int size() {
            return map.size();
        }

        @Override
        public void clear() {
            map.clear();
        }

        @Override
        public boolean contains(Object o) {
            return inner.contains(check.apply(o));
        }

        @Override
        public boolean remove(Object o) {
            return inner.remove(check.apply(o));
        }

        @Override
        public Iterator<E> iterator() {
            Iterator<E> it = inner.iterator();
            return new Iterator<>() {
                @Override
                public boolean hasNext() {
                    return it.hasNext();
                }

                @Override
                public E next() {
                    return wrap.apply(it.next());
                }

                @Override
                public void remove() {
                    it.remove();
                }
            };
        }
    }

    /** The values: as {@link CheckedSet}, a collection and no set. */
    private final class Values extends AbstractCollection<String> {
        @Override
        public int size() {
            return map.size();
        }

        @Override
        public boolean contains(Object value) {
            return map.containsValue(queryKey(value));
        }

        @Override
        public boolean remove(Object value) {
            return map.values().remove(queryKey(value));
        }

        @Override
        public Iterator<String> iterator() {
            return map.values().iterator();
        }
    }

    /** An entry of the view whose {@code setValue} checks the value. */
    private static final class CheckedEntry implements Map.Entry<String, String> {
        private final Map.Entry<String, String> entry;

        CheckedEntry(Map.Entry<String, String> entry) {
            this.entry = entry;
        }

        @Override
        public String getKey() {
            return entry.getKey();
        }

        @Override
        public String getValue() {
            return entry.getValue();
        }

        @Override
        public String setValue(String value) {
            return entry.setValue(validValue(Objects.requireNonNull(value)));
        }

        @Override
        public boolean equals(Object o) {
            return o instanceof Map.Entry && Objects.equals(getKey(), ((Map.Entry<?, ?>) o).getKey())
                    && Objects.equals(getValue(), ((Map.Entry<?, ?>) o).getValue());
        }

        @Override
        public int hashCode() {
            return entry.hashCode();
        }

        @Override
        public String toString() {
            return getKey() + "=" + getValue();
        }
    }
}
