// Writes the seed corpus of every fuzz target under the folder given:
// <out>/<target>/<n>. Generated rather than committed so that the seeds
// follow the packet library's encoding.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "samples.h"

namespace {

using ferry_fuzz::bytes;

// Stops at the first failure and leaves the files already written. A seed of the same name is
// overwritten, but nothing is deleted: after a run with ten inputs, a run with eight leaves seed-8
// and seed-9 in place.
bool write_all(const std::filesystem::path& dir, const std::vector<bytes>& inputs) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The error code is tested and not the return value, which is also false when the folder
    // already exists.
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto path = dir / ("seed-" + std::to_string(i));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(inputs[i].data(), static_cast<std::streamsize>(inputs[i].size()));
        if (!out) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

std::vector<bytes> config_seeds() {
    return {
        R"({"ferryd-sock": "f.sock", "syncagent-sock": "/run/s.sock", "cache": "cache",
            "sid": "s1", "log-level": 5, "log-size": 4294967295, "num-keep-logs": 0,
            "peer-io-timeout-ms": 10000, "unknown": [1, {"x": null}]})",
        R"({"log-level": -1})",
        R"({"log-size": 4294967296})",
        R"({"log-size": 1.5, "cache": 7})",
        R"({"pidfile": "../../x", "metadata": "", "dirty-data-ratio": 100})",
        R"([])",
        R"({"a": "\u0000\ud800"})",
        R"({"sid": "x", "sid": "y"})",
        "{",
        "",
    };
}

// A list file: magic, columns, reserved, rows, then the values (little-endian).
bytes list_file(uint32_t columns, uint64_t rows, const std::vector<int64_t>& values) {
    // The explicit length keeps the final zero byte, making the header 8 + 4 + 4 + 8 = 24 bytes.
    bytes out("ZBLIST\x01\0", 8);
    // Emits the lowest byte first whatever the host's order, so put(3, 4) gives 03 00 00 00.
    auto put = [&out](uint64_t v, int width) {
        for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
    };
    put(columns, 4);
    put(0, 4);
    // The row count is written as given and not checked against the values, so a seed can claim
    // rows it lacks.
    put(rows, 8);
    for (int64_t v : values) put(static_cast<uint64_t>(v), 8);
    return out;
}

// In the last seed, rows times 3 columns times 8 bytes comes to 2^64 + 8, which wraps to 8 in
// 64-bit arithmetic.
std::vector<bytes> list_seeds() {
    return {
        list_file(1, 0, {}),
        list_file(1, 3, {0, -1, INT64_MAX}),
        list_file(2, 2, {1, 2, 3, 4}),
        list_file(64, 1, std::vector<int64_t>(64, INT64_MIN)),
        list_file(1, 1u << 31, {}),
        list_file(0, 0, {}),
        list_file(3, UINT64_MAX / 24 + 1, {}),
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out(argv[1]);
    const std::vector<bytes> traffic = ferry_fuzz::sample_traffic();
    // The && chain skips the remaining targets once one fails. Both traffic targets get the same
    // inputs.
    bool ok = write_all(out / "packet_parse", ferry_fuzz::sample_packets()) &&
              write_all(out / "router", traffic) && write_all(out / "agent_socket", traffic) &&
              write_all(out / "confs", config_seeds()) && write_all(out / "listfile", list_seeds());
    return ok ? 0 : 1;
}
