// Peers' paths of the mount: the one text check every such path passes
// before anything is sent or done with it (requests of the filesystem bound
// for the sync daemon and requests of the sync daemon carried out on the
// filesystem alike), and the resolution of a path beneath a descriptor of
// the mount point (g_mountpoint), for the commands the agent itself carries
// out there. Any thread; no state beyond the descriptors a caller holds.
//
// A path is resolved with openat2(RESOLVE_BENEATH) from a descriptor of the
// mount point opened for the call: links among its parent folders are
// followed while they stay beneath it, and one that leaves (an absolute
// link, or ".." above the mount point) is refused. Commands then reach the
// entry through its parent's descriptor (/proc/self/fd/N/name, with the l*
// calls), so a folder swapped for a link after the check cannot lead them
// outside the mount.
//
// Functions return 0 or an errno value (not -1).
#pragma once

#include <sys/stat.h>

#include <string>

#include "zbcommon/raii.h"

// Longest full path (mount point followed by the path) and longest component.
inline constexpr size_t kMaxMountFullPath = 4096;
inline constexpr size_t kMaxMountName = 255;

// The text alone: 0 when `path` begins with "/", has no ".." component and no
// trailing "/" ("/" itself is the root); EINVAL otherwise. ENAMETOOLONG when
// the full path passes kMaxMountFullPath bytes or a component kMaxMountName.
int mount_path_check(const char* path);

// A path of the mount resolved to its parent folder.
typedef struct mount_entry {
    fd_closer parent;  // O_PATH descriptor of the parent folder
    std::string name;  // the last component; "." for the mount root
} mount_entry_t;

// Checks `path` and opens its parent folder beneath the mount point. 0, or
// EINVAL (the text, or a link that leads out of the mount or loops),
// ENAMETOOLONG, or the lookup's error (ENOENT for a missing folder, ...).
int mount_entry_open(const char* path, mount_entry_t* entry);
// The folder `path` itself, likewise (a final link is followed while it
// stays beneath the mount point).
int mount_dir_open(const char* path, fd_closer* dir);

// The entry through its parent's descriptor, for the l* calls: the entry
// itself, a link never followed.
std::string mount_entry_path(const mount_entry_t& entry);
// The parent folder itself through its descriptor, likewise.
std::string mount_parent_path(const mount_entry_t& entry);
// The entry's own status (a link's own); 0 or the errno of fstatat.
int mount_entry_stat(const mount_entry_t& entry, struct stat* st);
