// Values and small helpers shared by the stand-in peers and their tests: the
// enumerations carried in packet fields and owning handles for packets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zbpacket/packet.h"

namespace standins {

enum file_type : uint8_t {
    FILE_TYPE_DIR = 0,
    FILE_TYPE_REG = 1,
    FILE_TYPE_LNK = 2,
    FILE_TYPE_SPECIAL = 3
};

enum change_kind : uint8_t {
    FILE_CREATE = 1,
    FILE_DELETE = 2,
    FILE_CONTENT_MODIFY = 3,
    FILE_MOVE = 4,
    FOLDER_CREATE = 5,
    FOLDER_DELETE = 6,
    FOLDER_MOVE = 7,
};

// Field readers that give a default instead of failing, for code that has
// already checked the layout or only logs.
inline std::string field_string(const packet_t* p, unsigned idx) {
    const char* s = nullptr;
    uint32_t n = 0;
    if (packet_get_string(p, idx, &s, &n) != 0) return {};
    return std::string(s, n);
}
inline std::string field_bytes(const packet_t* p, unsigned idx) {
    const void* b = nullptr;
    uint32_t n = 0;
    if (packet_get_bytes(p, idx, &b, &n) != 0 || n == 0) return {};
    return std::string(static_cast<const char*>(b), n);
}
inline uint64_t field_u64(const packet_t* p, unsigned idx) {
    uint64_t v = 0;
    packet_get_uint64(p, idx, &v);
    return v;
}
inline int64_t field_i64(const packet_t* p, unsigned idx) {
    int64_t v = 0;
    packet_get_int64(p, idx, &v);
    return v;
}
inline uint32_t field_u32(const packet_t* p, unsigned idx) {
    uint32_t v = 0;
    packet_get_uint32(p, idx, &v);
    return v;
}
inline uint16_t field_u16(const packet_t* p, unsigned idx) {
    uint16_t v = 0;
    packet_get_uint16(p, idx, &v);
    return v;
}
inline uint8_t field_u8(const packet_t* p, unsigned idx) {
    uint8_t v = 0;
    packet_get_uint8(p, idx, &v);
    return v;
}

// Framed packets on Unix stream sockets. Return convention: 0 or a
// descriptor on success, -1 with errno on failure.
//
// wire_read_packet reads one whole packet from `fd`, waiting at most
// `timeout_ms` (negative: no limit) and giving up with ECANCELED as soon as
// `wake_fd` (-1: none) becomes readable. A clean end of stream before the
// first byte gives ENOTCONN, one inside a packet ECONNRESET, a length
// outside 14 bytes .. KRPC_MAX_PACKET_SIZE EMSGSIZE, bytes that do not parse
// EINVAL.
int wire_read_packet(int fd, int wake_fd, int timeout_ms, packet_t** out);
// Writes the packet's serialised bytes whole.
int wire_write_packet(int fd, const packet_t* p);
// A connected stream socket to `path`.
int wire_connect(const char* path);
// A listening stream socket bound to `path` (a stale socket file is replaced).
int wire_listen(const char* path);

}  // namespace standins
