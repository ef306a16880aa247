// process_utf8name: what it repairs, what it keeps, the size bound and its
// refusals; and that no input, however broken, gives an ill-formed result.
#include "zbutf8/utf8name.h"
#include "zbcommon/raii.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

// Appended between literals to build the expected names; it is the three-byte text that the
// replacing mode writes for one dropped unit.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// One input with the result expected in each of the two modes. The loop below prints what when a
// row fails, since the names themselves may be unprintable.
struct Case {
    const char* what;
    std::string in;
    std::string replaced;  // replace = 1
    std::string dropped;   // replace = 0
};

TEST(Utf8Name, RepairsEachKindOfDefect) {
    // A literal is split where a hex digit follows an escape, as in "\xAF" "b", because the escape
    // would otherwise take the letter in. The number of R in a row is the number of units: C0
    // leads nothing and AF is then a stray continuation byte, so the overlong slash gives two,
    // while F0 9F 98 before z is one truncated sequence and gives one.
    const Case cases[] = {
        {"plain ASCII", "report.txt", "report.txt", "report.txt"},
        {"valid multibyte kept", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        {"latin-1 byte", "caf\xE9.txt", "caf" + R + ".txt", "caf.txt"},
        {"stray continuation", "a\x80z", "a" + R + "z", "az"},
        {"truncated 3-byte at end", "ab\xE4\xB8", "ab" + R, "ab"},
        {"truncated sequence is one unit", "a\xF0\x9F\x98z", "a" + R + "z", "az"},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         "a" + R + R + "b", "ab"},
        {"overlong 3-byte", "a\xE0\x80\xAE", "a" + R + R + R, "a"},
        {"surrogate half", "x\xED\xA0\x80y", "x" + R + R + R + "y", "xy"},
        {"above U+10FFFF", "x\xF4\x90\x80\x80", "x" + R + R + R + R, "x"},
        {"bytes F5..FF", "x\xF8\xFFy", "x" + R + R + "y", "xy"},
        {"C0 controls and DEL",
         "a\tb\nc\x7F"
         "d",
         "a" + R + "b" + R + "c" + R + "d", "abcd"},
        {"C1 control", "a\xC2\x85z", "a" + R + "z", "az"},
        {"slash", "a/b", "a" + R + "b", "ab"},
        {"largest code points kept", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF",
         "\xF4\x8F\xBF\xBF\xEF\xBF\xBF"},
        {"dots inside a longer name", "...", "...", "..."},
    };
    for (const Case& c : cases) {
        cstring_ptr a(process_utf8name(c.in.c_str(), 0, 1));
        // The assertion stops the test before a std::string is built from a null pointer, which
        // would be undefined.
        ASSERT_NE(a, nullptr) << c.what;
        EXPECT_EQ(std::string(a.get()), c.replaced) << c.what;
        cstring_ptr b(process_utf8name(c.in.c_str(), 0, 0));
        ASSERT_NE(b, nullptr) << c.what;
        EXPECT_EQ(std::string(b.get()), c.dropped) << c.what;
    }
}

TEST(Utf8Name, ReturnsAFreshCopy) {
    const char name[] = "same";
    cstring_ptr out(process_utf8name(name, 0, 1));
    ASSERT_NE(out, nullptr);
    // The caller frees the result, so it must be another block than the argument even when nothing
    // had to be repaired.
    EXPECT_NE(out.get(), name);
    EXPECT_STREQ(out.get(), name);
}

TEST(Utf8Name, CutsAtACharacterBoundary) {
    // 254 ASCII bytes, then a 2-byte character: it does not fit in 255.
    std::string name(254, 'a');
    // The name is now 254 + 2 = 256 bytes long. With the default bound of 255 the last character
    // is left out whole, so 254 bytes remain.
    name += "\xC3\xA9";
    cstring_ptr out(process_utf8name(name.c_str(), 0, 1));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out.get()), std::string(254, 'a'));

    // An explicit bound; a replacement character is not split either.
    cstring_ptr small(
        process_utf8name("ab\xFF"
                         "cd",
                         4, 1));
    ASSERT_NE(small, nullptr);
    // After "ab" the three bytes of U+FFFD would make 5, more than 4, and the pass ends there. The
    // "cd" behind it is not taken either, although it would have fitted.
    EXPECT_STREQ(small.get(), "ab");
    // The bound is inclusive: two characters of 3 bytes fill 6 exactly and both stay.
    cstring_ptr exact(process_utf8name("\xE4\xB8\xAD\xE4\xB8\xAD", 6, 1));
    ASSERT_NE(exact, nullptr);
    EXPECT_STREQ(exact.get(), "\xE4\xB8\xAD\xE4\xB8\xAD");
}

TEST(Utf8Name, RefusesWhatIsNoName) {
    struct Refusal {
        const char* what;
        const char* in;
        int max_bytes;
        int replace;
    };
    // The usable-name check looks at the finished result, so rows whose input looks harmless are
    // refused too: ".x" cut to one byte is ".", and ".\x01." without its control character is
    // "..".
    const Refusal refusals[] = {
        {"null", nullptr, 0, 1},
        {"negative bound", "a", -1, 1},
        {"empty", "", 0, 1},
        {"dot", ".", 0, 1},
        {"dot dot", "..", 0, 1},
        {"nothing left once dropped", "\x01\xFF/", 0, 0},
        {"becomes dot dot once dropped", ".\x01.", 0, 0},
        {"bound leaves a dot", ".x", 1, 1},
    };
    for (const Refusal& r : refusals) {
        // Cleared for each row, so that EINVAL left by the row before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(process_utf8name(r.in, r.max_bytes, r.replace), nullptr) << r.what;
        EXPECT_EQ(errno, EINVAL) << r.what;
    }
}

// An independent check of the result: decode by the lead byte's length and
// test the value's range, rather than the table the library uses.
bool well_formed_name(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 110 is 6 after a shift by 5, 1110 is 14
        // after 4, 11110 is 30 after 3. Continuation bytes and F8..FF match none of them and get
        // 0.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
        // for 4.
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; k++) {
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest code point that needs each length, indexed by the length. C0 AF decodes to
        // 0x2F, which is below 0x80, and so is refused as overlong.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == '/') return false;
        i += len;
    }
    return true;
}

TEST(Utf8Name, AnyInputGivesAWellFormedNameWithinTheBound) {
    // The seed is fixed, so the round number printed on a failure leads to the same input on the
    // next run.
    std::mt19937 rng(20240611);
    // Bytes biased towards the interesting ones: leads, continuations, ASCII.
    const unsigned char pool[] = {'a',  '.',  '/',  0x01, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF,
                                  0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x8F};
    for (int n = 0; n < 20000; n++) {
        std::string in;
        // Lengths run from 1 to 300, so part of the inputs exceed the default bound and exercise
        // the cut as well.
        size_t len = 1 + rng() % 300;
        // The pool holds no zero byte, so c_str() below hands over the whole string.
        for (size_t k = 0; k < len; k++) in.push_back(static_cast<char>(pool[rng() % sizeof pool]));
        for (int replace = 0; replace <= 1; replace++) {
            errno = 0;
            cstring_ptr out(process_utf8name(in.c_str(), 0, replace));
            // A refusal is a valid outcome when nothing usable is left, but then the reason must
            // be EINVAL.
            if (!out) {
                ASSERT_EQ(errno, EINVAL) << n;
                continue;
            }
            std::string s(out.get());
            ASSERT_TRUE(well_formed_name(s)) << n;
            ASSERT_LE(s.size(), size_t{UTF8NAME_DEFAULT_MAX}) << n;
            ASSERT_TRUE(s != "" && s != "." && s != "..") << n;
        }
    }
}

}  // namespace
