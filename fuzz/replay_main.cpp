// Replays inputs through a fuzz target's entry point without libFuzzer: each
// argument is a file or a folder of files (a missing folder is skipped). A
// fault aborts the process, which fails the test that runs it.
//
// --repeat N replays the whole list N times and fails when the process holds
// more descriptors after the last round than after the first (the first
// round opens what the target keeps for the whole process): a libFuzzer
// worker runs for hours, and one descriptor left per input ends it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Slack for descriptors a target's helpers open and close on their own
// threads (a peer's connection being replaced, say).
constexpr int kDescriptorSlack = 8;

int open_descriptors() {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

bool replay(const std::filesystem::path& file, bool quiet) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (!quiet) std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

// The files named by the arguments, folders walked in name order.
std::vector<std::filesystem::path> inputs_of(const std::vector<std::string>& args) {
    std::vector<std::filesystem::path> out;
    for (const std::string& a : args) {
        const std::filesystem::path arg(a);
        std::error_code ec;
        if (std::filesystem::is_regular_file(arg, ec)) {
            out.push_back(arg);
            continue;
        }
        if (!std::filesystem::is_directory(arg, ec)) continue;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, ec))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        out.insert(out.end(), files.begin(), files.end());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    long rounds = 1;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--repeat" && i + 1 < argc) {
            rounds = std::max(1L, std::strtol(argv[++i], nullptr, 10));
            continue;
        }
        args.emplace_back(argv[i]);
    }
    const std::vector<std::filesystem::path> files = inputs_of(args);
    bool ok = true;
    int after_first = 0;
    for (long round = 0; round < rounds; ++round) {
        for (const auto& f : files) ok = replay(f, round > 0) && ok;
        if (round == 0) after_first = open_descriptors();
    }
    std::fprintf(stderr, "%zu inputs replayed\n", files.size() * static_cast<size_t>(rounds));
    if (rounds > 1) {
        const int after_last = open_descriptors();
        std::fprintf(stderr, "open descriptors: %d after the first round, %d after round %ld\n",
                     after_first, after_last, rounds);
        if (after_last > after_first + kDescriptorSlack) {
            std::fprintf(stderr, "descriptors leak: %d more\n", after_last - after_first);
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
