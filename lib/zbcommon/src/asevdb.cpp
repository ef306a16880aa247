// The connection table: connection numbers to connection records, in memory,
// as a hash table. Every operation holds the table's lock for its whole run,
// so a lookup's callback and a delete of the same row never overlap.
#include "zbcommon/asevdb.h"

#include <cerrno>
#include <memory>
#include <unordered_map>

namespace {

using asev_map = std::unordered_map<uint64_t, void*>;

asev_map* map_of(file_t* table) {
    return table ? static_cast<asev_map*>(table->priv) : nullptr;
}

int asevdb_create(file_t* file) {
    auto map = std::make_unique<asev_map>();
    map->reserve(1024);
    file->priv = map.release();
    return 0;
}

void asevdb_destroy(file_t* file) {
    std::unique_ptr<asev_map> map(map_of(file));
    file->priv = nullptr;
}

struct table_lock {
    explicit table_lock(file_t* t) : table(t) { pthread_mutex_lock(&table->lock); }
    ~table_lock() { pthread_mutex_unlock(&table->lock); }
    table_lock(const table_lock&) = delete;
    table_lock& operator=(const table_lock&) = delete;
    file_t* table;
};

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
    if (!map_of(table)) return errno = EINVAL, -1;
    table_lock lock(table);
    try {
        if (!map_of(table)->emplace(asevid, address).second) return errno = EEXIST, -1;
    } catch (const std::bad_alloc&) {
        return errno = ENOMEM, -1;
    }
    return 0;
}

int asevdb_lookup(file_t* table, asevdb_data_t* record) {
    if (!map_of(table) || !record) return errno = EINVAL, -1;
    table_lock lock(table);
    const auto it = map_of(table)->find(record->asevid);
    if (it == map_of(table)->end()) return 0;
    record->address = it->second;
    // The callback runs while the row is held: a delete waits for it.
    if (record->callback) record->callback(table, it->second, record);
    return 1;
}

int asevdb_delete(file_t* table, uint64_t asevid, void (*destroy)(void*), void* arg) {
    if (!map_of(table)) {
        if (destroy) destroy(arg);
        return errno = EINVAL, -1;
    }
    table_lock lock(table);
    const size_t erased = map_of(table)->erase(asevid);
    if (destroy) destroy(arg);
    if (erased == 0) return errno = ENOENT, -1;
    return 0;
}
