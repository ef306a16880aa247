// Sample packets and traffic for the seed corpus.
#include "samples.h"

#include <climits>
#include <functional>

#include "zbcommon/status.h"
#include "zbpacket/krpc.h"
#include "zbpacket/packet.h"

namespace ferry_fuzz {

namespace {

// Copies the first used bytes of the packet's buffer into a string before packet_destroy runs, so
// the result outlives the packet. If packet_create returns null the result is an empty string,
// which adds nothing when traffic() joins packets. Without a fill function the packet carries no
// fields.
bytes build(uint32_t req, uint8_t op, const std::function<void(packet_t*)>& fill = {}) {
    packet_t* p = packet_create(req, op);
    if (!p) return {};
    if (fill) fill(p);
    bytes out(p->s->buf, p->s->used);
    packet_destroy(p);
    return out;
}

// The order and the integer type of each field are part of the format: the typed getters refuse a
// field of another type, so changing a builder call here changes what a reader accepts. The path
// follows from the inode, so 12 gives "/d/12", while the cache path is the caller's and may be
// empty.
bytes download(uint32_t req, uint64_t ino, const char* cache, int64_t offset, int64_t len,
               uint8_t power, uint8_t interval_notify, uint8_t nonblocking) {
    return build(req, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint64(p, ino);
        packet_add_string(p, ("/d/" + std::to_string(ino)).c_str());
        packet_add_string(p, cache);
        packet_add_int64(p, offset);
        packet_add_int64(p, len);
        packet_add_uint8(p, power);
        packet_add_uint8(p, interval_notify);
        packet_add_int64(p, 1700000000);
        packet_add_uint8(p, nonblocking);
        packet_add_uint32(p, 3);
        packet_add_uint8(p, 0);
    });
}

// Shares its first five fields with complete_download but ends after the time, with no status. For
// inode 12 the cache path is "/cache/00/12"; the folder part is fixed.
bytes start_download(uint32_t req, uint64_t ino, int64_t offset, int64_t len) {
    return build(req, KRPC_FS_API_NOTIFY, [&](packet_t* p) {
        packet_add_uint8(p, START_DOWNLOAD);
        packet_add_string(p, ("/cache/00/" + std::to_string(ino)).c_str());
        packet_add_int64(p, offset);
        packet_add_int64(p, len);
        packet_add_int64(p, 1700000000);
    });
}

// The trailing 16-bit status is what sets this layout apart from start_download; 0 and 6 are both
// used below.
bytes complete_download(uint32_t req, uint64_t ino, int64_t offset, int64_t len, uint16_t st) {
    return build(req, KRPC_FS_API_NOTIFY, [&](packet_t* p) {
        packet_add_uint8(p, COMPLETE_DOWNLOAD);
        packet_add_string(p, ("/cache/00/" + std::to_string(ino)).c_str());
        packet_add_int64(p, offset);
        packet_add_int64(p, len);
        packet_add_int64(p, 1700000000);
        packet_add_uint16(p, st);
    });
}

// Has an operation code of its own, so unlike the two notices above it starts with the path and
// not with a notice byte. The status is fixed at 0.
bytes partial_ready(uint32_t req, uint64_t ino, int64_t offset, int64_t len) {
    return build(req, KRPC_FS_API_PARTIAL_DOWNLOAD_READY, [&](packet_t* p) {
        packet_add_string(p, ("/cache/00/" + std::to_string(ino)).c_str());
        packet_add_int64(p, offset);
        packet_add_int64(p, len);
        packet_add_int64(p, 1700000000);
        packet_add_uint16(p, 0);
    });
}

// The length field is taken from the data itself, so it agrees with the bytes field that follows:
// "abcd" gives a length of 4 and four bytes. The data is added with its size and may hold zero
// bytes.
bytes streaming_complete(uint32_t req, uint64_t ino, int64_t offset, const bytes& data) {
    return build(req, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint8(p, COMPLETE_STREAMING_DOWNLOAD);
        packet_add_uint64(p, ino);
        packet_add_int64(p, offset);
        packet_add_int64(p, static_cast<int64_t>(data.size()));
        packet_add_uint16(p, 0);
        packet_add_void(p, data.data(), static_cast<uint32_t>(data.size()));
    });
}

bytes dump(uint32_t req, uint8_t op) {
    return build(req, op);
}

}  // namespace

// Returns one packet per element, since each becomes a seed file of its own for the parser target.
// Request numbers need not be unique here: the router target stamps its own number on every whole
// packet before sending it.
std::vector<bytes> sample_packets() {
    std::vector<bytes> out;
    auto path_time = [](const char* path) {
        return [path](packet_t* p) {
            packet_add_string(p, path);
            packet_add_int64(p, 1700000000);
        };
    };
    // Requests of the filesystem.
    for (uint8_t op : {KRPC_FS_API_CREATE, KRPC_FS_API_UNLINK})
        out.push_back(build(1, op, [](packet_t* p) {
            packet_add_uint64(p, 12);
            packet_add_string(p, "/a/b.txt");
            packet_add_string(p, "");
            packet_add_int64(p, 1700000000);
        }));
    out.push_back(build(2, KRPC_FS_API_RENAME, [](packet_t* p) {
        packet_add_string(p, "/a/b.txt");
        packet_add_string(p, "/a/c.txt");
        packet_add_uint8(p, 1);
        packet_add_int64(p, 1700000000);
        packet_add_uint32(p, 2);
    }));
    out.push_back(build(3, KRPC_FS_API_MKDIR, path_time("/a/d")));
    out.push_back(build(4, KRPC_FS_API_RMDIR, path_time("/a/d")));
    out.push_back(build(5, KRPC_FS_API_FALLOCATE, path_time("/a")));
    // The length 1 << 20 is exactly one chunk at power 20. The next sample has an offset of 4096
    // at power 12, so it starts on the second chunk, and leaves the cache path empty.
    out.push_back(download(6, 12, "/cache/0c/12", 0, 1 << 20, 20, 1, 0));
    out.push_back(download(7, 12, "", 4096, 4096, 12, 0, 0));
    // Offset plus length is one past INT64_MAX, so the end of this range does not fit in an
    // int64_t. The sample after it has a length and a power of zero.
    out.push_back(download(8, 12, "/cache/0c/12", INT64_MAX, 1, 30, 0, 1));
    out.push_back(download(9, 12, "/cache/0c/12", 0, 0, 0, 0, 0));
    out.push_back(build(10, KRPC_FS_API_CACHE_UPLOAD, [](packet_t* p) {
        packet_add_uint64(p, 12);
        packet_add_string(p, "/a/b.txt");
        packet_add_string(p, "/cache/0c/12");
        packet_add_int64(p, 1700000000);
        packet_add_uint32(p, 1);
    }));
    out.push_back(build(11, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, [](packet_t* p) {
        packet_add_string(p, "/a/b.txt");
        packet_add_string(p, "user.state");
    }));
    out.push_back(build(12, KRPC_FS_API_OPENDIR, [](packet_t* p) {
        packet_add_uint64(p, 1);
        packet_add_string(p, "/a");
    }));
    out.push_back(build(13, KRPC_FS_API_GET_SYNCAGENT_ATTR,
                        [](packet_t* p) { packet_add_string(p, "version"); }));
    out.push_back(build(14, KRPC_FS_API_SET_DOWNLOAD_PRIORITY, [](packet_t* p) {
        packet_add_string(p, "/a/b.txt");
        packet_add_string(p, "/cache/0c/12");
        // These two numbers are added as uint64, where the download packets use int64 for their
        // ranges. The parser keeps the types apart, so the builders can't be swapped.
        packet_add_uint64(p, 0);
        packet_add_uint64(p, 4096);
        packet_add_uint32(p, 7);
    }));
    out.push_back(build(15, KRPC_FS_API_RESYNC));
    out.push_back(dump(16, KRPC_FS_API_DUMP_DOWNLOADDB));
    out.push_back(dump(17, KRPC_FS_API_DUMP_QUEUES));
    // Requests and notices of the sync daemon.
    out.push_back(build(20, KRPC_FS_API_META_CREATE_OR_UPDATE, [](packet_t* p) {
        packet_add_string(p, "/a/new.txt");
        packet_add_uint8(p, 1);
        packet_add_uint64(p, 4096);
        // The two int64 values differ by one, so swapping them would change the packet's bytes.
        packet_add_int64(p, 1700000000);
        packet_add_int64(p, 1700000001);
        packet_add_uint8(p, 6);
        packet_add_uint8(p, 0);
    }));
    out.push_back(build(21, KRPC_FS_API_META_RENAME, [](packet_t* p) {
        packet_add_string(p, "/a/new.txt");
        packet_add_string(p, "/a/old.txt");
    }));
    out.push_back(build(22, KRPC_FS_API_META_DELETE,
                        [](packet_t* p) { packet_add_string(p, "/a/old.txt"); }));
    out.push_back(build(23, KRPC_FS_API_DROP_CACHE));
    out.push_back(start_download(24, 12, 0, 4096));
    out.push_back(start_download(25, 12, INT64_MAX - 1, 1));  // ends at the largest offset
    out.push_back(complete_download(26, 12, 0, 1 << 20, 0));
    // Written out by hand, but with the same six fields as complete_download, status included, and
    // an empty range.
    out.push_back(build(27, KRPC_FS_API_NOTIFY, [](packet_t* p) {
        packet_add_uint8(p, START_UPLOAD);
        packet_add_string(p, "/cache/00/12");
        packet_add_int64(p, 0);
        packet_add_int64(p, 0);
        packet_add_int64(p, 1700000000);
        packet_add_uint16(p, 0);
    }));
    out.push_back(partial_ready(28, 12, 0, 4096));
    out.push_back(build(29, KRPC_FS_API_GET_CACHE_PATH,
                        [](packet_t* p) { packet_add_string(p, "/a/b.txt"); }));
    out.push_back(build(30, KRPC_FS_API_CHANGE_STATE, [](packet_t* p) { packet_add_uint8(p, 1); }));
    out.push_back(build(31, KRPC_FS_API_SETXATTR, [](packet_t* p) {
        packet_add_string(p, "/a/b.txt");
        packet_add_string(p, "user.k");
        packet_add_string(p, "v");
    }));
    out.push_back(build(32, KRPC_FS_API_REMOVEXATTR, [](packet_t* p) {
        packet_add_string(p, "/a/b.txt");
        packet_add_string(p, "user.k");
    }));
    out.push_back(build(33, KRPC_FS_API_CHECK_CACHE_SYNCED));
    out.push_back(build(34, KRPC_FS_API_REFRESH_FOLDER_COMPLETE, [](packet_t* p) {
        packet_add_uint64(p, 1);
        packet_add_string(p, "/a");
        packet_add_uint16(p, 0);
    }));
    out.push_back(streaming_complete(35, 12, 4096, "data"));
    // Carries the notice byte alone, whereas the completion above has five more fields after it.
    out.push_back(build(36, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD,
                        [](packet_t* p) { packet_add_uint8(p, START_STREAMING_DOWNLOAD); }));
    out.push_back(build(37, KRPC_FS_API_SYNCAGENT_READY));
    out.push_back(build(38, KRPC_FS_API_GETXATTR_FROM_FUSE, [](packet_t* p) {
        packet_add_string(p, "/a/b.txt");
        packet_add_string(p, "trusted.zb.state");
    }));
    out.push_back(build(39, KRPC_FS_API_NOTIFY_DOWNLOAD_SPEED,
                        [](packet_t* p) { packet_add_uint64(p, 1 << 20); }));
    // Answers and the agent's own requests, as peers see them.
    for (uint8_t op : {KRPC_FUSE_API_FS_RESPOND, KRPC_SYNC_API_RESPOND, KRPC_FS_API_RESPOND})
        out.push_back(build(40, op, [](packet_t* p) {
            packet_add_uint8(p, 0);
            packet_add_string(p, "");
        }));
    out.push_back(build(41, KRPC_FUSE_API_REPLY_BUF, [](packet_t* p) {
        packet_add_uint8(p, 0);
        packet_add_void(p, "abc", 3);
    }));
    // Includes both ends of the range and sends headers without fields. The counter is a uint8_t,
    // so the loop ends only while KRPC_SYNC_API_MAX is below 255; at 255 it would wrap to 0.
    for (uint8_t op = KRPC_SYNC_API_MIN; op <= KRPC_SYNC_API_MAX; ++op)
        out.push_back(build(42, op));
    // Every field type once, with edge values.
    out.push_back(build(UINT32_MAX, 255, [](packet_t* p) {
        packet_add_uint8(p, 255);
        packet_add_int8(p, -1);
        packet_add_uint16(p, 65535);
        packet_add_int16(p, -32768);
        packet_add_uint32(p, 1u << 31);
        packet_add_int32(p, -1);
        packet_add_uint64(p, UINT64_MAX);
        packet_add_int64(p, INT64_MIN);
        packet_add_bool(p, true);
        packet_add_string(p, "");
        // A null pointer with length 0 makes a bytes field that is present but empty.
        packet_add_void(p, nullptr, 0);
    }));
    return out;
}

// The count byte and the answers are cut to the same 255, because the reader uses the count to
// find where the packets begin. With 300 answers an uncapped cast would store 44, and the other
// 256 bytes would be taken for packets. Packets need no separator, as each starts with its own
// length.
bytes traffic(uint8_t sync_errno, const bytes& fs_answers, const std::vector<bytes>& packets) {
    bytes out;
    out += static_cast<char>(sync_errno);
    out += static_cast<char>(fs_answers.size() > 255 ? 255 : fs_answers.size());
    out += fs_answers.substr(0, 255);
    for (const bytes& p : packets) out += p;
    return out;
}

std::vector<bytes> sample_traffic() {
    // Filesystem answers: 1 = file not cached / chunk not cached, 3 cached,
    // 0xf1 a failed command (see the router target's answer table).
    const bytes uncached("\x01\x01\x01\x01\x01\x01\x01\x01", 8);
    std::vector<bytes> out;
    // Two 4096-byte chunks at power 12 make up the 8192 bytes, and the partial notices cover them
    // at offsets 0 and 4096. The order matters: the router target handles each packet and drains
    // its queues before it sends the next.
    out.push_back(
        traffic(0, uncached,
                {download(1, 12, "/cache/0c/12", 0, 8192, 12, 1, 0), start_download(2, 12, 0, 8192),
                 partial_ready(3, 12, 0, 4096), partial_ready(4, 12, 4096, 4096),
                 complete_download(5, 12, 0, 8192, 0), dump(6, KRPC_FS_API_DUMP_DOWNLOADDB)}));
    // The streamed reply matches the request by inode 13, offset 0 and length 4.
    out.push_back(
        traffic(0, uncached,
                {download(1, 13, "", 0, 4, 12, 0, 0), streaming_complete(2, 13, 0, "abcd"),
                 dump(3, KRPC_FS_API_DUMP_QUEUES)}));
    // The explicit size keeps the last zero byte, which a plain C string would drop. In the router
    // target 0xf1 fails with EIO, 3 reads as the text "2" and 0 as "-1".
    out.push_back(traffic(5, bytes("\xf1\x03\x00", 3),
                          {download(1, 14, "/cache/0e/14", 0, 1 << 20, 20, 0, 1),
                           complete_download(2, 14, 0, 1 << 20, 6)}));
    // The range ends exactly at INT64_MAX. With no answers listed, the router target falls back to
    // answer byte 1 for each command.
    out.push_back(traffic(0, {}, {start_download(1, 12, INT64_MAX - 4096, 4096)}));
    // Sending each packet twice on one connection lets the second copy meet whatever state the
    // first one left.
    for (const bytes& p : sample_packets()) out.push_back(traffic(0, uncached, {p, p}));
    return out;
}

}  // namespace ferry_fuzz
