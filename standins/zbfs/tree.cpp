/*
 * Keeps a directory tree in memory, as nodes keyed by inode number, together with the cache state
 * of each file's chunks. Methods that take a path or inode lock mu_, find the node through the
 * unlocked helpers, and answer with 0 or a negative errno. The meta_ methods apply changes by
 * parent inode or path and report which files lost their data, while make, note_write and
 * note_truncate record local changes that take_upload later hands out. A file's chunk map, its
 * entry, is built on first need, and while has_entry is set its length must equal
 * chunk_count(size). Where a method has a created flag, it is only ever set to true, so callers
 * start it at false.
 */
#include "tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "standins/wire.h"
#include "zbcommon/status.h"

namespace zbfs {
namespace {

using standins::FILE_TYPE_DIR;
using standins::FILE_TYPE_LNK;
using standins::FILE_TYPE_REG;
using standins::FILE_TYPE_SPECIAL;

// Special files carry data and chunk states just as regular ones do; directories and links never
// get an entry.
bool is_file_type(uint8_t type) {
    return type == FILE_TYPE_REG || type == FILE_TYPE_SPECIAL;
}

// A name holding a slash would be cut in two by split_path, so the path that path_of builds for it
// could not be found again.
bool valid_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Empty parts vanish, so repeated and trailing slashes do not matter: "//a///b/" gives a and b,
// and "/" gives an empty list, which find_path takes as the root.
std::vector<std::string> split_path(const char* path) {
    std::vector<std::string> parts;
    std::string cur;
    for (const char* c = path; *c; ++c) {
        if (*c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += *c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

int64_t now() {
    return static_cast<int64_t>(time(nullptr));
}

// Each chunk's state is one byte in memory: a file whose map would pass this
// is refused (EFBIG) rather than left to fail an allocation mid-operation.
constexpr uint64_t MAX_CHUNKS = uint64_t(1) << 28;

// Blocks of 512 bytes, rounded up, without the overflow of size + 511.
uint64_t blocks_of(uint64_t size) {
    // 1024 gives 2, 1025 gives 3 and 0 gives 0.
    return size / 512 + (size % 512 != 0);
}

}  // namespace

// The root is its own parent, so a climb towards it has to stop on ROOT_INO; there is no null
// parent to end on.
tree::tree(unsigned chunk_power) : power_(chunk_power) {
    node& root = nodes_[ROOT_INO];
    root.ino = ROOT_INO;
    root.parent = ROOT_INO;
    root.type = FILE_TYPE_DIR;
    root.perm = 0755;
    root.ctime = root.mtime = now();
}

// Expects mu_ to be held, as do the other helpers down to add_child. The pointer is good only
// until erase_subtree removes the node.
node* tree::find(uint64_t ino) {
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Sets err only on failure. A path must start with a slash; the check for a directory comes before
// the lookup, so a path that goes on below a file gives ENOTDIR and not ENOENT.
node* tree::find_path(const char* path, int* err) {
    if (!path || path[0] != '/') {
        *err = -EINVAL;
        return nullptr;
    }
    node* cur = find(ROOT_INO);
    for (const std::string& part : split_path(path)) {
        if (cur->type != FILE_TYPE_DIR) {
            *err = -ENOTDIR;
            return nullptr;
        }
        auto it = cur->children.find(part);
        if (it == cur->children.end()) {
            *err = -ENOENT;
            return nullptr;
        }
        // The result is used unchecked, which relies on children naming only nodes that exist.
        // add_child and erase_subtree change both sides together to keep that true.
        cur = find(it->second);
    }
    return cur;
}

// Finds a node that may have chunks. A directory gives EISDIR and a link EINVAL; an unknown inode
// gives ENOENT, which the read and write methods turn into ESTALE.
node* tree::find_file(uint64_t ino, int* err) {
    node* n = find(ino);
    if (!n) {
        *err = -ENOENT;
        return nullptr;
    }
    if (!is_file_type(n->type)) {
        *err = n->type == FILE_TYPE_DIR ? -EISDIR : -EINVAL;
        return nullptr;
    }
    return n;
}

// Resolves all but the last part, which need not exist. The root has no last part and is refused
// with EINVAL. The parent returned is a directory, since the walk starts at the root and checks
// the type after each step.
int tree::parent_and_name(const char* path, node** parent, std::string* name) {
    std::vector<std::string> parts = split_path(path ? path : "");
    if (!path || path[0] != '/' || parts.empty()) return -EINVAL;
    *name = parts.back();
    node* cur = find(ROOT_INO);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = cur->children.find(parts[i]);
        if (it == cur->children.end()) return -ENOENT;
        cur = find(it->second);
        if (cur->type != FILE_TYPE_DIR) return -ENOTDIR;
    }
    *parent = cur;
    return 0;
}

// Built from the leaf upwards on each call, since nodes store only their own name and parent; a
// rename of a directory therefore changes the paths below it without touching those nodes.
std::string tree::path_of(const node& n) const {
    if (n.ino == ROOT_INO) return "/";
    std::string path;
    const node* cur = &n;
    while (cur->ino != ROOT_INO) {
        path = "/" + cur->name + path;
        cur = &nodes_.at(cur->parent);
    }
    return path;
}

// Special files are shown as regular ones, and links report mode 0777 whatever perm holds. No
// access time is kept, so mtime stands in for it.
void tree::fill_stat(const node& n, struct stat* st) const {
    *st = {};
    st->st_ino = n.ino;
    st->st_uid = 0;
    st->st_gid = 0;
    switch (n.type) {
        case FILE_TYPE_DIR:
            st->st_mode = S_IFDIR | n.perm;
            st->st_nlink = 2;
            break;
        case FILE_TYPE_LNK:
            st->st_mode = S_IFLNK | 0777;
            st->st_nlink = 1;
            break;
        default:
            st->st_mode = S_IFREG | n.perm;
            st->st_nlink = 1;
    }
    // A link's size is the length of its target, so one learnt without a target shows 0 here,
    // whatever size its metadata gave.
    st->st_size = static_cast<off_t>(n.type == FILE_TYPE_LNK ? n.target.size() : n.size);
    st->st_blksize = 4096;
    st->st_blocks = static_cast<blkcnt_t>(blocks_of(static_cast<uint64_t>(st->st_size)));
    st->st_mtim.tv_sec = n.mtime;
    st->st_atim.tv_sec = n.mtime;
    st->st_ctim.tv_sec = n.ctime;
}

void tree::fill_view(const node& n, file_view* out) const {
    out->ino = n.ino;
    out->type = n.type;
    out->size = n.size;
    out->mtime = n.mtime;
    out->state = n.state;
    out->dirty = n.dirty;
    out->path = path_of(n);
}

// With chunk_power 12 a chunk is 4096 bytes: size 4096 gives 1, 4097 gives 2 and 0 gives 0, so an
// empty file has no valid chunk index.
uint64_t tree::chunk_count(uint64_t size) const {
    // Rounded up without the overflow of size + chunk - 1 near 2^64.
    return (size >> power_) + ((size & ((uint64_t(1) << power_) - 1)) != 0);
}

// The first bound keeps the size within the signed off_t that fill_stat casts it to, the second
// limits the memory of the map. With chunk_power 12 the second allows 2^40 bytes.
bool tree::size_fits(uint64_t size) const {
    return size <= static_cast<uint64_t>(INT64_MAX) && chunk_count(size) <= MAX_CHUNKS;
}

// Sizes the map from n.size, so that must be set first. An empty file has nothing to fetch and
// starts fully cached; a larger one starts with no chunk cached. The dirty and written flags are
// left to the caller.
void tree::make_entry(node& n) {
    n.has_entry = true;
    n.chunks.assign(chunk_count(n.size), CHUNKMAP_NONCACHED);
    n.readdone.assign(n.chunks.size(), 0);
    n.state = n.size == 0 ? CACHE_FULL_CACHED : CACHE_PARTIAL_CACHED;
}

// Forgets local writes as well: once written is cleared, take_upload no longer hands the file out.
// Extended attributes and the priority value stay.
void tree::drop_entry(node& n) {
    n.has_entry = false;
    n.chunks.clear();
    n.readdone.clear();
    n.state = CACHE_NONCACHED;
    n.dirty = n.written = false;
}

// Call after changing n.size. Chunks that remain keep their state and only the added ones get the
// fill value.
void tree::resize_chunks(node& n, uint8_t fill) {
    n.chunks.resize(chunk_count(n.size), fill);
    n.readdone.resize(n.chunks.size(), 0);
}

// Removes children before their parent and reports the inodes of files, not of directories or
// links. A null dropped means that the caller does not want the list.
void tree::erase_subtree(uint64_t ino, std::vector<uint64_t>* dropped) {
    node* n = find(ino);
    if (!n) return;
    // The inodes are copied first because each recursive call erases its own name from
    // n->children, which would break a loop running over that map.
    std::vector<uint64_t> kids;
    for (const auto& [name, child] : n->children) kids.push_back(child);
    for (uint64_t child : kids) erase_subtree(child, dropped);
    // A store may keep more than the tree's entry (a voided row): every file goes.
    if (is_file_type(n->type) && dropped) dropped->push_back(ino);
    node* parent = find(n->parent);
    // Must come before the node itself is erased, since the name used here lives in it.
    if (parent && ino != ROOT_INO) parent->children.erase(n->name);
    nodes_.erase(ino);
}

// The name must be free in the parent: an existing entry would be overwritten and its node left
// without a way to reach it. Callers check this or erase the old node first. Inode numbers come
// from a counter and are not taken again after a removal.
node& tree::add_child(node& parent, const std::string& name, uint8_t type) {
    uint64_t ino = next_ino_++;
    uint64_t parent_ino = parent.ino;
    node& n = nodes_[ino];
    n.ino = ino;
    n.parent = parent_ino;
    n.name = name;
    n.type = type;
    n.perm = type == FILE_TYPE_DIR ? 0755 : 0644;
    n.ctime = n.mtime = now();
    nodes_[parent_ino].children[name] = ino;
    return n;
}

int tree::resolve(const char* path, uint64_t* ino) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    *ino = n->ino;
    return 0;
}

int tree::stat_path(const char* path, struct stat* st) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    fill_stat(*n, st);
    return 0;
}

// ESTALE rather than ENOENT: the caller holds an inode number whose node has gone, it did not look
// up a name.
int tree::stat_ino(uint64_t ino, struct stat* st) {
    std::lock_guard lock(mu_);
    node* n = find(ino);
    if (!n) return -ESTALE;
    fill_stat(*n, st);
    return 0;
}

// Appends to out without clearing it, and leaves out "." and "..".
int tree::list(const char* path, std::vector<std::pair<std::string, struct stat>>* out) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    if (n->type != FILE_TYPE_DIR) return -ENOTDIR;
    for (const auto& [name, ino] : n->children) {
        struct stat st;
        fill_stat(nodes_.at(ino), &st);
        out->emplace_back(name, st);
    }
    return 0;
}

int tree::readlink(const char* path, std::string* target) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    if (n->type != FILE_TYPE_LNK) return -EINVAL;
    // Links learnt from the cloud carry no target in their metadata.
    if (n->target.empty()) return -ENOLINK;
    *target = n->target;
    return 0;
}

// A new file is marked written at once, so take_upload hands it out even if nobody ever writes a
// byte to it. A null target is skipped, and perm is not applied to links.
int tree::make(const char* path, uint8_t type, uint32_t perm, const char* target, uint64_t* ino) {
    std::lock_guard lock(mu_);
    node* parent = nullptr;
    std::string name;
    int err = parent_and_name(path, &parent, &name);
    if (err) return err;
    if (parent->children.count(name)) return -EEXIST;
    node& n = add_child(*parent, name, type);
    if (type != FILE_TYPE_LNK) n.perm = perm & 07777;
    if (target) n.target = target;
    if (is_file_type(type)) {
        make_entry(n);
        n.dirty = n.written = true;
    }
    *ino = n.ino;
    return 0;
}

// The dir flag tells which kind the caller expects, and a mismatch is refused. At most one node
// goes, because a directory must be empty, so its inode is returned directly instead of through a
// dropped list.
int tree::remove(const char* path, bool dir, uint64_t* ino) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    if (n->ino == ROOT_INO) return -EBUSY;
    if (dir && n->type != FILE_TYPE_DIR) return -ENOTDIR;
    if (!dir && n->type == FILE_TYPE_DIR) return -EISDIR;
    if (!n->children.empty()) return -ENOTEMPTY;
    *ino = n->ino;
    erase_subtree(n->ino, nullptr);
    return 0;
}

// Checks everything before it changes anything, so a refused rename leaves the tree as it was. An
// existing target is replaced only by the same kind, directory or not, and only if it is empty;
// the inode of a replaced file goes to dropped.
int tree::rename(const char* from, const char* to, bool noreplace, uint8_t* type, int64_t* mtime,
                 std::vector<uint64_t>* dropped) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* src = find_path(from, &err);
    if (!src) return err;
    if (src->ino == ROOT_INO) return -EBUSY;
    node* dst_parent = nullptr;
    std::string dst_name;
    err = parent_and_name(to, &dst_parent, &dst_name);
    if (err) return err;
    // Climbs from the new parent to the root. Moving /a to /a/b/c meets a on the way up and is
    // refused; otherwise a would become its own ancestor and path_of would never reach the root.
    for (const node* up = dst_parent;; up = &nodes_.at(up->parent)) {
        if (up->ino == src->ino) return -EINVAL;  // into its own subtree
        if (up->ino == ROOT_INO) break;
    }
    auto existing = dst_parent->children.find(dst_name);
    // Renaming a node to its own name is not a conflict, even with noreplace.
    if (existing != dst_parent->children.end() && existing->second != src->ino) {
        if (noreplace) return -EEXIST;
        node& dst = nodes_.at(existing->second);
        if (dst.type == FILE_TYPE_DIR && src->type != FILE_TYPE_DIR) return -EISDIR;
        if (dst.type != FILE_TYPE_DIR && src->type == FILE_TYPE_DIR) return -ENOTDIR;
        if (!dst.children.empty()) return -ENOTEMPTY;
        erase_subtree(dst.ino, dropped);
    }
    uint64_t dst_parent_ino = dst_parent->ino;
    // The old name goes before the new one is added. In the other order, a rename to the same path
    // would erase the entry just written and leave the node unreachable.
    nodes_.at(src->parent).children.erase(src->name);
    src->parent = dst_parent_ino;
    src->name = dst_name;
    nodes_.at(dst_parent_ino).children[dst_name] = src->ino;
    *type = src->type;
    *mtime = src->mtime;
    return 0;
}

int tree::set_perm(const char* path, uint32_t perm) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    // Drops file type bits, which fill_stat adds from the node's type.
    n->perm = perm & 07777;
    return 0;
}

int tree::set_mtime(const char* path, int64_t mtime) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    n->mtime = mtime;
    return 0;
}

int tree::view(uint64_t ino, file_view* out) {
    std::lock_guard lock(mu_);
    node* n = find(ino);
    if (!n) return -ESTALE;
    fill_view(*n, out);
    return 0;
}

int tree::view_path(const char* path, file_view* out) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    fill_view(*n, out);
    return 0;
}

// Creates or updates one child from metadata. A node of another type under the same name is erased
// with its subtree, and its files go to dropped; a file kept but with its cache voided is named in
// invalidated, where 0 means none.
int tree::meta_upsert(uint64_t parent_ino, const std::string& name, uint8_t type, uint64_t size,
                      int64_t ctime, int64_t mtime, uint8_t owner_perm, bool invalidate,
                      std::vector<uint64_t>* dropped, uint64_t* invalidated) {
    std::lock_guard lock(mu_);
    *invalidated = 0;
    if (type > FILE_TYPE_SPECIAL) return -EINVAL;
    if (type != FILE_TYPE_DIR && !size_fits(size)) return -EFBIG;
    if (parent_ino == 0 && name == "_") {  // the mount root itself
        // Only times and owner_perm are taken over; the root's type, perm and children stay.
        node& root = nodes_.at(ROOT_INO);
        root.ctime = ctime;
        root.mtime = mtime;
        root.owner_perm = owner_perm;
        return 0;
    }
    node* parent = find(parent_ino);
    if (!parent) return -ENOENT;
    if (parent->type != FILE_TYPE_DIR) return -ENOTDIR;
    if (!valid_name(name)) return -EINVAL;
    auto it = parent->children.find(name);
    if (it != parent->children.end() && nodes_.at(it->second).type != type) {
        erase_subtree(it->second, dropped);
        // The erase removed the element this iterator pointed to. Setting it to end() also leads
        // into the branch that creates the new node.
        it = parent->children.end();
    }
    node* n = nullptr;
    if (it == parent->children.end()) {
        n = &add_child(*parent, name, type);
    } else {
        n = &nodes_.at(it->second);
        // A new version in the cloud, or an explicit request, voids the cache.
        if (is_file_type(type) && (invalidate || n->size != size || n->mtime != mtime)) {
            *invalidated = n->ino;
            // Without this a changed size would no longer match the chunk map. The next method
            // that needs an entry builds it from the size set below.
            drop_entry(*n);
        }
    }
    n->size = type == FILE_TYPE_DIR ? 0 : size;
    n->ctime = ctime;
    n->mtime = mtime;
    n->owner_perm = owner_perm;
    return 0;
}

// The source is a name within dir_path and the target directory is an inode. Unlike rename, an
// existing target is erased whatever its type and contents, with its files added to dropped.
int tree::meta_rename(const char* dir_path, const std::string& old_name, uint64_t new_parent,
                      const std::string& new_name, std::vector<uint64_t>* dropped) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* dir = find_path(dir_path, &err);
    if (!dir) return err;
    if (dir->type != FILE_TYPE_DIR) return -ENOTDIR;
    auto it = dir->children.find(old_name);
    if (it == dir->children.end()) return -ENOENT;
    uint64_t ino = it->second;
    node* to = find(new_parent);
    if (!to) return -ENOENT;
    if (to->type != FILE_TYPE_DIR) return -ENOTDIR;
    if (!valid_name(new_name)) return -EINVAL;
    // The same climb as in rename: a directory cannot move below itself.
    for (const node* up = to;; up = &nodes_.at(up->parent)) {
        if (up->ino == ino) return -EINVAL;
        if (up->ino == ROOT_INO) break;
    }
    auto existing = to->children.find(new_name);
    if (existing != to->children.end() && existing->second != ino)
        erase_subtree(existing->second, dropped);
    node& n = nodes_.at(ino);
    nodes_.at(n.parent).children.erase(n.name);
    n.parent = new_parent;
    n.name = new_name;
    nodes_.at(new_parent).children[new_name] = ino;
    return 0;
}

// Takes a directory with all it holds, where remove insists on an empty one.
int tree::meta_delete(const char* path, std::vector<uint64_t>* dropped) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    if (n->ino == ROOT_INO) return -EBUSY;
    erase_subtree(n->ino, dropped);
    return 0;
}

// Here created may be null; the other methods write through it unchecked.
int tree::ensure_entry(uint64_t ino, bool* created) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err;
    if (!n->has_entry) {
        make_entry(*n);
        if (created) *created = true;
    }
    return 0;
}

int tree::file_state(uint64_t ino, int* state) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err;
    *state = n->state;
    return 0;
}

int tree::chunk_state(uint64_t ino, uint64_t index, int* state) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err;
    // Bounds come from the size, not the map, so a file without an entry can be asked too. Its
    // chunks count as not cached, and the question creates no entry.
    if (index >= chunk_count(n->size)) return -EINVAL;
    *state = n->has_entry ? int(n->chunks[index]) : int(CHUNKMAP_NONCACHED);
    return 0;
}

// Covers count chunks starting at first. Arguments are checked before the entry is made, so a
// refused call leaves none behind.
int tree::set_chunks(uint64_t ino, uint64_t first, uint64_t count, int state, bool* created) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err;
    uint64_t total = chunk_count(n->size);
    // Comparing count with total - first avoids the overflow of first + count. With 10 chunks,
    // first 8 and count 2 pass, count 3 does not.
    if (state < 0 || state >= CHUNKMAP_MAX || first > total || count > total - first)
        return -EINVAL;
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    for (uint64_t i = first; i < first + count; ++i) n->chunks[i] = static_cast<uint8_t>(state);
    // Only the start of a download moves the file's own state. Marking chunks cached does not make
    // the file fully cached; complete_download works that out.
    if (state == CHUNKMAP_DOWNLOADING && n->state == CACHE_PARTIAL_CACHED)
        n->state = CACHE_DOWNLOADING;
    return 0;
}

// Kept apart from the chunk state: neither the map nor the file's state changes.
int tree::set_readdone(uint64_t ino, uint64_t index, bool* created) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err;
    if (index >= chunk_count(n->size)) return -EINVAL;
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    n->readdone[index] = 1;
    return 0;
}

// Success marks the whole file cached, including chunks never marked as downloading. Failure only
// takes back those still downloading: cached, downloading, not cached becomes cached, not cached,
// not cached, and the file ends partially cached.
int tree::complete_download(uint64_t ino, unsigned statusidx, bool* created) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err;
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    bool all = true;
    for (uint8_t& c : n->chunks) {
        if (statusidx == ZB_STATUSIDX_OK)
            c = CHUNKMAP_CACHED;
        else if (c == CHUNKMAP_DOWNLOADING)
            c = CHUNKMAP_NONCACHED;
        all = all && c == CHUNKMAP_CACHED;
    }
    // Other states, such as waiting for an upload, are kept, so the end of a download cannot hide
    // a pending upload.
    if (n->state == CACHE_DOWNLOADING || n->state == CACHE_PARTIAL_CACHED)
        n->state = all ? CACHE_FULL_CACHED : CACHE_PARTIAL_CACHED;
    return 0;
}

int tree::start_upload(uint64_t ino, bool* created) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err;
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    n->state = CACHE_UPLOADING;
    return 0;
}

// Failure puts the file back to waiting and keeps it dirty. Success works out the state from the
// chunks, because a file can be uploaded while parts of it were never fetched.
int tree::complete_upload(uint64_t ino, int statusidx, bool* created) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err;
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    if (statusidx != ZB_STATUSIDX_OK) {
        n->state = CACHE_WAIT_UPLOADING;
        return 0;
    }
    n->dirty = false;
    bool all = true;
    for (uint8_t c : n->chunks) all = all && c == CHUNKMAP_CACHED;
    n->state = all ? CACHE_FULL_CACHED : CACHE_PARTIAL_CACHED;
    return 0;
}

int tree::priority_change(uint64_t ino, std::optional<int>* value) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err;
    *value = n->priority_change;
    return 0;
}

int tree::exists(uint64_t ino) {
    std::lock_guard lock(mu_);
    return find(ino) ? 0 : -ENOENT;
}

// Sets the file's state directly and leaves the chunks alone, so the two need not agree
// afterwards.
int tree::preset_state(const char* path, int state, bool* created, uint64_t* ino) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    if (!is_file_type(n->type)) return -EINVAL;
    if (state < 0 || state >= CACHE_MAX) return -EINVAL;
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    n->state = state;
    *ino = n->ino;
    return 0;
}

// The range includes last, unlike the first and count of set_chunks; a single chunk has first
// equal to last. An empty file has no valid range. The file's own state is not worked out again.
int tree::preset_chunks(const char* path, uint64_t first, uint64_t last, int state, bool* created,
                        uint64_t* ino) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    if (!is_file_type(n->type)) return -EINVAL;
    if (state < 0 || state >= CHUNKMAP_MAX || first > last || last >= chunk_count(n->size))
        return -EINVAL;
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    for (uint64_t i = first; i <= last; ++i) n->chunks[i] = static_cast<uint8_t>(state);
    *ino = n->ino;
    return 0;
}

int tree::preset_priority_change(const char* path, int value) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    n->priority_change = value;
    return 0;
}

// One character per chunk, in order: '0' plus the state's number. An empty file gives an empty
// string.
int tree::chunks_text(const char* path, std::string* out) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    if (!is_file_type(n->type)) return -EINVAL;
    out->clear();
    for (uint64_t i = 0; i < chunk_count(n->size); ++i)
        *out +=
            static_cast<char>('0' + (n->has_entry ? int(n->chunks[i]) : int(CHUNKMAP_NONCACHED)));
    return 0;
}

// Appends to needed the chunks a read must wait for. The view is filled even when nothing is
// needed, so a read past the end still learns the file's size.
int tree::needed_chunks(uint64_t ino, uint64_t offset, uint64_t len, std::vector<uint64_t>* needed,
                        file_view* out, bool* created) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err == -ENOENT ? -ESTALE : err;
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    fill_view(*n, out);
    // Besides saving work, the test for zero length keeps end - 1 below from wrapping around when
    // offset is 0 too.
    if (offset >= n->size || len == 0) return 0;
    uint64_t end = std::min<uint64_t>(n->size, offset + len);
    // With chunk_power 12 and size 10000, a read of 5000 bytes at 4000 ends at 9000 and covers
    // chunks 0 to 2, since 8999 >> 12 is 2.
    for (uint64_t i = offset >> power_; i <= (end - 1) >> power_; ++i)
        if (n->chunks[i] != CHUNKMAP_CACHED) needed->push_back(i);
    return 0;
}

// False also for an inode that has gone, a file without an entry and an index past the end, so
// callers need no checks of their own.
bool tree::chunk_cached(uint64_t ino, uint64_t index) {
    std::lock_guard lock(mu_);
    node* n = find(ino);
    return n && n->has_entry && index < n->chunks.size() && n->chunks[index] == CHUNKMAP_CACHED;
}

// Records a write in the tree; the bytes themselves are not handled here. A refused write changes
// nothing, and one of zero length can create the entry but leaves size, times and flags alone.
int tree::note_write(uint64_t ino, uint64_t offset, uint64_t len, bool* created) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err == -ENOENT ? -ESTALE : err;
    // The written range's end, refused when it would pass what a file holds.
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        len > static_cast<uint64_t>(INT64_MAX) - offset)
        return -EFBIG;
    const uint64_t end = offset + len;
    if (!size_fits(std::max(n->size, end))) return -EFBIG;
    // Must happen before the size grows, so that chunks of the old content start as not cached and
    // only the added ones are filled as cached below.
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    if (len == 0) return 0;
    n->size = std::max(n->size, end);
    // New chunks lie past the old end, so there is nothing to fetch for them. With chunk_power 12,
    // a file of 5000 bytes written at 20000 for 100 bytes grows from 2 chunks to 5; chunks 2 and 3
    // are a gap and count as cached.
    resize_chunks(*n, CHUNKMAP_CACHED);
    // Written chunks hold local data now; bytes of a partly written chunk
    // that were never downloaded read back as zeros.
    for (uint64_t i = offset >> power_; i <= (end - 1) >> power_; ++i)
        n->chunks[i] = CHUNKMAP_CACHED;
    n->dirty = n->written = true;
    n->mtime = now();
    return 0;
}

// As in note_write, the entry is built at the old size first. Shrinking cuts the map, and growing
// again adds cached chunks, so content that was cut off is not fetched back.
int tree::note_truncate(uint64_t ino, uint64_t size, bool* created) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_file(ino, &err);
    if (!n) return err == -ENOENT ? -ESTALE : err;
    if (!size_fits(size)) return -EFBIG;
    if (!n->has_entry) {
        make_entry(*n);
        *created = true;
    }
    n->size = size;
    resize_chunks(*n, CHUNKMAP_CACHED);
    n->dirty = n->written = true;
    n->mtime = now();
    return 0;
}

// Hands out a changed file once: clearing written makes the next call return false until another
// write or truncate. The state is set before the view is filled, so the view shows the file as
// waiting. The dirty flag stays until complete_upload succeeds.
bool tree::take_upload(uint64_t ino, file_view* out) {
    std::lock_guard lock(mu_);
    node* n = find(ino);
    if (!n || !n->written) return false;
    n->written = false;
    n->state = CACHE_WAIT_UPLOADING;
    fill_view(*n, out);
    return true;
}

// Creates or replaces; attributes sit on the node, so they follow it through a rename and go when
// it is erased.
int tree::xattr_set(const char* path, const std::string& name, const std::string& value) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    n->xattrs[name] = value;
    return 0;
}

int tree::xattr_get(const char* path, const std::string& name, std::string* value) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    auto it = n->xattrs.find(name);
    if (it == n->xattrs.end()) return -ENODATA;
    *value = it->second;
    return 0;
}

// Appends names only, without clearing the list first.
int tree::xattr_list(const char* path, std::vector<std::string>* names) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    for (const auto& [name, value] : n->xattrs) names->push_back(name);
    return 0;
}

int tree::xattr_remove(const char* path, const std::string& name) {
    std::lock_guard lock(mu_);
    int err = 0;
    node* n = find_path(path, &err);
    if (!n) return err;
    return n->xattrs.erase(name) ? 0 : -ENODATA;
}

}  // namespace zbfs
