// Packet library: building, strict parsing, typed reads and log dumps; the
// wire format is documented in zbpacket/packet.h.
//
// Memory layout of a packet (all of it released by packet_destroy):
//   packet_t      calloc'd together with its str_t, which p->s addresses
//                 (one allocation fewer per packet on the answer path);
//                 s->buf malloc'd, grown by realloc
//   p->fields     one malloc'd block: num_fields field_t entries followed by
//                 the copies of the string and byte-block payloads, each with
//                 a terminating zero, which the v pointers address.
#include "zbpacket/packet.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "zbcommon/log.h"
#include "zbcommon/raii.h"

namespace {

template <typename T>
using c_ptr = malloc_ptr<T>;

constexpr size_t kHeader = PACKET_HEADER_SIZE;
constexpr uint32_t kInitialCapacity = 64;

// A packet record and its byte string in one zeroed allocation.
struct packet_block {
    packet_t packet;
    str_t str;
};

packet_t* new_packet_record() {
    auto* block = static_cast<packet_block*>(std::calloc(1, sizeof(packet_block)));
    if (!block) return nullptr;
    block->packet.s = &block->str;
    return &block->packet;
}

bool str_is_embedded(const packet_t* p) {
    return p->s == &reinterpret_cast<const packet_block*>(p)->str;
}

// ---- big-endian helpers -------------------------------------------------------------------

inline void put_be(uint8_t* dst, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) dst[i] = uint8_t(v >> (8 * (width - 1 - i)));
}

inline uint64_t get_be(const uint8_t* src, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | src[i];
    return v;
}

// Fixed payload width of a type code, 0 for the counted types, -1 for unknown codes.
inline int fixed_width(uint8_t code) {
    switch (code) {
        case FIELD_U8:
        case FIELD_I8:
        case FIELD_BOOL:
            return 1;
        case FIELD_U16:
        case FIELD_I16:
            return 2;
        case FIELD_U32:
        case FIELD_I32:
            return 4;
        case FIELD_U64:
        case FIELD_I64:
            return 8;
        case FIELD_STRING:
        case FIELD_BYTES:
            return 0;
        default:
            return -1;
    }
}

// ---- walking serialised fields -------------------------------------------------------------

// One field as found in a serialised packet: `data` points at the payload
// (after the count for strings and byte blocks), `n` is its length in bytes.
struct raw_field {
    uint8_t type;
    const uint8_t* data;
    uint32_t n;
};

// Reads the field starting at `*pos` in `buf[0, len)`. Checks the type code,
// that the payload lies inside, that a bool is 0 or 1 and that a string holds
// no zero byte. Advances `*pos` past the field. False on any violation.
bool read_field(const uint8_t* buf, size_t len, size_t* pos, raw_field* out) {
    size_t at = *pos;
    if (at >= len) return false;
    uint8_t code = buf[at++];
    int width = fixed_width(code);
    if (width < 0) return false;
    if (width > 0) {
        if (len - at < size_t(width)) return false;
        if (code == FIELD_BOOL && buf[at] > 1) return false;
        *out = raw_field{code, buf + at, uint32_t(width)};
        *pos = at + size_t(width);
        return true;
    }
    if (len - at < 4) return false;
    uint32_t n = uint32_t(get_be(buf + at, 4));
    at += 4;
    if (len - at < n) return false;  // never trust the count before this check
    if (code == FIELD_STRING && n > 0 && std::memchr(buf + at, 0, n) != nullptr) return false;
    *out = raw_field{code, buf + at, n};
    *pos = at + n;
    return true;
}

// Validates a whole serialised packet and, when `store_bytes` is not null,
// reports how many bytes the payload copies (with terminators) need.
bool validate(const uint8_t* buf, size_t len, size_t* store_bytes) {
    if (buf == nullptr || len < kHeader || len > std::numeric_limits<uint32_t>::max()) return false;
    if (get_be(buf, 4) != len) return false;
    unsigned nf = buf[13];
    size_t pos = kHeader;
    size_t store = 0;
    for (unsigned i = 0; i < nf; ++i) {
        raw_field f;
        if (!read_field(buf, len, &pos, &f)) return false;
        if (f.type == FIELD_STRING || f.type == FIELD_BYTES) store += size_t(f.n) + 1;
    }
    if (pos != len) return false;
    if (store_bytes != nullptr) *store_bytes = store;
    return true;
}

// Validates `buf` and builds its fields block. False with EINVAL when the
// bytes are not a packet, ENOMEM when the block cannot be allocated; a packet
// without fields gets a null block (and that is not a failure). Nothing is
// allocated before the bytes are known to be a packet, and the payload copies
// never take more bytes than the packet itself.
bool build_fields(const uint8_t* buf, size_t len, field_t** out) {
    size_t store = 0;
    if (!validate(buf, len, &store)) {
        errno = EINVAL;
        return false;
    }
    unsigned nf = buf[13];
    *out = nullptr;
    if (nf == 0) return true;
    size_t table = sizeof(field_t) * nf;
    c_ptr<unsigned char> block(static_cast<unsigned char*>(std::malloc(table + store)));
    if (!block) {
        errno = ENOMEM;
        return false;
    }
    field_t* fields = reinterpret_cast<field_t*>(block.get());
    unsigned char* copy = block.get() + table;
    size_t pos = kHeader;
    for (unsigned i = 0; i < nf; ++i) {
        raw_field f;
        read_field(buf, len, &pos, &f);  // cannot fail: validated above
        field_t& d = fields[i];
        std::memset(&d, 0, sizeof d);
        d.type = f.type;
        d.size = f.n;
        switch (f.type) {
            case FIELD_U8:
                d.u8 = f.data[0];
                break;
            case FIELD_I8:
                d.i8 = int8_t(f.data[0]);
                break;
            case FIELD_BOOL:
                d.b = f.data[0] != 0;
                break;
            case FIELD_U16:
                d.u16 = uint16_t(get_be(f.data, 2));
                break;
            case FIELD_I16:
                d.i16 = int16_t(uint16_t(get_be(f.data, 2)));
                break;
            case FIELD_U32:
                d.u32 = uint32_t(get_be(f.data, 4));
                break;
            case FIELD_I32:
                d.i32 = int32_t(uint32_t(get_be(f.data, 4)));
                break;
            case FIELD_U64:
                d.u64 = get_be(f.data, 8);
                break;
            case FIELD_I64:
                d.i64 = int64_t(get_be(f.data, 8));
                break;
            case FIELD_STRING:
            case FIELD_BYTES:
                if (f.n > 0) std::memcpy(copy, f.data, f.n);
                copy[f.n] = 0;
                d.v = copy;
                copy += size_t(f.n) + 1;
                break;
            default:
                break;
        }
    }
    *out = reinterpret_cast<field_t*>(block.release());
    return true;
}

// ---- building -----------------------------------------------------------------------------

// Makes room for `extra` more bytes, keeping the total within 4 GiB - 1.
bool reserve(str_t* s, size_t extra) {
    size_t need = size_t(s->used) + extra;
    if (need > std::numeric_limits<uint32_t>::max()) {
        errno = EOVERFLOW;
        return false;
    }
    if (need <= s->size) return true;
    size_t cap = s->size ? s->size : kInitialCapacity;
    while (cap < need) cap *= 2;
    if (cap > std::numeric_limits<uint32_t>::max()) cap = std::numeric_limits<uint32_t>::max();
    char* nb = static_cast<char*>(std::realloc(s->buf, cap));
    if (nb == nullptr) {
        errno = ENOMEM;
        return false;
    }
    s->buf = nb;
    s->size = uint32_t(cap);
    return true;
}

void write_header(packet_t* p) {
    uint8_t* b = reinterpret_cast<uint8_t*>(p->s->buf);
    put_be(b, p->size, 4);
    put_be(b + 4, p->req, 4);
    put_be(b + 8, p->ack, 4);
    b[12] = p->op;
    b[13] = p->num_fields;
}

bool usable(const packet_t* p) {
    return p != nullptr && p->s != nullptr && p->s->buf != nullptr && p->s->used >= kHeader;
}

// Appends one field: type code, optional 4-byte count, then `n` payload bytes.
int append(packet_t* p, uint8_t code, const void* payload, uint32_t n, bool counted) {
    if (!usable(p)) {
        errno = EINVAL;
        return -1;
    }
    if (p->num_fields >= PACKET_MAX_FIELDS) {
        errno = EOVERFLOW;
        return -1;
    }
    size_t extra = 1 + (counted ? 4 : 0) + size_t(n);
    if (!reserve(p->s, extra)) return -1;
    uint8_t* at = reinterpret_cast<uint8_t*>(p->s->buf) + p->s->used;
    *at++ = code;
    if (counted) {
        put_be(at, n, 4);
        at += 4;
    }
    if (n > 0) std::memcpy(at, payload, n);
    p->s->used += uint32_t(extra);
    p->size = p->s->used;
    p->num_fields++;
    write_header(p);
    return 0;
}

int append_fixed(packet_t* p, uint8_t code, uint64_t v, unsigned width) {
    uint8_t tmp[8];
    put_be(tmp, v, width);
    return append(p, code, tmp, width, false);
}

template <typename T>
const field_t* field_at(const packet_t* p, unsigned idx, uint8_t type, T* out) {
    if (p == nullptr || out == nullptr || p->fields == nullptr || idx >= p->parsed_fields ||
        idx >= p->num_fields || p->fields[idx].type != type) {
        errno = EINVAL;
        return nullptr;
    }
    return &p->fields[idx];
}

// ---- text ---------------------------------------------------------------------------------

constexpr size_t kMaxTextString = 256;
constexpr size_t kMaxHexBytes = 16;

// Dumps are made for every packet the agent logs: appends, not formatted
// printing, keep a dump to a few hundred instructions.
template <typename T>
void append_number(std::string& out, T v) {
    char num[24];
    const auto r = std::to_chars(num, num + sizeof num, v);
    out.append(num, static_cast<size_t>(r.ptr - num));
}

// "[name value]"
template <typename T>
void append_tagged(std::string& out, const char* name, T v) {
    out += '[';
    out += name;
    out += ' ';
    append_number(out, v);
    out += ']';
}

bool is_plain(uint8_t c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

void append_quoted(std::string& out, const uint8_t* data, uint32_t n) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const size_t shown = n < kMaxTextString ? n : kMaxTextString;
    for (size_t i = 0; i < shown;) {
        size_t run = i;
        while (run < shown && is_plain(data[run])) ++run;
        out.append(reinterpret_cast<const char*>(data + i), run - i);
        if (run == shown) break;
        const uint8_t c = data[run];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        i = run + 1;
    }
    out += '"';
    if (shown < n) out += "...";
}

void append_hex(std::string& out, const uint8_t* data, uint32_t n) {
    static const char hex[] = "0123456789abcdef";
    const size_t shown = n < kMaxHexBytes ? n : kMaxHexBytes;
    const size_t at = out.size();
    out.resize(at + 2 * shown);
    for (size_t i = 0; i < shown; ++i) {
        out[at + 2 * i] = hex[data[i] >> 4];
        out[at + 2 * i + 1] = hex[data[i] & 15];
    }
    if (shown < n) out += "...";
}

void append_field_text(std::string& out, const raw_field& f, bool show_bytes) {
    switch (f.type) {
        case FIELD_U8:
            return append_tagged(out, "u8", unsigned(f.data[0]));
        case FIELD_I8:
            return append_tagged(out, "i8", int(int8_t(f.data[0])));
        case FIELD_BOOL:
            out += f.data[0] ? "[bool true]" : "[bool false]";
            return;
        case FIELD_U16:
            return append_tagged(out, "u16", unsigned(get_be(f.data, 2)));
        case FIELD_I16:
            return append_tagged(out, "i16", int(int16_t(uint16_t(get_be(f.data, 2)))));
        case FIELD_U32:
            return append_tagged(out, "u32", static_cast<unsigned long>(get_be(f.data, 4)));
        case FIELD_I32:
            return append_tagged(out, "i32", long(int32_t(uint32_t(get_be(f.data, 4)))));
        case FIELD_U64:
            return append_tagged(out, "u64", static_cast<unsigned long long>(get_be(f.data, 8)));
        case FIELD_I64:
            return append_tagged(out, "i64", static_cast<long long>(int64_t(get_be(f.data, 8))));
        case FIELD_STRING:
            out += "[string ";
            append_quoted(out, f.data, f.n);
            out += ']';
            return;
        case FIELD_BYTES:
            out += "[bytes ";
            append_number(out, static_cast<unsigned long>(f.n));
            if (show_bytes && f.n > 0) {
                out += ' ';
                append_hex(out, f.data, f.n);
            }
            out += ']';
            return;
        default:
            out += "[type ";
            append_number(out, unsigned(f.type));
            out += " ?]";
            return;
    }
}

}  // namespace

// ---- public API ---------------------------------------------------------------------------

packet_t* packet_create(uint32_t req, uint8_t op) {
    return packet_create_sized(req, op, kInitialCapacity - kHeader);
}

packet_t* packet_create_sized(uint32_t req, uint8_t op, size_t field_bytes) {
    if (field_bytes > std::numeric_limits<uint32_t>::max() - kHeader) {
        errno = EOVERFLOW;
        return nullptr;
    }
    const size_t capacity = kHeader + field_bytes;
    c_ptr<packet_t> p(new_packet_record());
    c_ptr<char> buf(static_cast<char*>(std::malloc(capacity)));
    if (!p || !buf) {
        errno = ENOMEM;
        return nullptr;
    }
    str_t* s = p->s;
    s->buf = buf.release();
    s->size = uint32_t(capacity);
    s->used = uint32_t(kHeader);
    s->pos = 0;
    p->size = uint32_t(kHeader);
    p->ack = 0;
    p->req = req;
    p->op = op;
    p->num_fields = 0;
    p->parsed_fields = 0;
    p->fields = nullptr;
    write_header(p.get());
    return p.release();
}

void packet_destroy(packet_t* p) {
    if (p == nullptr) return;
    if (p->s != nullptr) {
        std::free(p->s->buf);
        if (!str_is_embedded(p)) std::free(p->s);
    }
    std::free(p->fields);
    std::free(p);
}

int packet_add_uint8(packet_t* p, uint8_t v) {
    return append_fixed(p, FIELD_U8, v, 1);
}
int packet_add_int8(packet_t* p, int8_t v) {
    return append_fixed(p, FIELD_I8, uint8_t(v), 1);
}
int packet_add_uint16(packet_t* p, uint16_t v) {
    return append_fixed(p, FIELD_U16, v, 2);
}
int packet_add_int16(packet_t* p, int16_t v) {
    return append_fixed(p, FIELD_I16, uint16_t(v), 2);
}
int packet_add_uint32(packet_t* p, uint32_t v) {
    return append_fixed(p, FIELD_U32, v, 4);
}
int packet_add_int32(packet_t* p, int32_t v) {
    return append_fixed(p, FIELD_I32, uint32_t(v), 4);
}
int packet_add_uint64(packet_t* p, uint64_t v) {
    return append_fixed(p, FIELD_U64, v, 8);
}
int packet_add_int64(packet_t* p, int64_t v) {
    return append_fixed(p, FIELD_I64, uint64_t(v), 8);
}
int packet_add_bool(packet_t* p, bool v) {
    return append_fixed(p, FIELD_BOOL, v ? 1 : 0, 1);
}

int packet_add_string(packet_t* p, const char* s) {
    if (s == nullptr) {
        errno = EINVAL;
        return -1;
    }
    size_t n = std::strlen(s);  // a zero byte inside cannot be expressed through a C string
    if (n > std::numeric_limits<uint32_t>::max()) {
        errno = EOVERFLOW;
        return -1;
    }
    return append(p, FIELD_STRING, s, uint32_t(n), true);
}

int packet_add_void(packet_t* p, const void* bytes, uint32_t len) {
    if (bytes == nullptr && len > 0) {
        errno = EINVAL;
        return -1;
    }
    return append(p, FIELD_BYTES, bytes, len, true);
}

packet_t* packet_parse(const void* bytes, size_t len) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    field_t* raw_fields = nullptr;
    if (!build_fields(b, len, &raw_fields)) return nullptr;
    c_ptr<field_t> fields(raw_fields);
    c_ptr<packet_t> p(new_packet_record());
    c_ptr<char> buf(static_cast<char*>(std::malloc(len)));
    if (!p || !buf) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(buf.get(), b, len);
    str_t* s = p->s;
    s->buf = buf.release();
    s->size = uint32_t(len);
    s->used = uint32_t(len);
    s->pos = uint32_t(len);
    p->size = uint32_t(len);
    p->req = uint32_t(get_be(b + 4, 4));
    p->ack = uint32_t(get_be(b + 8, 4));
    p->op = b[12];
    p->num_fields = b[13];
    p->parsed_fields = b[13];
    p->fields = fields.release();
    return p.release();
}

int packet_reparse(packet_t* p) {
    if (!usable(p)) {
        errno = EINVAL;
        return -1;
    }
    field_t* fields = nullptr;
    if (!build_fields(reinterpret_cast<const uint8_t*>(p->s->buf), p->s->used, &fields)) return -1;
    std::free(p->fields);
    p->fields = fields;
    p->parsed_fields = p->num_fields;
    p->s->pos = p->s->used;
    return 0;
}

int packet_get_uint8(const packet_t* p, unsigned idx, uint8_t* out) {
    const field_t* f = field_at(p, idx, FIELD_U8, out);
    if (!f) return -1;
    *out = f->u8;
    return 0;
}
int packet_get_int8(const packet_t* p, unsigned idx, int8_t* out) {
    const field_t* f = field_at(p, idx, FIELD_I8, out);
    if (!f) return -1;
    *out = f->i8;
    return 0;
}
int packet_get_uint16(const packet_t* p, unsigned idx, uint16_t* out) {
    const field_t* f = field_at(p, idx, FIELD_U16, out);
    if (!f) return -1;
    *out = f->u16;
    return 0;
}
int packet_get_int16(const packet_t* p, unsigned idx, int16_t* out) {
    const field_t* f = field_at(p, idx, FIELD_I16, out);
    if (!f) return -1;
    *out = f->i16;
    return 0;
}
int packet_get_uint32(const packet_t* p, unsigned idx, uint32_t* out) {
    const field_t* f = field_at(p, idx, FIELD_U32, out);
    if (!f) return -1;
    *out = f->u32;
    return 0;
}
int packet_get_int32(const packet_t* p, unsigned idx, int32_t* out) {
    const field_t* f = field_at(p, idx, FIELD_I32, out);
    if (!f) return -1;
    *out = f->i32;
    return 0;
}
int packet_get_uint64(const packet_t* p, unsigned idx, uint64_t* out) {
    const field_t* f = field_at(p, idx, FIELD_U64, out);
    if (!f) return -1;
    *out = f->u64;
    return 0;
}
int packet_get_int64(const packet_t* p, unsigned idx, int64_t* out) {
    const field_t* f = field_at(p, idx, FIELD_I64, out);
    if (!f) return -1;
    *out = f->i64;
    return 0;
}
int packet_get_bool(const packet_t* p, unsigned idx, bool* out) {
    const field_t* f = field_at(p, idx, FIELD_BOOL, out);
    if (!f) return -1;
    *out = f->b;
    return 0;
}
int packet_get_string(const packet_t* p, unsigned idx, const char** out, uint32_t* len) {
    const field_t* f = field_at(p, idx, FIELD_STRING, out);
    if (!f) return -1;
    *out = static_cast<const char*>(f->v);
    if (len) *len = f->size;
    return 0;
}
int packet_get_bytes(const packet_t* p, unsigned idx, const void** out, uint32_t* len) {
    const field_t* f = field_at(p, idx, FIELD_BYTES, out);
    if (!f) return -1;
    *out = f->v;
    if (len) *len = f->size;
    return 0;
}

namespace {

std::string packet_text(const char* tag, const packet_t* p, bool show_bytes) {
    std::string out;
    out.reserve(256);  // most dumps fit: one allocation
    if (tag != nullptr) {
        out += tag;
        out += ": ";
    }
    if (p == nullptr) {
        out += "(no packet)";
        return out;
    }
    out += "op=";
    out += fmt[p->op].name;
    out += '(';
    append_number(out, unsigned(p->op));
    out += ") req=";
    append_number(out, static_cast<unsigned long>(p->req));
    out += " fields=";
    append_number(out, unsigned(p->num_fields));
    // The fields are read from the serialised bytes, which every packet has
    // (built or parsed), so a packet being built prints without a reparse.
    if (!usable(p)) return out;
    const uint8_t* buf = reinterpret_cast<const uint8_t*>(p->s->buf);
    size_t len = p->s->used;
    unsigned nf = buf[13];
    size_t pos = kHeader;
    for (unsigned i = 0; i < nf; ++i) {
        raw_field f;
        if (!read_field(buf, len, &pos, &f)) {
            out += " [malformed]";
            break;
        }
        out += ' ';
        append_field_text(out, f, show_bytes);
    }
    return out;
}

}  // namespace

std::string packet_to_text(const char* tag, const packet_t* p) {
    return packet_text(tag, p, true);
}

std::string packet_to_log_text(const char* tag, const packet_t* p, int level) {
    // Byte blocks carry file contents; only a debugging operator sees any of it.
    return packet_text(tag, p, level >= KLOG_DEBUG);
}

void packet_print(const char* tag, const packet_t* p, int level) {
    if (!zb_log_enabled(g_zc, level)) return;
    try {
        std::string text = packet_to_log_text(tag, p, level);
        ZB_LOG(g_zc, level, "%s", text.c_str());
    } catch (const std::bad_alloc&) {
        ZB_LOG(g_zc, level, "%s: op=%u req=%lu (packet text not available: out of memory)",
               tag ? tag : "", p ? unsigned(p->op) : 0u, p ? (unsigned long)p->req : 0ul);
    }
}
