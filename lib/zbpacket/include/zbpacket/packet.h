// Packets: build, serialise, parse and print the messages exchanged on the
// agent's Unix sockets. Any thread may call; a packet is not shared between
// threads while it is being built or read.
//
// Wire format (all integers big-endian):
//   header  u32 size (whole packet, these 4 bytes included), u32 req, u32 ack,
//           u8 op, u8 num_fields                                 = 14 bytes
//   field   u8 type code, then its payload:
//           1 u8, 2 i8, 3 u16, 4 i16, 5 u32, 6 i32, 7 u64, 8 i64 (fixed width),
//           9 bool (1 byte, 0 or 1),
//           10 string (u32 n, n bytes, no zero byte, no terminator),
//           11 bytes  (u32 n, n bytes)
// A byte sequence is a packet only when it is at least 14 bytes, `size` equals
// the length handed over, every type code is known, every payload lies inside,
// exactly num_fields fields are present and nothing follows the last one.
//
// Return convention: 0 (or a pointer) on success, -1 (or null) with errno set.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum field_type_t : uint8_t {
    FIELD_U8 = 1,
    FIELD_I8 = 2,
    FIELD_U16 = 3,
    FIELD_I16 = 4,
    FIELD_U32 = 5,
    FIELD_I32 = 6,
    FIELD_U64 = 7,
    FIELD_I64 = 8,
    FIELD_BOOL = 9,
    FIELD_STRING = 10,
    FIELD_BYTES = 11,
};

inline constexpr size_t PACKET_HEADER_SIZE = 14;
inline constexpr size_t PACKET_MAX_FIELDS = 255;

// Serialised bytes of a packet: `buf` holds `used` valid bytes of `size`
// capacity; `pos` is the parse cursor.
typedef struct str {
    char* buf;
    uint32_t size;
    uint32_t used;
    uint32_t pos;
} str_t;

typedef struct field {
    uint8_t type;
    uint32_t size;  // bytes of a string (without terminator) or byte block
    union {
        uint8_t u8;
        int8_t i8;
        uint16_t u16;
        int16_t i16;
        uint32_t u32;
        int32_t i32;
        uint64_t u64;
        int64_t i64;
        bool b;
        void* v;  // NUL-terminated string or byte block, owned by the packet
    };
} field_t;

typedef struct packet {
    str_t* s;
    uint32_t size;
    uint32_t ack;
    uint32_t req;
    uint8_t op;
    uint8_t num_fields;
    uint8_t parsed_fields;
    field_t* fields;  // num_fields entries once parsed or reparsed
} packet_t;

typedef struct packet_fmt {
    const char* name;
    int num_fields;  // fields the operation carries, -1 when it varies
} packet_fmt_t;

// Indexed by operation code; codes without an operation are named "UNKNOWN".
extern const packet_fmt_t fmt[256];

packet_t* packet_create(uint32_t req, uint8_t op);
// The same, with room for `field_bytes` bytes of fields from the start, so a
// packet whose size is known is built without growing its buffer.
packet_t* packet_create_sized(uint32_t req, uint8_t op, size_t field_bytes);
void packet_destroy(packet_t* p);

// Owns one packet; the release keeps errno, so a failure being returned past
// the end of a scope is still the one reported.
struct packet_deleter {
    void operator()(packet_t* p) const noexcept {
        const int saved = errno;
        packet_destroy(p);
        errno = saved;
    }
};
using packet_ptr = std::unique_ptr<packet_t, packet_deleter>;

// Appending fails with EOVERFLOW past 255 fields or 4 GiB, EINVAL on a null
// string or a string holding a zero byte.
int packet_add_uint8(packet_t* p, uint8_t v);
int packet_add_int8(packet_t* p, int8_t v);
int packet_add_uint16(packet_t* p, uint16_t v);
int packet_add_int16(packet_t* p, int16_t v);
int packet_add_uint32(packet_t* p, uint32_t v);
int packet_add_int32(packet_t* p, int32_t v);
int packet_add_uint64(packet_t* p, uint64_t v);
int packet_add_int64(packet_t* p, int64_t v);
int packet_add_bool(packet_t* p, bool v);
int packet_add_string(packet_t* p, const char* s);
int packet_add_void(packet_t* p, const void* bytes, uint32_t len);

// A new packet owning a copy of `len` bytes; null with EINVAL when they are
// not a packet. Every field is readable by position (parsed_fields ==
// num_fields); string and byte-block payloads are copies owned by the packet,
// each followed by a zero byte that `size` does not count.
packet_t* packet_parse(const void* bytes, size_t len);
// Makes the fields of a packet being built readable by position, in the same
// form as a parsed packet. Fields appended later become readable at the next
// call; those already readable stay so until then.
int packet_reparse(packet_t* p);

// Typed reads by position: EINVAL when the field is absent or of another type.
int packet_get_uint8(const packet_t* p, unsigned idx, uint8_t* out);
int packet_get_int8(const packet_t* p, unsigned idx, int8_t* out);
int packet_get_uint16(const packet_t* p, unsigned idx, uint16_t* out);
int packet_get_int16(const packet_t* p, unsigned idx, int16_t* out);
int packet_get_uint32(const packet_t* p, unsigned idx, uint32_t* out);
int packet_get_int32(const packet_t* p, unsigned idx, int32_t* out);
int packet_get_uint64(const packet_t* p, unsigned idx, uint64_t* out);
int packet_get_int64(const packet_t* p, unsigned idx, int64_t* out);
int packet_get_bool(const packet_t* p, unsigned idx, bool* out);
// The string stays owned by the packet; `len` may be null.
int packet_get_string(const packet_t* p, unsigned idx, const char** out, uint32_t* len);
int packet_get_bytes(const packet_t* p, unsigned idx, const void** out, uint32_t* len);

// One readable line: tag, op name and number, req, then each field; byte
// blocks as their length and a short hex prefix. For example
//   tag: op=KRPC_FS_API_RESPOND(203) req=7 fields=2 [u8 0] [string ""]
// Byte blocks show at most 16 bytes in hex then "..."; strings are quoted,
// escaped (\" \\ \xNN) and cut after 256 bytes with "...". Works on packets
// being built as well (it reads the serialised bytes).
std::string packet_to_text(const char* tag, const packet_t* p);
// The text packet_print writes at `level`: as packet_to_text, except that
// below KLOG_DEBUG a byte block shows its length only ("[bytes 4]"), never
// its contents.
std::string packet_to_log_text(const char* tag, const packet_t* p, int level);
// Writes packet_to_log_text to the general log at `level` (KLOG_*).
void packet_print(const char* tag, const packet_t* p, int level);
