// The file database of a mount: its schema only; the programs that read it
// prepare their own statements (zbcommon/tables.h).
#include "zbcommon/sqldb.h"
#include "zbcommon/tables.h"

namespace {

int filedb_create(file_t* file) {
    return sqldb_exec(file->db,
                      "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY,"
                      " parent_ino INTEGER, file_type INTEGER, attr BLOB, priority INTEGER,"
                      " display_title TEXT, title TEXT);");
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t filedb_operations = {
    .name = "filedb",
    .create = filedb_create,
};
#pragma GCC diagnostic pop
