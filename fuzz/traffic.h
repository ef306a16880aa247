// Reading the traffic inputs of the router and socket targets (layout in
// samples.h): the sync daemon's answer, the filesystem's answers, and the
// framed packets one at a time. The fuzzing thread only.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace ferry_fuzz {

// Longest packet the targets send whole; a longer one is treated as
// truncated, so that no write can fill a socket buffer nobody reads.
inline constexpr uint32_t kMaxSentPacket = 60000;

struct traffic_reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t sync_errno = 0;
    std::string fs_answers;

    traffic_reader(const uint8_t* d, size_t n) : data(d), size(n) {
        if (size < 2) {
            at = size;
            return;
        }
        sync_errno = data[0];
        const size_t n_answers = data[1] < size - 2 ? data[1] : size - 2;
        fs_answers.assign(reinterpret_cast<const char*>(data + 2), n_answers);
        at = 2 + n_answers;
    }

    enum kind_t { END, WHOLE, BAD_LENGTH, TRUNCATED };

    // The next packet's bytes in `out`: WHOLE for a packet of its announced
    // length, BAD_LENGTH for a length prefix no packet can have (only the
    // four bytes are given), TRUNCATED for the rest of the input when it is
    // shorter than announced. `min_len` and `max_len` bound a valid prefix.
    kind_t next(std::string& out, uint32_t min_len, uint32_t max_len) {
        if (at >= size) return END;
        const size_t left = size - at;
        if (left < 4) {
            out.assign(reinterpret_cast<const char*>(data + at), left);
            at = size;
            return TRUNCATED;
        }
        uint32_t be;
        std::memcpy(&be, data + at, 4);
        const uint32_t len = ntohl(be);
        // A length below 4 cannot even cover itself.
        if (len < 4 || len < min_len || len > max_len) {
            out.assign(reinterpret_cast<const char*>(data + at), 4);
            at = size;
            return BAD_LENGTH;
        }
        if (len > left || len > kMaxSentPacket) {
            out.assign(reinterpret_cast<const char*>(data + at), left < kMaxSentPacket ? left : 4);
            at = size;
            return TRUNCATED;
        }
        out.assign(reinterpret_cast<const char*>(data + at), len);
        at += len;
        return WHOLE;
    }
};

// Puts request number `req` into a serialised packet's header.
inline void set_req(std::string& packet, uint32_t req) {
    if (packet.size() < 8) return;
    const uint32_t be = htonl(req);
    std::memcpy(&packet[4], &be, 4);
}

}  // namespace ferry_fuzz
