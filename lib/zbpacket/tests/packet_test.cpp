// Tests of the packet library: wire format (documented in packet.h), strict
// parsing, typed reads, text dumps and the operation-name table.
#include "zbpacket/packet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zbcommon/log.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Copies only the s->used bytes, since s->size is the buffer's capacity and may be larger. The
// result is an independent snapshot, so it stays valid when a later append moves p->s->buf. The
// pointer p must not be null.
bytes_t wire(const packet_t* p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p->s->buf);
    return bytes_t(b, b + p->s->used);
}

// Hands the parsed packet straight to an owning pointer, so a refused frame shows up as an empty
// packet_ptr and an accepted one is released at the end of the test. Tests that must pass an exact
// heap allocation or a null pointer call packet_parse directly instead.
packet_ptr parse(const bytes_t& b) {
    return packet_ptr(packet_parse(b.data(), b.size()));
}

// Overwrites four existing bytes in big-endian order and never grows the buffer, so at + 3 must
// already be a valid index. For example 0x01020304 is stored as 01 02 03 04.
void put_u32(bytes_t& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// Fixes the header's size to the buffer length.
void fix_size(bytes_t& b) {
    // The size field counts the whole frame, its own four bytes included, so a 45-byte buffer gets
    // 00 00 00 2d. This has to run after the last change of length, and the buffer must hold at
    // least four bytes.
    put_u32(b, 0, uint32_t(b.size()));
}

// Gives two lowercase digits per byte with single spaces between them, so {0, 14} becomes "00 0e".
// An empty buffer gives an empty string.
std::string hex(const bytes_t& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// A valid frame with one field of every kind, built by hand (not through the
// library) so that the parser is checked against the documented format itself.
// Offsets of interest are returned through the out-parameters.
struct sample_frame {
    // The complete frame, 45 bytes long as make_sample builds it. The offsets below index into it
    // and stay correct in a copy only while nothing is inserted or removed before them.
    bytes_t b;
    size_t first_code = 0;    // type code of field 0
    size_t bool_payload = 0;  // the bool's payload byte
    size_t str_count = 0;     // the string's u32 count
    size_t str_data = 0;      // the string's first byte
    size_t bytes_count = 0;   // the byte block's u32 count
};

// Each offset is taken from b.size() just before the bytes it names are appended, so the order of
// the statements matters. The results are first_code 14, bool_payload 26, str_count 28, str_data
// 32 and bytes_count 36. The tests rely on the field order u8, u64, bool, string, bytes, i16 at
// positions 0 to 5.
sample_frame make_sample() {
    sample_frame f;
    bytes_t& b = f.b;
    // The 14-byte header: four size bytes left at zero for now, request 42, four zero bytes,
    // operation 203 and the field count 6. The count is written by hand, so adding a field below
    // means changing it too.
    b = {0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0, 0, 203, 6};
    f.first_code = b.size();
    b.insert(b.end(), {FIELD_U8, 5});
    b.insert(b.end(), {FIELD_U64, 1, 2, 3, 4, 5, 6, 7, 8});
    b.push_back(FIELD_BOOL);
    f.bool_payload = b.size();
    b.push_back(1);
    b.push_back(FIELD_STRING);
    f.str_count = b.size();
    b.insert(b.end(), {0, 0, 0, 3});
    f.str_data = b.size();
    b.insert(b.end(), {'a', 'b', 'c'});
    b.push_back(FIELD_BYTES);
    f.bytes_count = b.size();
    b.insert(b.end(), {0, 0, 0, 2, 0xde, 0xad});
    // The bytes ff fe are -2 as a big-endian signed 16-bit value, which PacketAccess checks. Being
    // last, this is the field that loses its payload when a mutation drops the final byte.
    b.insert(b.end(), {FIELD_I16, 0xff, 0xfe});
    // Only now is the length final, so the placeholder size becomes 45.
    fix_size(b);
    return f;
}

// ---- building and the documented example -----------------------------------------------------

TEST(PacketBuild, CreateGivesAValidEmptyPacket) {
    packet_ptr p(packet_create(7, 201));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size, 14u);
    EXPECT_EQ(p->req, 7u);
    EXPECT_EQ(p->op, 201);
    EXPECT_EQ(p->num_fields, 0);
    EXPECT_EQ(p->parsed_fields, 0);
    ASSERT_NE(p->s, nullptr);
    EXPECT_EQ(p->s->used, 14u);
    // Capacity may exceed the bytes in use, so only a lower bound is checked.
    EXPECT_GE(p->s->size, p->s->used);
    // The size 0e is 14, the header alone. Then come request 7, four zero bytes, operation c9
    // (201) and a field count of 0.
    EXPECT_EQ(hex(wire(p.get())), "00 00 00 0e 00 00 00 07 00 00 00 00 c9 00");
    packet_ptr q = parse(wire(p.get()));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->num_fields, 0);
    EXPECT_EQ(q->req, 7u);
    EXPECT_EQ(q->op, 201);
}

TEST(PacketBuild, ContractExampleBytes) {
    packet_ptr p(packet_create(7, 201));
    ASSERT_TRUE(p);
    ASSERT_EQ(packet_add_uint8(p.get(), 0), 0);
    ASSERT_EQ(packet_add_string(p.get(), ""), 0);
    // The u8 takes two bytes, code and value. The empty string takes five, code and a zero count
    // with no terminator on the wire. With the header that is 14 + 2 + 5 = 21, or 0x15.
    EXPECT_EQ(hex(wire(p.get())), "00 00 00 15 00 00 00 07 00 00 00 00 c9 02 01 00 0a 00 00 00 00");
    EXPECT_EQ(p->size, 21u);
    EXPECT_EQ(p->num_fields, 2);
}

// A sized packet is the same packet: too little room still grows, exact room
// never reallocates, and a size past the wire's limit is refused.
TEST(PacketBuild, SizedCreateBuildsTheSameBytes) {
    // The room covers field bytes beyond the header: the two fields below need 2 + 5 = 7. So 0 is
    // too little, 7 is exact and 64 leaves spare space.
    for (size_t room : {size_t(0), size_t(7), size_t(64)}) {
        packet_ptr p(packet_create_sized(7, 201, room));
        ASSERT_TRUE(p);
        // Remembered before the first append, because an unchanged address afterwards shows that
        // the buffer did not move.
        const char* before = p->s->buf;
        ASSERT_EQ(packet_add_uint8(p.get(), 0), 0);
        ASSERT_EQ(packet_add_string(p.get(), ""), 0);
        EXPECT_EQ(hex(wire(p.get())),
                  "00 00 00 15 00 00 00 07 00 00 00 00 c9 02 01 00 0a 00 00 00 00");
        if (room >= 7) {
            // Checked only for 7 and 64. With room 0 the buffer may or may not move, so nothing is
            // claimed there.
            EXPECT_EQ(p->s->buf, before) << "room " << room;
        }
    }
    errno = 0;
    // The header's 14 bytes on top of the largest 32-bit value cannot be expressed in the u32 size
    // field. This is reported as EOVERFLOW, unlike the EINVAL that bad arguments get.
    EXPECT_EQ(packet_create_sized(1, 201, std::numeric_limits<uint32_t>::max()), nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
}

TEST(PacketBuild, HeaderStaysSendableAfterEveryAppend) {
    packet_ptr p(packet_create(0xa1b2c3d4u, 55));
    ASSERT_TRUE(p);
    // Forty mixed appends make the buffer grow while the header is checked after each one. There
    // is no finishing call: size and field count must be right in the bytes as soon as an append
    // returns.
    for (int i = 0; i < 40; ++i) {
        switch (i % 4) {
            case 0:
                ASSERT_EQ(packet_add_uint32(p.get(), uint32_t(i)), 0);
                break;
            case 1:
                // The string length rises with i, from 7 characters at i = 1 to 259 at i = 37, so
                // the count needs more than one byte by the end.
                ASSERT_EQ(packet_add_string(p.get(), std::string(size_t(i) * 7, 'x').c_str()), 0);
                break;
            case 2:
                // The explicit length of 3 is what counts here, since the block starts with a NUL
                // byte and no string function could measure it.
                ASSERT_EQ(packet_add_void(p.get(), "\0\1\2", 3), 0);
                break;
            default:
                ASSERT_EQ(packet_add_bool(p.get(), true), 0);
                break;
        }
        bytes_t b = wire(p.get());
        EXPECT_EQ(p->size, p->s->used);
        EXPECT_EQ(p->num_fields, i + 1);
        EXPECT_EQ(b[13], i + 1);
        // Rebuilds the size from the raw bytes rather than trusting p->size, so the wire header
        // and the in-memory member are checked separately.
        EXPECT_EQ((uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]),
                  p->s->used);
        packet_ptr q = parse(b);
        ASSERT_TRUE(q) << "after field " << i;
        EXPECT_EQ(q->req, 0xa1b2c3d4u);
        EXPECT_EQ(q->op, 55);
        EXPECT_EQ(q->num_fields, i + 1);
    }
}

TEST(PacketBuild, RefusesNullStringAndNullPacket) {
    packet_ptr p(packet_create(1, 1));
    ASSERT_TRUE(p);
    errno = 0;
    // A null string is refused rather than treated as empty. The empty string is a valid field of
    // its own, as the contract example shows.
    EXPECT_EQ(packet_add_string(p.get(), nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(packet_add_void(p.get(), nullptr, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    // A failed append must leave no trace: the count is still 0 and the buffer still holds just
    // the 14-byte header, so the packet remains usable.
    EXPECT_EQ(p->num_fields, 0);
    EXPECT_EQ(p->s->used, 14u);
    errno = 0;
    EXPECT_EQ(packet_add_uint8(nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(packet_add_string(nullptr, "x"), -1);
    EXPECT_EQ(errno, EINVAL);
    // An empty byte block may come without a pointer.
    EXPECT_EQ(packet_add_void(p.get(), nullptr, 0), 0);
    // Destroying a null packet is allowed, which lets the parser tests below call packet_destroy
    // on the result without checking it first.
    packet_destroy(nullptr);
}

TEST(PacketBuild, TwoHundredFiftyFiveFieldsAndNoMore) {
    packet_ptr p(packet_create(3, 9));
    ASSERT_TRUE(p);
    // The field count is a single byte on the wire, so 255 is the largest count it can hold.
    for (unsigned i = 0; i < 255; ++i) ASSERT_EQ(packet_add_uint8(p.get(), uint8_t(i)), 0) << i;
    errno = 0;
    // A 256th field would wrap the count to 0. The append has to be refused before any byte is
    // written, which the checks of num_fields and used confirm.
    EXPECT_EQ(packet_add_uint8(p.get(), 0), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    errno = 0;
    EXPECT_EQ(packet_add_string(p.get(), "x"), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(p->num_fields, 255);
    EXPECT_EQ(p->s->used, 14u + 255u * 2u);
    packet_ptr q = parse(wire(p.get()));
    ASSERT_TRUE(q);
    ASSERT_EQ(q->num_fields, 255);
    ASSERT_EQ(q->parsed_fields, 255);
    for (unsigned i = 0; i < 255; ++i) {
        uint8_t v = 0;
        // Each field holds its own position as its value, so a field lost, repeated or swapped
        // during parsing would show up here.
        ASSERT_EQ(packet_get_uint8(q.get(), i, &v), 0);
        EXPECT_EQ(v, uint8_t(i));
    }
}

// ---- round trips -----------------------------------------------------------------------------

TEST(PacketRoundTrip, EveryTypeWithExtremes) {
    // The largest values that the header's request and operation fields can hold, so that a
    // narrower or signed conversion on the way would be noticed.
    packet_ptr p(packet_create(0xffffffffu, 255));
    ASSERT_TRUE(p);
    // Long enough that the count takes three bytes and the buffer has to hold far more than the
    // other fields need.
    const std::string long_text(100000, 'q');
    // Zeros at the start and in the middle show that blocks are handled by length and not cut at a
    // NUL.
    const bytes_t blob = {0, 1, 2, 0, 255};
    ASSERT_EQ(packet_add_uint8(p.get(), 0), 0);
    ASSERT_EQ(packet_add_uint8(p.get(), 255), 0);
    ASSERT_EQ(packet_add_int8(p.get(), INT8_MIN), 0);
    ASSERT_EQ(packet_add_int8(p.get(), INT8_MAX), 0);
    ASSERT_EQ(packet_add_uint16(p.get(), UINT16_MAX), 0);
    ASSERT_EQ(packet_add_int16(p.get(), INT16_MIN), 0);
    ASSERT_EQ(packet_add_uint32(p.get(), UINT32_MAX), 0);
    ASSERT_EQ(packet_add_int32(p.get(), INT32_MIN), 0);
    ASSERT_EQ(packet_add_uint64(p.get(), UINT64_MAX), 0);
    ASSERT_EQ(packet_add_int64(p.get(), INT64_MIN), 0);
    ASSERT_EQ(packet_add_int64(p.get(), INT64_MAX), 0);
    ASSERT_EQ(packet_add_int64(p.get(), -1), 0);
    ASSERT_EQ(packet_add_bool(p.get(), false), 0);
    ASSERT_EQ(packet_add_bool(p.get(), true), 0);
    ASSERT_EQ(packet_add_string(p.get(), ""), 0);
    ASSERT_EQ(packet_add_string(p.get(), "h\xc3\xa9llo\n"), 0);
    ASSERT_EQ(packet_add_string(p.get(), long_text.c_str()), 0);
    ASSERT_EQ(packet_add_void(p.get(), "", 0), 0);
    ASSERT_EQ(packet_add_void(p.get(), blob.data(), uint32_t(blob.size())), 0);
    ASSERT_EQ(packet_add_uint64(p.get(), 0), 0);
    ASSERT_EQ(p->num_fields, 20);

    // Both representations must read the same: parsed copy and reparsed original.
    packet_ptr q = parse(wire(p.get()));
    ASSERT_TRUE(q);
    // p was built with appends, so its fields cannot be read by position until packet_reparse has
    // indexed its own buffer. q went through packet_parse and is indexed already.
    ASSERT_EQ(packet_reparse(p.get()), 0);
    for (const packet_t* r :
         {static_cast<const packet_t*>(q.get()), static_cast<const packet_t*>(p.get())}) {
        // The same checks run for both packets, so a failure needs this label to say which one it
        // came from.
        SCOPED_TRACE(r == q.get() ? "parsed" : "reparsed");
        EXPECT_EQ(r->req, 0xffffffffu);
        EXPECT_EQ(r->op, 255);
        EXPECT_EQ(r->num_fields, 20);
        EXPECT_EQ(r->parsed_fields, 20);
        EXPECT_EQ(r->size, p->s->used);
        uint8_t u8;
        int8_t i8;
        uint16_t u16;
        int16_t i16;
        uint32_t u32;
        int32_t i32;
        uint64_t u64;
        int64_t i64;
        bool b;
        const char* s;
        const void* v;
        uint32_t n;
        ASSERT_EQ(packet_get_uint8(r, 0, &u8), 0);
        EXPECT_EQ(u8, 0);
        ASSERT_EQ(packet_get_uint8(r, 1, &u8), 0);
        EXPECT_EQ(u8, 255);
        ASSERT_EQ(packet_get_int8(r, 2, &i8), 0);
        EXPECT_EQ(i8, INT8_MIN);
        ASSERT_EQ(packet_get_int8(r, 3, &i8), 0);
        EXPECT_EQ(i8, INT8_MAX);
        ASSERT_EQ(packet_get_uint16(r, 4, &u16), 0);
        EXPECT_EQ(u16, UINT16_MAX);
        ASSERT_EQ(packet_get_int16(r, 5, &i16), 0);
        EXPECT_EQ(i16, INT16_MIN);
        ASSERT_EQ(packet_get_uint32(r, 6, &u32), 0);
        EXPECT_EQ(u32, UINT32_MAX);
        ASSERT_EQ(packet_get_int32(r, 7, &i32), 0);
        EXPECT_EQ(i32, INT32_MIN);
        ASSERT_EQ(packet_get_uint64(r, 8, &u64), 0);
        EXPECT_EQ(u64, UINT64_MAX);
        ASSERT_EQ(packet_get_int64(r, 9, &i64), 0);
        EXPECT_EQ(i64, INT64_MIN);
        ASSERT_EQ(packet_get_int64(r, 10, &i64), 0);
        EXPECT_EQ(i64, INT64_MAX);
        ASSERT_EQ(packet_get_int64(r, 11, &i64), 0);
        EXPECT_EQ(i64, -1);
        ASSERT_EQ(packet_get_bool(r, 12, &b), 0);
        EXPECT_FALSE(b);
        ASSERT_EQ(packet_get_bool(r, 13, &b), 0);
        EXPECT_TRUE(b);
        ASSERT_EQ(packet_get_string(r, 14, &s, &n), 0);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "");
        // An empty string gives a non-null pointer to an empty C string together with a length of
        // 0. Callers can therefore use the pointer without a special case.
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(r->fields[14].size, 0u);
        // The length output is optional: null may be passed when the caller relies on the
        // terminator.
        ASSERT_EQ(packet_get_string(r, 15, &s, nullptr), 0);
        EXPECT_STREQ(s, "h\xc3\xa9llo\n");
        // The size counts bytes, not characters: h, the two bytes c3 a9, l, l, o and the newline
        // make 7.
        EXPECT_EQ(r->fields[15].size, 7u);
        ASSERT_EQ(packet_get_string(r, 16, &s, &n), 0);
        EXPECT_EQ(n, long_text.size());
        EXPECT_EQ(std::strlen(s), long_text.size());  // NUL-terminated in memory
        EXPECT_EQ(std::string(s), long_text);
        ASSERT_EQ(packet_get_bytes(r, 17, &v, &n), 0);
        // For an empty block only the length is checked. Nothing is said about the pointer, so
        // callers should not depend on it.
        EXPECT_EQ(n, 0u);
        ASSERT_EQ(packet_get_bytes(r, 18, &v, &n), 0);
        ASSERT_EQ(n, blob.size());
        EXPECT_EQ(std::memcmp(v, blob.data(), n), 0);
        EXPECT_EQ(r->fields[18].type, FIELD_BYTES);
        EXPECT_EQ(r->fields[18].size, 5u);
        ASSERT_EQ(packet_get_uint64(r, 19, &u64), 0);
        EXPECT_EQ(u64, 0u);
        // Direct member access as the agent does it.
        EXPECT_EQ(r->fields[9].type, FIELD_I64);
        EXPECT_EQ(r->fields[9].i64, INT64_MIN);
        EXPECT_STREQ(static_cast<const char*>(r->fields[15].v), "h\xc3\xa9llo\n");
    }
    // The parsed packet owns a copy of the bytes: serialising it again gives the same bytes.
    EXPECT_EQ(wire(q.get()), wire(p.get()));
}

TEST(PacketRoundTrip, FixedWidthIntegersAreBigEndian) {
    packet_ptr p(packet_create(0x01020304u, 1));
    ASSERT_TRUE(p);
    ASSERT_EQ(packet_add_uint16(p.get(), 0x0102), 0);
    ASSERT_EQ(packet_add_uint32(p.get(), 0x01020304u), 0);
    ASSERT_EQ(packet_add_uint64(p.get(), 0x0102030405060708ull), 0);
    // Negative numbers travel in two's complement, so -2 becomes seven ff bytes followed by fe,
    // and the int8 -1 below becomes a single ff.
    ASSERT_EQ(packet_add_int64(p.get(), -2), 0);
    ASSERT_EQ(packet_add_int8(p.get(), -1), 0);
    ASSERT_EQ(packet_add_bool(p.get(), true), 0);
    ASSERT_EQ(packet_add_void(p.get(), "\x01\x02", 2), 0);
    // The lengths add up to the size in the header: 14 for the header, then 3 + 5 + 9 + 9 + 2 + 2
    // + 7 for the fields, which is 51 or 0x33. Each wire line starts with a type code. Only the
    // byte block has a count after it.
    EXPECT_EQ(hex(wire(p.get())),
              "00 00 00 33 01 02 03 04 00 00 00 00 01 07 "
              "03 01 02 "
              "05 01 02 03 04 "
              "07 01 02 03 04 05 06 07 08 "
              "08 ff ff ff ff ff ff ff fe "
              "02 ff "
              "09 01 "
              "0b 00 00 00 02 01 02");
}

TEST(PacketRoundTrip, ReparseAfterMoreFields) {
    packet_ptr p(packet_create(5, 2));
    ASSERT_TRUE(p);
    ASSERT_EQ(packet_add_uint8(p.get(), 3), 0);
    uint8_t u8 = 0;
    // Not yet readable by position.
    errno = 0;
    // Appending raises num_fields but not parsed_fields, and the getters answer only for parsed
    // positions.
    EXPECT_EQ(packet_get_uint8(p.get(), 0, &u8), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(packet_reparse(p.get()), 0);
    ASSERT_EQ(packet_get_uint8(p.get(), 0, &u8), 0);
    EXPECT_EQ(u8, 3);
    ASSERT_EQ(packet_add_string(p.get(), "/a/b"), 0);
    const char* s = nullptr;
    // The old fields stay readable, the new one only after the next reparse.
    EXPECT_EQ(packet_get_uint8(p.get(), 0, &u8), 0);
    EXPECT_EQ(packet_get_string(p.get(), 1, &s, nullptr), -1);
    ASSERT_EQ(packet_reparse(p.get()), 0);
    ASSERT_EQ(packet_get_string(p.get(), 1, &s, nullptr), 0);
    EXPECT_STREQ(s, "/a/b");
    ASSERT_EQ(packet_reparse(p.get()), 0);  // idempotent, no leak
    EXPECT_EQ(p->parsed_fields, 2);

    // A parsed packet can be extended and reparsed as well.
    packet_ptr q = parse(wire(p.get()));
    // The new int64 lands at position 2, behind the two fields taken over from p, and needs its
    // own reparse before it can be read.
    ASSERT_TRUE(q);
    ASSERT_EQ(packet_add_int64(q.get(), -5), 0);
    ASSERT_EQ(packet_reparse(q.get()), 0);
    int64_t i64 = 0;
    ASSERT_EQ(packet_get_int64(q.get(), 2, &i64), 0);
    EXPECT_EQ(i64, -5);
    EXPECT_EQ(packet_reparse(nullptr), -1);
}

// ---- accessors -------------------------------------------------------------------------------

TEST(PacketAccess, RefusesAbsentOrMistypedFields) {
    sample_frame f = make_sample();
    packet_ptr p = parse(f.b);
    ASSERT_TRUE(p);
    uint8_t u8;
    int8_t i8;
    uint16_t u16;
    int16_t i16;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    bool b;
    const char* s;
    const void* v;
    // Correct reads.
    ASSERT_EQ(packet_get_uint8(p.get(), 0, &u8), 0);
    // The reads up to here establish that each position has the expected type and value. Without
    // them the refusals below could be caused by a broken frame.
    EXPECT_EQ(u8, 5);
    ASSERT_EQ(packet_get_uint64(p.get(), 1, &u64), 0);
    EXPECT_EQ(u64, 0x0102030405060708ull);
    ASSERT_EQ(packet_get_bool(p.get(), 2, &b), 0);
    EXPECT_TRUE(b);
    ASSERT_EQ(packet_get_string(p.get(), 3, &s, nullptr), 0);
    EXPECT_STREQ(s, "abc");
    ASSERT_EQ(packet_get_bytes(p.get(), 4, &v, nullptr), 0);
    ASSERT_EQ(packet_get_int16(p.get(), 5, &i16), 0);
    EXPECT_EQ(i16, -2);

    // Looks at errno after the getter has run, since the argument is evaluated before the lambda's
    // body. Each call must set errno to 0 first, or an EINVAL left by the previous refusal would
    // make the check pass.
    auto refused = [](int rc) { return rc == -1 && errno == EINVAL; };
    // Wrong type at an existing position.
    errno = 0;
    // Types must match exactly and are never widened: a u8 holding 5 is not readable as u32,
    // although the value would fit.
    EXPECT_TRUE(refused(packet_get_uint32(p.get(), 0, &u32)));
    errno = 0;
    EXPECT_TRUE(refused(packet_get_int8(p.get(), 0, &i8)));
    errno = 0;
    EXPECT_TRUE(refused(packet_get_int64(p.get(), 1, &i64)));
    errno = 0;
    // A bool and a u8 both have a one-byte payload, so only the type code can tell them apart. The
    // same holds for strings against byte blocks, and for i16 against u16.
    EXPECT_TRUE(refused(packet_get_uint8(p.get(), 2, &u8)));
    errno = 0;
    EXPECT_TRUE(refused(packet_get_bytes(p.get(), 3, &v, nullptr)));
    errno = 0;
    EXPECT_TRUE(refused(packet_get_string(p.get(), 4, &s, nullptr)));
    errno = 0;
    EXPECT_TRUE(refused(packet_get_uint16(p.get(), 5, &u16)));
    errno = 0;
    EXPECT_TRUE(refused(packet_get_int32(p.get(), 5, &i32)));
    // Absent positions.
    for (unsigned idx : {6u, 7u, 255u, 256u, 100000u}) {
        errno = 0;
        EXPECT_TRUE(refused(packet_get_uint8(p.get(), idx, &u8))) << idx;
        errno = 0;
        EXPECT_TRUE(refused(packet_get_string(p.get(), idx, &s, nullptr))) << idx;
    }
    // Null packet or output.
    errno = 0;
    EXPECT_TRUE(refused(packet_get_uint8(nullptr, 0, &u8)));
    errno = 0;
    EXPECT_TRUE(refused(packet_get_uint8(p.get(), 0, nullptr)));
    // A packet without fields.
    packet_ptr empty(packet_create(1, 12));
    // Reparsing a packet with no fields succeeds. The read that follows fails because position 0
    // is absent, not because the index is missing.
    ASSERT_EQ(packet_reparse(empty.get()), 0);
    errno = 0;
    EXPECT_TRUE(refused(packet_get_uint8(empty.get(), 0, &u8)));
}

// ---- refusals --------------------------------------------------------------------------------

TEST(PacketParse, SampleFrameIsValid) {
    sample_frame f = make_sample();
    packet_ptr p = parse(f.b);
    // Gives the refusal tests their meaning: as the untouched frame is accepted, a mutated one is
    // refused because of its mutation.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->req, 42u);
    EXPECT_EQ(p->op, 203);
    EXPECT_EQ(p->num_fields, 6);
    EXPECT_EQ(p->size, f.b.size());
    EXPECT_EQ(wire(p.get()), f.b);
}

// One way of damaging the sample. The function gets the intact frame by const reference and
// returns its own buffer, so entries do not affect one another. A plain function pointer is enough
// because the lambdas in the table capture nothing.
struct mutation {
    const char* name;
    bytes_t (*make)(const sample_frame&);
};

const mutation kMutations[] = {
    {"truncated by one byte",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // Leaves 44 bytes while the header still says 45.
         b.pop_back();
         return b;  // size still names the old length
     }},
    {"truncated, size fixed",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // Size and buffer now agree on 44, so the length check cannot catch this one. The i16 at
         // the end has just one of its two payload bytes left.
         b.pop_back();
         fix_size(b);  // last field's payload is then missing
         return b;
     }},
    {"size larger than buffer",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // The header claims 46 bytes and the buffer has 45.
         put_u32(b, 0, uint32_t(b.size() + 1));
         return b;
     }},
    {"size smaller than buffer",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // The header claims 44 bytes. Size and buffer must be equal, so surplus bytes are refused
         // as well as missing ones.
         put_u32(b, 0, uint32_t(b.size() - 1));
         return b;
     }},
    {"size zero",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         put_u32(b, 0, 0);
         return b;
     }},
    {"size huge",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         put_u32(b, 0, 0xffffffffu);
         return b;
     }},
    {"unknown type code 0",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // Codes 0 and 12 lie just outside the range in use, which runs from 1 (FIELD_U8) to 11
         // (FIELD_BYTES). An unknown code has no known payload length, so the parser could not
         // find the next field.
         b[f.first_code] = 0;
         return b;
     }},
    {"unknown type code 12",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         b[f.first_code] = 12;
         return b;
     }},
    {"unknown type code 255",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         b[f.first_code] = 255;
         return b;
     }},
    {"string payload past end",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // The count becomes 45, but only 13 bytes follow the count field, which ends at offset
         // 32.
         put_u32(b, f.str_count, uint32_t(b.size()));
         return b;
     }},
    {"string count 0xffffffff",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // Adding this count to the payload offset in 32 bits would wrap: 32 + 0xffffffff gives
         // 31, which looks like a position inside the buffer. A check must therefore compare the
         // count with the bytes remaining.
         put_u32(b, f.str_count, 0xffffffffu);
         return b;
     }},
    {"bytes count one past end",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // remaining after the count: 2 payload bytes + the i16 field (3 bytes)
         put_u32(b, f.bytes_count, 2 + 3 + 1);
         return b;
     }},
    {"bytes count 0x80000000",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // This value is negative when held in a signed 32-bit integer, where a check of the form
         // count > remaining would let it through.
         put_u32(b, f.bytes_count, 0x80000000u);
         return b;
     }},
    {"count cut off at the end",
     [](const sample_frame&) {
         // The header announces one field. After the string code only two of the four count bytes
         // are there, so even reading the count would run past the end.
         bytes_t b = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, FIELD_STRING, 0, 0};
         fix_size(b);
         return b;
     }},
    {"fixed payload cut off at the end",
     [](const sample_frame&) {
         // A u64 needs eight payload bytes and just three are present.
         bytes_t b = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, FIELD_U64, 1, 2, 3};
         fix_size(b);
         return b;
     }},
    {"type code without payload",
     [](const sample_frame&) {
         // The frame ends right after the type code, at 15 bytes.
         bytes_t b = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, FIELD_U8};
         fix_size(b);
         return b;
     }},
    {"trailing byte",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // All six fields parse, but one byte is left over. Fields must fill the frame exactly.
         b.push_back(0);
         fix_size(b);
         return b;
     }},
    {"trailing whole field",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // The extra field is well formed, yet the header still counts six. The field count
         // decides where parsing stops, and what remains is an error.
         b.insert(b.end(), {FIELD_U8, 1});
         fix_size(b);
         return b;
     }},
    {"fewer fields than num_fields",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // Claims seven fields, so the parser reaches the end of the buffer while looking for
         // another type code.
         b[13] = uint8_t(b[13] + 1);
         return b;
     }},
    {"num_fields 255 with 6 fields",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         b[13] = 255;
         return b;
     }},
    {"more fields than num_fields",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // Claims five fields, which leaves the three bytes of the i16 unread.
         b[13] = uint8_t(b[13] - 1);
         return b;
     }},
    {"num_fields 0 with fields",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         b[13] = 0;
         return b;
     }},
    {"bool 2",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // Only 0 and 1 are accepted for a bool. Treating 2 as true would lose the original byte,
         // and the packet would no longer map back to one set of bytes.
         b[f.bool_payload] = 2;
         return b;
     }},
    {"bool 255",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         b[f.bool_payload] = 255;
         return b;
     }},
    {"string with NUL inside",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // Turns "abc" into 'a', NUL, 'c' with a count of 3. Readers of the C string would see a
         // length of 1, in conflict with the count.
         b[f.str_data + 1] = 0;
         return b;
     }},
    {"string with NUL at the end",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // The count is still 3 but strlen would give 2. A sender that includes its terminator in
         // the count is refused too.
         b[f.str_data + 2] = 0;
         return b;
     }},
    {"header only, size 13",
     [](const sample_frame&) {
         // Size and length agree on 13, so this tests the minimum itself: the header lacks its
         // last byte, the field count.
         bytes_t b = {0, 0, 0, 13, 0, 0, 0, 1, 0, 0, 0, 0, 1};
         return b;
     }},
    {"length prefix below 14 in a longer buffer",
     [](const sample_frame& f) {
         bytes_t b = f.b;
         // The buffer is long enough for a header, so the claimed size of 10 has to be checked on
         // its own account.
         put_u32(b, 0, 10);
         return b;
     }},
};

TEST(PacketParse, RefusesEveryMutation) {
    sample_frame f = make_sample();
    for (const mutation& m : kMutations) {
        bytes_t b = m.make(f);
        errno = 0;
        packet_t* p = packet_parse(b.data(), b.size());
        EXPECT_EQ(p, nullptr) << m.name << ": " << hex(b);
        EXPECT_EQ(errno, EINVAL) << m.name;
        // Frees the packet if a mutation was wrongly accepted. EXPECT_EQ lets the loop go on after
        // a failure, so p may be non-null here.
        packet_destroy(p);
    }
}

TEST(PacketParse, RefusesEveryLengthBelowFourteen) {
    for (size_t n = 0; n < 14; ++n) {
        // The buffer claims exactly its own length where there is room to say so.
        bytes_t b(n, 0);
        // Below four bytes there is no room for the size field, and put_u32 would write past the
        // vector.
        if (n >= 4) put_u32(b, 0, uint32_t(n));
        errno = 0;
        // An empty vector may return a null data pointer. The literal stands in for it, so that
        // length 0 is tested apart from the null pointer below.
        packet_t* p = packet_parse(n ? b.data() : reinterpret_cast<const uint8_t*>("x"), n);
        EXPECT_EQ(p, nullptr) << n;
        EXPECT_EQ(errno, EINVAL) << n;
        packet_destroy(p);
    }
    errno = 0;
    // The length is plausible, so the null pointer must be noticed before anything is read.
    EXPECT_EQ(packet_parse(nullptr, 21), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PacketParse, RefusesEveryTruncation) {
    sample_frame f = make_sample();
    for (size_t n = 0; n < f.b.size(); ++n) {
        // Exactly n bytes on the heap so that ASan would see a read past them.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
        std::memcpy(buf.get(), f.b.data(), n);
        errno = 0;
        EXPECT_EQ(packet_parse(buf.get(), n), nullptr) << n;
        EXPECT_EQ(errno, EINVAL) << n;
        // And with the size fixed to the shorter length.
        if (n >= 4) {
            bytes_t b(f.b.begin(), f.b.begin() + long(n));
            // From 14 bytes on, the header is complete and its size is right, but it still
            // promises six fields. Every cut therefore leaves the last one incomplete or absent.
            fix_size(b);
            std::memcpy(buf.get(), b.data(), n);
            EXPECT_EQ(packet_parse(buf.get(), n), nullptr) << "fixed " << n;
        }
    }
}

// Every byte of a valid frame through all 256 values: no crash, and whatever
// is accepted serialises back to exactly the bytes it came from.
TEST(PacketParse, SingleByteMutationsNeverCrash) {
    sample_frame f = make_sample();
    size_t accepted = 0;
    for (size_t i = 0; i < f.b.size(); ++i) {
        // With 45 positions this makes 11520 frames. One value per position equals the byte
        // already there, so the valid frame itself comes round once for each position.
        for (unsigned v = 0; v < 256; ++v) {
            bytes_t b = f.b;
            b[i] = uint8_t(v);
            std::unique_ptr<uint8_t[]> buf(new uint8_t[b.size()]);
            std::memcpy(buf.get(), b.data(), b.size());
            packet_ptr p(packet_parse(buf.get(), b.size()));
            if (!p) continue;
            ++accepted;
            ASSERT_EQ(wire(p.get()), b);
            ASSERT_EQ(p->parsed_fields, p->num_fields);
            // The text dump also has to cope with whatever the parser lets through, including odd
            // characters in strings.
            std::string text = packet_to_text("fuzz", p.get());
            ASSERT_FALSE(text.empty());
        }
    }
    // The unmutated frame and the harmless mutations (req, ack, op, values).
    EXPECT_GT(accepted, 0u);
}

TEST(PacketParse, OwnsACopyOfTheBytes) {
    sample_frame f = make_sample();
    bytes_t b = f.b;
    packet_ptr p = parse(b);
    ASSERT_TRUE(p);
    // Overwrites the caller's buffer after parsing. If the packet still pointed into it, the
    // string below would read as ee bytes.
    std::fill(b.begin(), b.end(), 0xee);
    const char* s = nullptr;
    ASSERT_EQ(packet_get_string(p.get(), 3, &s, nullptr), 0);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(wire(p.get()), f.b);
}

// ---- text ------------------------------------------------------------------------------------

TEST(PacketText, OneLineWithNamesAndFields) {
    packet_ptr p(packet_create(7, 203));
    ASSERT_TRUE(p);
    ASSERT_EQ(packet_add_uint8(p.get(), 0), 0);
    ASSERT_EQ(packet_add_string(p.get(), ""), 0);
    // A string always appears in quotes, so an empty one stays visible.
    EXPECT_EQ(packet_to_text("tag", p.get()),
              "tag: op=KRPC_FS_API_RESPOND(203) req=7 fields=2 [u8 0] [string \"\"]");

    packet_ptr q(packet_create(1, 160));
    ASSERT_TRUE(q);
    ASSERT_EQ(packet_add_int64(q.get(), -3), 0);
    ASSERT_EQ(packet_add_bool(q.get(), true), 0);
    ASSERT_EQ(packet_add_uint16(q.get(), 65535), 0);
    // Holds one character for each escaping rule: quote and backslash get a backslash in front,
    // while the newline and the byte 01 become \x0a and \x01. That keeps a dump on one line
    // whatever a string contains.
    ASSERT_EQ(packet_add_string(q.get(), "a\"b\\c\n\x01"), 0);
    std::string t = packet_to_text("x", q.get());
    EXPECT_EQ(t,
              "x: op=UNKNOWN(160) req=1 fields=4 [i64 -3] [bool true] [u16 65535] "
              "[string \"a\\\"b\\\\c\\x0a\\x01\"]");
    EXPECT_EQ(t.find('\n'), std::string::npos);
    // Comparing rfind(text, 0) with 0 tests whether the dump starts with that text. A null tag
    // therefore drops the "tag: " part altogether.
    EXPECT_EQ(packet_to_text(nullptr, q.get()).rfind("op=UNKNOWN(160)", 0), 0u);
    // A null packet still gives a text with its tag, so logging one is possible.
    EXPECT_NE(packet_to_text("n", nullptr).find("n: "), std::string::npos);

    // Every number type at its extremes, and a string that is all escapes.
    packet_ptr r(packet_create(4294967295u, 8));
    ASSERT_TRUE(r);
    ASSERT_EQ(packet_add_uint8(r.get(), 255), 0);
    ASSERT_EQ(packet_add_int8(r.get(), -128), 0);
    ASSERT_EQ(packet_add_int16(r.get(), -32768), 0);
    ASSERT_EQ(packet_add_uint32(r.get(), 4294967295u), 0);
    ASSERT_EQ(packet_add_int32(r.get(), INT32_MIN), 0);
    ASSERT_EQ(packet_add_uint64(r.get(), UINT64_MAX), 0);
    ASSERT_EQ(packet_add_int64(r.get(), INT64_MIN), 0);
    ASSERT_EQ(packet_add_bool(r.get(), false), 0);
    // Backslash, the byte 7f and a quote: 7f lies above the printable ASCII range and is written
    // in hex like the control characters.
    ASSERT_EQ(packet_add_string(r.get(), "\\\x7f\""), 0);
    EXPECT_EQ(packet_to_text("r", r.get()),
              "r: op=KRPC_SYNC_API_GET_SYNCAGENT_ATTR(8) req=4294967295 fields=9 [u8 255] "
              "[i8 -128] [i16 -32768] [u32 4294967295] [i32 -2147483648] "
              "[u64 18446744073709551615] [i64 -9223372036854775808] [bool false] "
              "[string \"\\\\\\x7f\\\"\"]");
}

TEST(PacketText, ByteBlocksAsLengthAndShortHexPrefix) {
    packet_ptr p(packet_create(2, 205));
    ASSERT_TRUE(p);
    const uint8_t four[] = {0xde, 0xad, 0xbe, 0xef};
    ASSERT_EQ(packet_add_void(p.get(), four, 4), 0);
    // Sixteen and seventeen bytes sit on either side of the limit. Up to 16 bytes are shown in
    // full. The seventeenth is replaced by "...", while the number in front still gives the true
    // length.
    bytes_t sixteen(16), seventeen(17);
    for (size_t i = 0; i < 17; ++i) seventeen[i] = uint8_t(i);
    for (size_t i = 0; i < 16; ++i) sixteen[i] = uint8_t(0xf0 + i);
    ASSERT_EQ(packet_add_void(p.get(), sixteen.data(), 16), 0);
    ASSERT_EQ(packet_add_void(p.get(), seventeen.data(), 17), 0);
    ASSERT_EQ(packet_add_void(p.get(), nullptr, 0), 0);
    EXPECT_EQ(packet_to_text("t", p.get()),
              "t: op=KRPC_FUSE_API_REPLY_BUF(205) req=2 fields=4 [bytes 4 deadbeef] "
              "[bytes 16 f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff] "
              "[bytes 17 000102030405060708090a0b0c0d0e0f...] [bytes 0]");
}

TEST(PacketText, LargeBlocksAndStringsAreNotDumpedWhole) {
    packet_ptr p(packet_create(3, 201));
    ASSERT_TRUE(p);
    bytes_t mib(1u << 20, 0xab);
    ASSERT_EQ(packet_add_void(p.get(), mib.data(), uint32_t(mib.size())), 0);
    std::string big(100000, 'z');
    ASSERT_EQ(packet_add_string(p.get(), big.c_str()), 0);
    std::string t = packet_to_text("big", p.get());
    // The million-byte block and the 100000-character string shrink to 16 bytes in hex and 256
    // characters, so the line length does not grow with the payload.
    EXPECT_LT(t.size(), 1000u);
    EXPECT_NE(t.find("[bytes 1048576 abababababababababababababababab...]"), std::string::npos);
    // The dots stand outside the closing quote, which distinguishes a shortened string from one
    // that ends in dots itself.
    EXPECT_NE(t.find("[string \"" + std::string(256, 'z') + "\"...]"), std::string::npos);
    // Parsed packets print the same.
    packet_ptr q = parse(wire(p.get()));
    ASSERT_TRUE(q);
    EXPECT_EQ(packet_to_text("big", q.get()), t);
}

// A streamed file's contents travel in byte blocks: the log shows their
// length, and their first bytes only at DEBUG.
TEST(PacketText, PrintShowsByteContentsOnlyAtDebug) {
    // A writable array rather than a pointer to a literal, because mkdtemp replaces the six X
    // characters in place.
    char tmpl[] = "/tmp/zbpktlogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string log = std::string(tmpl) + "/general.log";
    g_zlog_level = KLOG_DEBUG;
    ASSERT_EQ(zb_log_create(log.c_str(), KLOG_DEBUG, 0, 0, KLOG_TYPE_GENERAL), 0);
    packet_ptr p(packet_create(9, 205));
    ASSERT_TRUE(p);
    const char secret[] = "hunter2!";
    ASSERT_EQ(packet_add_void(p.get(), secret, 8), 0);
    ASSERT_EQ(packet_add_string(p.get(), "/f"), 0);
    packet_print("info", p.get(), KLOG_INFO);
    // Error is tested beside info to show that importance does not reveal the contents: of these
    // three levels, just debug does.
    packet_print("error", p.get(), KLOG_ERROR);
    packet_print("debug", p.get(), KLOG_DEBUG);
    // The log is shut down before the file is read back and deleted.
    zb_log_destroy();
    g_zlog_level = -1;

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(log.c_str());
    // rmdir works only on an empty directory, so the log file has to be removed first.
    rmdir(tmpl);
    ASSERT_EQ(lines.size(), 3u);
    // Covers seven of the eight bytes written, and the search below leaves the closing bracket
    // out, so a prefix match is enough.
    const std::string hex = "68756e74657232";  // "hunter2"
    // The lines are searched rather than compared whole, so text that the logger puts around the
    // message does not matter.
    EXPECT_NE(lines[0].find("info: op=KRPC_FUSE_API_REPLY_BUF(205) req=9 fields=2 [bytes 8] "
                            "[string \"/f\"]"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find(hex), std::string::npos);
    EXPECT_NE(lines[1].find("[bytes 8] "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find(hex), std::string::npos);
    EXPECT_NE(lines[2].find("[bytes 8 " + hex), std::string::npos) << lines[2];
}

TEST(PacketText, PrintIsHarmlessWithoutLogs) {
    packet_ptr p(packet_create(4, 109));
    ASSERT_TRUE(p);
    ASSERT_EQ(packet_add_string(p.get(), "/f"), 0);
    // There is nothing to compare here. The test passes if the three calls return, the last one
    // with a null packet.
    packet_print("test", p.get(), 5 /* KLOG_DEBUG */);
    packet_print("test", p.get(), 1 /* KLOG_ERROR */);
    packet_print("test", nullptr, 1);
}

// ---- operation names -------------------------------------------------------------------------

TEST(PacketFmt, NamesEveryOperationCode) {
    EXPECT_STREQ(fmt[0].name, "KRPC_SYNC_API_MIN");
    EXPECT_STREQ(fmt[1].name, "KRPC_SYNC_API_DOWNLOAD");
    EXPECT_EQ(fmt[1].num_fields, 7);
    EXPECT_STREQ(fmt[5].name, "KRPC_SYNC_API_REGISTER_DOWNLOAD_PROGRESS_CALLBACK");
    EXPECT_STREQ(fmt[12].name, "KRPC_SYNC_API_SCAN_LOCAL_METADATA");
    EXPECT_EQ(fmt[12].num_fields, 0);
    EXPECT_STREQ(fmt[14].name, "KRPC_SYNC_API_MAX");
    EXPECT_STREQ(fmt[55].name, "KRPC_FS_API_NOTIFY");
    // A field count of -1 also occurs for named operations, so it does not by itself mean that a
    // code is unknown.
    EXPECT_EQ(fmt[55].num_fields, -1);
    EXPECT_STREQ(fmt[66].name, "KRPC_FS_API_NOTIFY_DOWNLOAD_SPEED");
    EXPECT_STREQ(fmt[67].name, "KRPC_FROM_SYNC_MAX");
    EXPECT_STREQ(fmt[107].name, "KRPC_FS_API_CACHE_DOWNLOAD");
    EXPECT_EQ(fmt[107].num_fields, 11);
    EXPECT_STREQ(fmt[109].name, "KRPC_FS_API_GETXATTR_FROM_SYNCAGENT");
    EXPECT_STREQ(fmt[116].name, "KRPC_FROM_FUSE_MAX");
    EXPECT_STREQ(fmt[201].name, "KRPC_FUSE_API_FS_RESPOND");
    EXPECT_STREQ(fmt[203].name, "KRPC_FS_API_RESPOND");
    EXPECT_EQ(fmt[203].num_fields, 2);
    EXPECT_STREQ(fmt[205].name, "KRPC_FUSE_API_REPLY_BUF");
    EXPECT_STREQ(fmt[206].name, "KRPC_MAX");

    // A second, hand-written list of the codes in use, which must change together with the table.
    // The ranges hold 15 + 18 + 17 + 2 + 7 = 59 codes, the number checked after the loop.
    auto in_table = [](unsigned c) {
        return c <= 14 || (c >= 50 && c <= 67) || (c >= 100 && c <= 116) || c == 150 || c == 151 ||
               (c >= 200 && c <= 206);
    };
    unsigned named = 0;
    for (unsigned c = 0; c < 256; ++c) {
        // The operation is one byte, so any of the 256 values can index the table. Unused entries
        // need a name as well, or printing such a packet would use a null string.
        ASSERT_NE(fmt[c].name, nullptr) << c;
        if (in_table(c)) {
            ++named;
            EXPECT_EQ(std::string(fmt[c].name).rfind("KRPC_", 0), 0u) << c;
        } else {
            EXPECT_STREQ(fmt[c].name, "UNKNOWN") << c;
            EXPECT_EQ(fmt[c].num_fields, -1) << c;
        }
        EXPECT_GE(fmt[c].num_fields, -1) << c;
        // The upper bound matches the one-byte field count in the header.
        EXPECT_LE(fmt[c].num_fields, 255) << c;
    }
    EXPECT_EQ(named, 59u);
    // Names are unique.
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = a + 1; b < 256; ++b)
            if (in_table(a) && in_table(b)) {
                // Only codes in use are compared, since the others all share the name UNKNOWN.
                // Starting b at a + 1 visits each pair once.
                EXPECT_STRNE(fmt[a].name, fmt[b].name) << a << " " << b;
            }
}

}  // namespace
