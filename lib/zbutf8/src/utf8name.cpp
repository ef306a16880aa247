// Name repair: a single pass over the name, one unit (a character, or an
// ill-formed subsequence) at a time.
#include "zbutf8/utf8name.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// U+FFFD REPLACEMENT CHARACTER.
constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr size_t kReplacementLen = sizeof kReplacement - 1;

struct unit_t {
    size_t len;  // bytes taken from the input, at least 1
    bool well_formed;
    uint32_t code_point;  // when well_formed
};

// The bounds of a sequence led by `lead`: how many continuation bytes follow
// and the range the first of them must lie in (the others are 80..BF). This
// is the table of well-formed sequences of the Unicode standard; its
// restricted second bytes exclude overlongs (E0, F0), surrogates (ED) and
// code points above U+10FFFF (F4). False for a byte that leads nothing.
bool sequence_bounds(unsigned char lead, size_t* need, unsigned char* lo, unsigned char* hi) {
    *lo = 0x80;
    *hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        *need = 1;
    } else if (lead == 0xE0) {
        *need = 2;
        *lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        *need = 2;
    } else if (lead == 0xED) {
        *need = 2;
        *hi = 0x9F;
    } else if (lead == 0xF0) {
        *need = 3;
        *lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        *need = 3;
    } else if (lead == 0xF4) {
        *need = 3;
        *hi = 0x8F;
    } else {
        return false;
    }
    return true;
}

uint32_t lead_bits(unsigned char lead, size_t need) {
    static constexpr unsigned char kMask[] = {0x7F, 0x1F, 0x0F, 0x07};
    return lead & kMask[need];
}

// The unit at `s` (`n` > 0 bytes left). An ill-formed unit is the maximal
// subpart: the longest prefix of some well-formed sequence, or one byte.
unit_t next_unit(const unsigned char* s, size_t n) {
    unsigned char lead = s[0];
    if (lead < 0x80) return {1, true, lead};
    size_t need;
    unsigned char lo, hi;
    if (!sequence_bounds(lead, &need, &lo, &hi)) return {1, false, 0};
    uint32_t cp = lead_bits(lead, need);
    for (size_t i = 1; i <= need; i++) {
        if (i >= n) return {i, false, 0};
        unsigned char c = s[i];
        if (i > 1) {
            lo = 0x80;
            hi = 0xBF;
        }
        if (c < lo || c > hi) return {i, false, 0};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {need + 1, true, cp};
}

bool is_forbidden(uint32_t cp) {
    return (cp >= 0x01 && cp <= 0x1F) || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == '/';
}

bool is_usable_name(const std::string& name) {
    return !name.empty() && name != "." && name != "..";
}

char* copy_out(const std::string& s) {
    char* out = static_cast<char*>(malloc(s.size() + 1));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(out, s.data(), s.size() + 1);
    return out;
}

// The repaired name, built whole units at a time so that stopping at the
// size bound never splits a character.
std::string repair(const unsigned char* s, size_t n, size_t max_bytes, bool replace) {
    std::string out;
    out.reserve(n < max_bytes ? n : max_bytes);
    size_t at = 0;
    while (at < n) {
        unit_t u = next_unit(s + at, n - at);
        bool keep = u.well_formed && !is_forbidden(u.code_point);
        const char* bytes = keep ? reinterpret_cast<const char*>(s + at) : kReplacement;
        size_t len = keep ? u.len : kReplacementLen;
        at += u.len;
        if (!keep && !replace) continue;
        if (out.size() + len > max_bytes) break;
        out.append(bytes, len);
    }
    return out;
}

}  // namespace

char* process_utf8name(const char* name, int max_bytes, int replace) {
    if (!name || max_bytes < 0) {
        errno = EINVAL;
        return nullptr;
    }
    size_t limit = max_bytes == 0 ? UTF8NAME_DEFAULT_MAX : static_cast<size_t>(max_bytes);
    try {
        std::string fixed =
            repair(reinterpret_cast<const unsigned char*>(name), strlen(name), limit, replace != 0);
        if (!is_usable_name(fixed)) {
            errno = EINVAL;
            return nullptr;
        }
        return copy_out(fixed);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}
