// The connection table (Part 1.7): connection numbers to connection records,
// in memory.
//
// For now only the operations table with the schema; the row operations
// declared in zbcommon/asevdb.h (insert, lookup, delete, count) belong in this
// file and arrive with the connection work.
#include "zbcommon/asevdb.h"

#include "zbcommon/sqldb.h"

namespace {

int asevdb_create(file_t* file) {
    return sqldb_exec(file->db,
                      "CREATE TABLE IF NOT EXISTS items ("
                      "asevid INTEGER PRIMARY KEY, address INTEGER);");
}

void asevdb_destroy(file_t* file) {
    // Nothing prepared yet; the row operations' statements are finalized here.
    (void)file;
}

}  // namespace

// Slots not named stay null (the cache table's row operations).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t asevdb_operations = {
    .name = "asevdb",
    .create = asevdb_create,
    .destroy = asevdb_destroy,
};
#pragma GCC diagnostic pop
