// The download table (Part 2.5, contracts section 8): requests waiting for a
// download or a folder refresh, in memory.
//
// For now only the operations table with the schema; the row operations
// declared in zbcommon/downloaddb.h (lookup, insert, wake-ups, setactive,
// delete, count, setstarttime) belong in this file and arrive with the
// download work.
#include "zbcommon/downloaddb.h"

#include "zbcommon/sqldb.h"

namespace {

int downloaddb_create(file_t* file) {
    return sqldb_exec(file->db,
                      "CREATE TABLE IF NOT EXISTS items ("
                      "id INTEGER PRIMARY KEY, ino INTEGER, mtime INTEGER, "
                      "offset INTEGER, end INTEGER, address INTEGER);");
}

void downloaddb_destroy(file_t* file) {
    // Nothing prepared yet; the row operations' statements are finalized here.
    (void)file;
}

}  // namespace

// Slots not named stay null (the cache table's row operations).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t downloaddb_operations = {
    .name = "downloaddb",
    .create = downloaddb_create,
    .destroy = downloaddb_destroy,
};
#pragma GCC diagnostic pop
