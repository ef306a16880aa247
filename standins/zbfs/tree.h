// The stand-in filesystem's namespace and cache states, in memory, under one
// lock. Every entry has an inode number that stays with it across renames.
// Methods return 0 (or a count) on success and -errno on failure; they never
// block on anything but the lock, so callers do their I/O and socket work
// outside.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zbfs {

inline constexpr uint64_t ROOT_INO = 1;

// What the read and write paths need to know about a file, copied out of the
// tree so that they can work without the lock.
struct file_view {
    uint64_t ino = 0;
    uint8_t type = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    int state = 0;
    bool dirty = false;  // holds local changes not uploaded yet
    std::string path;
};

struct node {
    uint64_t ino = 0;
    uint64_t parent = 0;
    std::string name;
    uint8_t type = 0;  // standins::file_type
    uint32_t perm = 0;
    uint64_t size = 0;
    int64_t ctime = 0;
    int64_t mtime = 0;
    uint8_t owner_perm = 0;
    std::map<std::string, uint64_t> children;
    std::string target;  // symbolic links
    std::map<std::string, std::string> xattrs;
    // Cache entry: made on first open (or by a command that needs it).
    bool has_entry = false;
    int state = 1;                // cache_state_t; CACHE_NONCACHED without an entry
    std::vector<uint8_t> chunks;  // chunkstate_t per chunk
    std::vector<uint8_t> readdone;
    bool dirty = false;                  // changed here and not uploaded yet
    bool written = false;                // changed since the last close
    std::optional<int> priority_change;  // preset answer of allocate_space
};

class tree {
  public:
    explicit tree(unsigned chunk_power);

    unsigned chunk_power() const { return power_; }

    // Namespace, as seen through the mount.
    int resolve(const char* path, uint64_t* ino);
    int stat_path(const char* path, struct stat* st);
    int stat_ino(uint64_t ino, struct stat* st);
    int list(const char* path, std::vector<std::pair<std::string, struct stat>>* out);
    int readlink(const char* path, std::string* target);
    // Creates a local entry; a regular file starts with an empty, fully
    // cached, dirty cache entry.
    int make(const char* path, uint8_t type, uint32_t perm, const char* target, uint64_t* ino);
    int remove(const char* path, bool dir, uint64_t* ino);
    int rename(const char* from, const char* to, bool noreplace, uint8_t* type, int64_t* mtime,
               std::vector<uint64_t>* dropped);
    int set_perm(const char* path, uint32_t perm);
    int set_mtime(const char* path, int64_t mtime);
    int view(uint64_t ino, file_view* out);
    int view_path(const char* path, file_view* out);

    // Metadata commands of the sync daemon. `dropped` collects inodes whose
    // cache files are to be removed; `invalidated` (0 when none) is a file
    // whose cached content a new version voided.
    int meta_upsert(uint64_t parent, const std::string& name, uint8_t type, uint64_t size,
                    int64_t ctime, int64_t mtime, uint8_t owner_perm, bool invalidate,
                    std::vector<uint64_t>* dropped, uint64_t* invalidated);
    int meta_rename(const char* dir_path, const std::string& old_name, uint64_t new_parent,
                    const std::string& new_name, std::vector<uint64_t>* dropped);
    int meta_delete(const char* path, std::vector<uint64_t>* dropped);

    // Cache states. `created` tells the caller to create the cache file
    // (ensure_entry: may be null).
    int ensure_entry(uint64_t ino, bool* created);
    int file_state(uint64_t ino, int* state);
    int chunk_state(uint64_t ino, uint64_t index, int* state);
    int set_chunks(uint64_t ino, uint64_t first, uint64_t count, int state, bool* created);
    int set_readdone(uint64_t ino, uint64_t index, bool* created);
    int complete_download(uint64_t ino, unsigned statusidx, bool* created);
    int start_upload(uint64_t ino, bool* created);
    int complete_upload(uint64_t ino, int statusidx, bool* created);
    // The preset answer of allocate_space, if any.
    int priority_change(uint64_t ino, std::optional<int>* value);
    int exists(uint64_t ino);

    // Test hooks.
    int preset_state(const char* path, int state, bool* created, uint64_t* ino);
    int preset_chunks(const char* path, uint64_t first, uint64_t last, int state, bool* created,
                      uint64_t* ino);
    int preset_priority_change(const char* path, int value);
    int chunks_text(const char* path, std::string* out);

    // Reads and writes through the mount. `needed` receives the chunks of
    // [offset, offset + len) that are not cached.
    int needed_chunks(uint64_t ino, uint64_t offset, uint64_t len, std::vector<uint64_t>* needed,
                      file_view* out, bool* created);
    bool chunk_cached(uint64_t ino, uint64_t index);
    int note_write(uint64_t ino, uint64_t offset, uint64_t len, bool* created);
    int note_truncate(uint64_t ino, uint64_t size, bool* created);
    // On close of a written file: the file waits for its upload. False when
    // there is nothing to upload.
    bool take_upload(uint64_t ino, file_view* out);

    // Plain extended attributes kept per entry.
    int xattr_set(const char* path, const std::string& name, const std::string& value);
    int xattr_get(const char* path, const std::string& name, std::string* value);
    int xattr_list(const char* path, std::vector<std::string>* names);
    int xattr_remove(const char* path, const std::string& name);

  private:
    node* find(uint64_t ino);
    node* find_path(const char* path, int* err);
    node* find_file(uint64_t ino, int* err);
    int parent_and_name(const char* path, node** parent, std::string* name);
    std::string path_of(const node& n) const;
    void fill_stat(const node& n, struct stat* st) const;
    uint64_t chunk_count(uint64_t size) const;
    // A size a file here may have: an off_t, with a chunk map of bounded size.
    bool size_fits(uint64_t size) const;
    void make_entry(node& n);
    void drop_entry(node& n);
    void resize_chunks(node& n, uint8_t fill);
    void erase_subtree(uint64_t ino, std::vector<uint64_t>* dropped);
    node& add_child(node& parent, const std::string& name, uint8_t type);
    void fill_view(const node& n, file_view* out) const;

    std::mutex mu_;
    unsigned power_;
    uint64_t next_ino_ = ROOT_INO + 1;
    std::unordered_map<uint64_t, node> nodes_;
};

}  // namespace zbfs
