// Fuzz target: packet_parse on arbitrary bytes. Bytes that are refused must
// be refused with EINVAL; bytes that are accepted must read back field by
// field, rebuild to the same bytes through the builders (builder and parser
// agree), print, and refuse every read of the wrong type or past the end.
#include <cerrno>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "zbpacket/packet.h"

namespace {

// Appends field `i` of `in` to `out` through the builder of its type.
void copy_field(const packet_t* in, unsigned i, packet_t* out) {
    const field_t& f = in->fields[i];
    switch (f.type) {
        case FIELD_U8:
            packet_add_uint8(out, f.u8);
            break;
        case FIELD_I8:
            packet_add_int8(out, f.i8);
            break;
        case FIELD_U16:
            packet_add_uint16(out, f.u16);
            break;
        case FIELD_I16:
            packet_add_int16(out, f.i16);
            break;
        case FIELD_U32:
            packet_add_uint32(out, f.u32);
            break;
        case FIELD_I32:
            packet_add_int32(out, f.i32);
            break;
        case FIELD_U64:
            packet_add_uint64(out, f.u64);
            break;
        case FIELD_I64:
            packet_add_int64(out, f.i64);
            break;
        case FIELD_BOOL:
            packet_add_bool(out, f.b);
            break;
        case FIELD_STRING: {
            const char* s = nullptr;
            uint32_t n = 0;
            FUZZ_CHECK(packet_get_string(in, i, &s, &n) == 0);
            FUZZ_CHECK(s[n] == '\0' && std::strlen(s) == n);
            packet_add_string(out, s);
            break;
        }
        case FIELD_BYTES: {
            const void* b = nullptr;
            uint32_t n = 0;
            FUZZ_CHECK(packet_get_bytes(in, i, &b, &n) == 0 && n == f.size);
            packet_add_void(out, b, n);
            break;
        }
        default:
            FUZZ_CHECK(!"parsed a field of an unknown type");
    }
}

// Every typed read of a field of another type, or past the last field, fails.
void check_mistyped_reads(const packet_t* p) {
    for (unsigned i = 0; i <= p->num_fields; ++i) {
        const uint8_t type = i < p->num_fields ? p->fields[i].type : 0;
        uint8_t u8;
        uint64_t u64;
        int64_t i64;
        uint32_t u32;
        uint16_t u16;
        const char* s;
        const void* b;
        FUZZ_CHECK((packet_get_uint8(p, i, &u8) == 0) == (type == FIELD_U8));
        FUZZ_CHECK((packet_get_uint16(p, i, &u16) == 0) == (type == FIELD_U16));
        FUZZ_CHECK((packet_get_uint32(p, i, &u32) == 0) == (type == FIELD_U32));
        FUZZ_CHECK((packet_get_uint64(p, i, &u64) == 0) == (type == FIELD_U64));
        FUZZ_CHECK((packet_get_int64(p, i, &i64) == 0) == (type == FIELD_I64));
        FUZZ_CHECK((packet_get_string(p, i, &s, nullptr) == 0) == (type == FIELD_STRING));
        FUZZ_CHECK((packet_get_bytes(p, i, &b, nullptr) == 0) == (type == FIELD_BYTES));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    errno = 0;
    packet_ptr p(packet_parse(data, size));
    if (!p) {
        FUZZ_CHECK(errno == EINVAL);
        return 0;
    }
    FUZZ_CHECK(p->size == size && p->s->used == size);
    FUZZ_CHECK(std::memcmp(p->s->buf, data, size) == 0);
    FUZZ_CHECK(p->parsed_fields == p->num_fields);
    check_mistyped_reads(p.get());

    packet_ptr rebuilt(packet_create(p->req, p->op));
    FUZZ_CHECK(rebuilt != nullptr);
    for (unsigned i = 0; i < p->num_fields; ++i) copy_field(p.get(), i, rebuilt.get());
    FUZZ_CHECK(rebuilt->num_fields == p->num_fields && rebuilt->s->used == size);
    // The ack word has no builder; everything else must match byte for byte.
    FUZZ_CHECK(std::memcmp(rebuilt->s->buf, data, 8) == 0);
    FUZZ_CHECK(std::memcmp(rebuilt->s->buf + 12, data + 12, size - 12) == 0);
    FUZZ_CHECK(packet_reparse(rebuilt.get()) == 0);
    FUZZ_CHECK(!packet_to_text("fuzz", p.get()).empty());
    return 0;
}
