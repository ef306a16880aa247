// The download table: requests waiting for a download or a folder refresh,
// in memory. Placeholder operations until the download coordination lands.
#include "zbcommon/downloaddb.h"

#include <atomic>

#include "zbcommon/sqldb.h"

namespace {

int downloaddb_create(file_t* file) {
    return sqldb_exec(file->db,
                      "CREATE TABLE IF NOT EXISTS items ("
                      "id INTEGER PRIMARY KEY, ino INTEGER, mtime INTEGER, "
                      "offset INTEGER, end INTEGER, address INTEGER);");
}

void downloaddb_destroy(file_t*) {}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t downloaddb_operations = {
    .name = "downloaddb",
    .create = downloaddb_create,
    .destroy = downloaddb_destroy,
};
#pragma GCC diagnostic pop

int64_t downloaddb_count(file_t*) { return 0; }
int downloaddb_setstarttime(file_t*, uint64_t, int64_t, int64_t, int64_t) { return 0; }
int downloaddb_delete(file_t*, int64_t, const void*) { return 0; }
int downloaddb_setactive(file_t*, int64_t, const void*, int) { return 0; }
