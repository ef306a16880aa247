// Operations tables of a mount's metadata databases, opened with file_open.
// Each creates its table `items` when the file is new and leaves an existing
// one as it is (columns beyond these are other programs' own).
//
// - filedb_operations: one row per entry of the mount; `ino INTEGER PRIMARY
//   KEY, parent_ino INTEGER, file_type INTEGER, attr BLOB, priority INTEGER,
//   display_title TEXT, title TEXT`. `attr` holds the entry's struct stat,
//   64-bit Linux layout (FILEDB_ATTR_* below). No row operations: callers
//   prepare their own statements on `db`.
// - dirpriodb_operations: the cache priority of each directory; `ino INTEGER
//   PRIMARY KEY, parent_ino INTEGER, priority INTEGER`. Row operation:
//   get_priority.
// - filetaskdb_operations, dirtaskdb_operations: the filesystem's pending
//   file and directory tasks; `ino INTEGER PRIMARY KEY, task INTEGER`. No row
//   operations.
#pragma once

#include "zbcommon/sqldb.h"

// file_type of a file-database row (the values of file_type_t).
#define FILEDB_TYPE_DIR 0
#define FILEDB_TYPE_REG 1

// Little-endian 64-bit fields of the `attr` blob. A blob shorter than
// FILEDB_ATTR_MIN_LEN bytes holds neither and reads as a null one.
#define FILEDB_ATTR_SIZE_OFFSET 48   // st_size
#define FILEDB_ATTR_MTIME_OFFSET 88  // st_mtim.tv_sec
#define FILEDB_ATTR_MIN_LEN 96

// Priority of a directory that has no row (or a null priority): none set.
#define DIRPRIO_DEFAULT 0

extern const file_operations_t filedb_operations;
// get_priority(db, ino): the directory's priority, DIRPRIO_DEFAULT when it has
// no row; -1 with errno ERANGE for a stored negative priority (it would read
// as a failure), sqldb_errno of the result for an SQLite failure.
extern const file_operations_t dirpriodb_operations;
extern const file_operations_t filetaskdb_operations;
extern const file_operations_t dirtaskdb_operations;
