// "The cloud" of the stand-in sync daemon: a local folder. Paths are paths of
// the mount ("/" is the folder itself). Functions return 0 (or a byte count)
// or -errno; they keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zbsync {

struct cloud_entry {
    std::string path;
    uint8_t type = 0;  // standins::file_type
    uint64_t size = 0;
    int64_t ctime = 0;
    int64_t mtime = 0;
    uint8_t owner_perm = 0;  // the owner's rwx bits
};

// The entries under `dir`, sorted by name, each directory before its
// contents when `recursive`.
int cloud_scan(const std::string& root, const std::string& dir, bool recursive,
               std::vector<cloud_entry>* out);
// Copies [offset, offset + len) of the cloud file into the same range of
// `cache_path` (created when missing); the bytes copied.
int64_t cloud_copy_range(const std::string& root, const std::string& path,
                         const std::string& cache_path, uint64_t offset, uint64_t len);
int cloud_read_range(const std::string& root, const std::string& path, uint64_t offset,
                     uint64_t len, std::string* data);
// Replaces the cloud file with the cache file's bytes.
int cloud_upload(const std::string& root, const std::string& path, const std::string& cache_path);
// A namespace change of the filesystem (standins::change_kind) applied to the folder.
int cloud_apply_change(const std::string& root, uint8_t kind, const std::string& src,
                       const std::string& dst);

}  // namespace zbsync
