// The filesystem's task databases: their schema only (zbcommon/tables.h).
#include "zbcommon/sqldb.h"
#include "zbcommon/tables.h"

namespace {

// Both operation tables share one create hook, which makes an items table holding at most one task
// per ino; IF NOT EXISTS leaves a table that is already there, and its rows, untouched.
int taskdb_create(file_t* file) {
    return sqldb_exec(file->db,
                      "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY, task INTEGER);");
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t filetaskdb_operations = {
    .name = "filetaskdb",
    .create = taskdb_create,
};

const file_operations_t dirtaskdb_operations = {
    .name = "dirtaskdb",
    .create = taskdb_create,
};
#pragma GCC diagnostic pop
