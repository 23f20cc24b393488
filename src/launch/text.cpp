// The JVM's modified UTF-8, as GetStringUTFChars gives it, turned into the
// text that the system's process creation takes: UTF-16 on Windows, standard
// UTF-8 on Linux. Pure functions of their arguments; any thread.
//
// Modified UTF-8 differs from standard UTF-8 in two ways:
//   - U+0000 is C0 80, never a 00 byte;
//   - a character above U+FFFF is its UTF-16 surrogate pair, each half as
//     a three-byte sequence: U+1F600 is ED A0 BD  ED B8 80, where standard
//     UTF-8 has F0 9F 98 80.
// Worked examples (bytes in, units out):
//   "é"       C3 A9                  -> UTF-8 C3 A9        UTF-16 00E9
//   "€"       E2 82 AC               -> UTF-8 E2 82 AC     UTF-16 20AC
//   "😀"      ED A0 BD ED B8 80      -> UTF-8 F0 9F 98 80  UTF-16 D83D DE00
//   lone high ED A0 BD               -> UTF-8 3F ('?')     UTF-16 D83D
//   stray     80                     -> '?' in both
//   U+0000    C0 80                  -> refused (-1)
// A 00 byte of the input passes through as U+0000: in the launch's buffers
// it is the separator that the assembly wrote between entries, which no
// string from the VM contains.
//
// A lone surrogate has no standard UTF-8 form; it becomes '?', as the JDK's
// own String.getBytes gives it on Linux. UTF-16 holds it as it stands, as
// the JDK passes it on Windows. Bytes that no JVM gives (a stray continuation
// byte, a cut sequence, an overlong form) become '?' each. Standard four-byte
// sequences, which the JVM never gives either, are taken as they stand.
//
// Neither output is ever longer, in units, than the input in bytes, so a
// buffer of the assembly's size holds the converted text.
#include "launch/launch.h"

namespace {

constexpr std::uint32_t replacement = '?';
constexpr std::uint32_t encodedNul = 0xFFFFFFFFu;  // C0 80: not a character we pass on

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes the sequence at source[*at] (before end), moves *at past it and
// returns its value: a UTF-16 code unit for the one- to three-byte forms
// (surrogates included), a code point for a four-byte form, replacement for
// a malformed byte (which alone is consumed), encodedNul for C0 80.
std::uint32_t DecodeOne(const unsigned char* source, std::int32_t* at, std::int32_t end) {
    const std::int32_t i = *at;
    const unsigned char lead = source[i];
    const std::int32_t left = end - i;
    *at = i + 1;
    if (lead < 0x80) return lead;
    if ((lead & 0xE0) == 0xC0 && left >= 2 && IsContinuation(source[i + 1])) {
        const std::uint32_t value = (lead & 0x1Fu) << 6 | (source[i + 1] & 0x3Fu);
        if (value == 0) {
            *at = i + 2;
            return encodedNul;
        }
        if (value < 0x80) return replacement;  // overlong
        *at = i + 2;
        return value;
    }
    if ((lead & 0xF0) == 0xE0 && left >= 3 && IsContinuation(source[i + 1]) && IsContinuation(source[i + 2])) {
        const std::uint32_t value = (lead & 0x0Fu) << 12 | (source[i + 1] & 0x3Fu) << 6 | (source[i + 2] & 0x3Fu);
        if (value < 0x800) return replacement;  // overlong
        *at = i + 3;
        return value;
    }
    if ((lead & 0xF8) == 0xF0 && left >= 4 && IsContinuation(source[i + 1]) && IsContinuation(source[i + 2]) &&
        IsContinuation(source[i + 3])) {
        const std::uint32_t value = (lead & 0x07u) << 18 | (source[i + 1] & 0x3Fu) << 12 |
                                    (source[i + 2] & 0x3Fu) << 6 | (source[i + 3] & 0x3Fu);
        if (value < 0x10000 || value > 0x10FFFF) return replacement;
        *at = i + 4;
        return value;
    }
    return replacement;
}

std::int32_t PutUtf8(std::uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | c >> 6);
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | c >> 12);
        out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | c >> 18);
    out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

std::int32_t ModifiedUtf8ToUtf8(const char* source, std::int32_t length, char* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    std::int32_t at = 0;
    std::int32_t written = 0;
    while (at < length) {
        std::uint32_t c = DecodeOne(bytes, &at, length);
        if (c == encodedNul) return -1;
        if (IsHighSurrogate(c)) {
            std::int32_t next = at;
            const std::uint32_t low = next < length ? DecodeOne(bytes, &next, length) : 0;
            if (IsLowSurrogate(low)) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                at = next;
            } else {
                c = replacement;
            }
        } else if (IsLowSurrogate(c)) {
            c = replacement;
        }
        written += PutUtf8(c, out + written);
    }
    return written;
}

std::int32_t ModifiedUtf8ToUtf16(const char* source, std::int32_t length, char16_t* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    std::int32_t at = 0;
    std::int32_t written = 0;
    while (at < length) {
        const std::uint32_t c = DecodeOne(bytes, &at, length);
        if (c == encodedNul) return -1;
        if (c >= 0x10000) {
            out[written++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out[written++] = static_cast<char16_t>(c);
        }
    }
    return written;
}
