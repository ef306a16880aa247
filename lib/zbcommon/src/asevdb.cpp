// The connection table: connection numbers to connection records, in memory,
// as a hash table. Every operation holds the table's lock for its whole run,
// so a lookup's callback and a delete of the same row never overlap.
#include "zbcommon/asevdb.h"

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "zbcommon/thread_annotations.h"

namespace {

// What the table keeps in file->priv: its rows, guarded by the file's own
// mutex (file->lock), which stays the table's one lock.
struct asev_table {
    explicit asev_table(file_t* file) : lock(&file->lock) { rows.reserve(1024); }
    zb_mutex_ref lock;
    std::unordered_map<uint64_t, void*> rows ZB_GUARDED_BY(lock);
};

// Set by create and cleared by destroy, both while no other thread uses the
// table, so reading it needs no lock.
asev_table* state_of(file_t* table) {
    return table ? static_cast<asev_table*>(table->priv) : nullptr;
}

int asevdb_create(file_t* file) {
    try {
        file->priv = std::make_unique<asev_table>(file).release();
    } catch (const std::bad_alloc&) {
        return errno = ENOMEM, -1;
    }
    return 0;
}

void asevdb_destroy(file_t* file) {
    std::unique_ptr<asev_table> state(state_of(file));
    file->priv = nullptr;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t asevdb_operations = {
    .name = "asevdb",
    .create = asevdb_create,
    .destroy = asevdb_destroy,
};
#pragma GCC diagnostic pop

int asevdb_insert(file_t* table, uint64_t asevid, void* address) {
    asev_table* state = state_of(table);
    if (!state) return errno = EINVAL, -1;
    zb_lock_guard held(state->lock);
    try {
        if (!state->rows.emplace(asevid, address).second) return errno = EEXIST, -1;
    } catch (const std::bad_alloc&) {
        return errno = ENOMEM, -1;
    }
    return 0;
}

int asevdb_lookup(file_t* table, asevdb_data_t* record) {
    asev_table* state = state_of(table);
    if (!state || !record) return errno = EINVAL, -1;
    zb_lock_guard held(state->lock);
    const auto it = state->rows.find(record->asevid);
    if (it == state->rows.end()) return 0;
    record->address = it->second;
    // The callback runs while the row is held: a delete waits for it.
    if (record->callback) record->callback(table, it->second, record);
    return 1;
}

int asevdb_foreach(file_t* table, void (*each)(void* address, void* arg), void* arg) {
    asev_table* state = state_of(table);
    if (!state || !each) return errno = EINVAL, -1;
    zb_lock_guard held(state->lock);
    for (const auto& row : state->rows) each(row.second, arg);
    return 0;
}

int asevdb_delete(file_t* table, uint64_t asevid, void (*destroy)(void*), void* arg) {
    asev_table* state = state_of(table);
    if (!state) {
        if (destroy) destroy(arg);
        return errno = EINVAL, -1;
    }
    size_t erased = 0;
    {
        zb_lock_guard held(state->lock);
        erased = state->rows.erase(asevid);
    }
    // Once the row is gone no lookup can reach the record, and one that did
    // has finished: the destroy (which may close a descriptor) runs without
    // keeping the answering threads waiting for the table.
    if (destroy) destroy(arg);
    if (erased == 0) return errno = ENOENT, -1;
    return 0;
}
