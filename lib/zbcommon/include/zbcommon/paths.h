// Path helpers and running a helper program. Any thread may call; allocated
// results are released with free.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

// The last component of `path` (a pointer into it; "/" for "/"). Trailing
// slashes stay in the result: "a/b/" -> "b/". "" and null give "".
const char* file_basename(const char* path);
// The parent of `path`, allocated: "/a/b" -> "/a", "/a" -> "/", "a" -> ".",
// "a/b/" -> "a", "/" -> "/", "" -> "." (dirname(3) rules). Null with errno.
char* file_dirname(const char* path);
// Allocated concatenation prefix + text, or null with errno.
char* prepend_s(const char* prefix, const char* text);
// Creates `path` and its missing parents (0755). 0, or -1 with errno.
int mkdir_p(const char* path);
// <cachedir>/<ino % 256 as two lower-case hex digits>/<ino>, allocated
// ("/c" and 4660 -> "/c/34/4660"; trailing slashes of cachedir are dropped).
char* path_from_cachedir_and_ino(const char* cachedir, uint64_t ino);
// True when `path` is a path of the mount a peer may name: it begins with "/"
// and has no ".." component ("/a/..b" is fine, "/a/../b" is not). False
// sets errno to EINVAL.
bool mount_path_is_safe(const char* path);
// True when `path` names a file inside `cachedir`: its text is the cache
// directory (trailing slashes of cachedir dropped), a "/" and at least one
// more character, with no ".." component. Nothing is looked up on disk. False
// sets errno to EINVAL (also for a null or empty argument).
bool cache_path_is_safe(const char* cachedir, const char* path);

// Runs argv[0] (looked up in PATH) with the argument vector, never through a
// shell, and puts up to n-1 bytes of its standard output, NUL-terminated, in
// `out`; the rest of the output is read and dropped. Its standard input is
// /dev/null, its standard error the caller's; no other descriptor of ours is
// inherited. Waits for it. The byte count, or -1 with errno: EIO when the
// program cannot be started, is killed by a signal or exits non-zero; EINVAL
// for a null or empty argv, a null out or n == 0.
ssize_t get_command_result(const char* const argv[], char* out, size_t n);
