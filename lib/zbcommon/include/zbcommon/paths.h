// Path helpers and running a helper program. Any thread may call; allocated
// results are released with free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The last component of `path` (a pointer into it; "/" for "/").
const char* file_basename(const char* path);
// The parent of `path`, allocated: "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
// Null with errno.
char* file_dirname(const char* path);
// Allocated concatenation prefix + text, or null with errno.
char* prepend_s(const char* prefix, const char* text);
// Creates `path` and its missing parents (0755). 0, or -1 with errno.
int mkdir_p(const char* path);
// <cachedir>/<ino % 256 as two lower-case hex digits>/<ino>, allocated.
char* path_from_cachedir_and_ino(const char* cachedir, uint64_t ino);
// True when `path` is a path of the mount a peer may name: it begins with "/"
// and has no ".." component.
bool mount_path_is_safe(const char* path);

// Runs argv[0] (looked up in PATH) with the argument vector, never through a
// shell, and puts up to n-1 bytes of its standard output, NUL-terminated, in
// `out`. The byte count, or -1 with errno (the program's failure to start or a
// non-zero exit status gives EIO).
ssize_t get_command_result(const char* const argv[], char* out, size_t n);
