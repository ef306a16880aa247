// Configuration of a mount: one JSON object read once at start. The main
// thread loads it; afterwards it is read-only and any thread may read it.
//
// Keys, kinds and defaults: see docs/configuration.md. Bad input gives EINVAL
// and one line on standard error naming the file and the key; a missing file
// ENOENT. Relative paths in string options (all but `sid`, which is not a
// path) are taken relative to the file's directory.
#pragma once

#include <cstdint>

enum conf_opt {
    OPT_FERRYD_SOCKET = 0,
    OPT_SYNCAGENT_SOCKET,
    OPT_METADATA,
    OPT_CACHE,
    OPT_FILEDB,
    OPT_CACHEDB,
    OPT_DIRPRIODB,
    OPT_FILETASKDB,
    OPT_DIRTASKDB,
    OPT_SID,
    OPT_FUSE_SOCKET_TIMEOUT,
    OPT_FERRYD_SOCKET_TIMEOUT,
    OPT_CHUNK_DOWNLOAD_TIMEOUT,
    OPT_REFRESH_FOLDER_TIMEOUT,
    OPT_LATENCY_LOG,
    OPT_LATENCY_LOG_LEVEL,
    OPT_LATENCY_LOG_SIZE,
    OPT_LATENCY_NUM_KEEP_LOGS,
    OPT_CONFIG_LOG,
    OPT_CONFIG_LOG_LEVEL,
    OPT_CONFIG_LOG_SIZE,
    OPT_CONFIG_NUM_KEEP_LOGS,
    OPT_LOG,
    OPT_LOG_LEVEL,
    OPT_LOG_SIZE,
    OPT_NUM_KEEP_LOGS,
    OPT_PIDFILE,
    OPT_AUTO_UPDATE,
    OPT_PRE_DOWNLOAD,
    OPT_DIRTY_DATA_RATIO,
    OPT_PIN_DATA_RATIO,
    OPT_CACHE_WATERMARK,
    OPT_WRITECACHE_LOW_WATERMARK,
    // The agent's bound on a peer that stalls inside a packet or does not
    // take its answers, milliseconds (0: no bound).
    OPT_PEER_IO_TIMEOUT_MS,
    // Bytes of answers queued on one connection before it is closed.
    OPT_ANSWER_QUEUE_LIMIT,
    // Seconds a download may go without a progress notice before it is ended.
    OPT_DOWNLOAD_PROGRESS_TIMEOUT,
    // Most chunks one download request may register.
    OPT_MAX_DOWNLOAD_CHUNKS,
    // Bound of each request queue: jobs waiting, and the bytes they hold.
    OPT_QUEUE_MAX_JOBS,
    OPT_QUEUE_MAX_BYTES,
    // Group whose members may use the agent's socket besides root and its user.
    OPT_SOCKET_GROUP,
    // Seconds SIGTERM waits for the workers before the process exits anyway.
    OPT_SHUTDOWN_TIMEOUT,
    // Bytes of answers queued on all connections together before the agent
    // stops reading from the peers whose answers wait.
    OPT_ANSWER_TOTAL_LIMIT,
    OPT_MAX,
};

typedef enum whoami { IAM_FUSE = 0, IAM_FERRYD = 1, IAM_SYNCAGENT = 2 } whoami_t;

enum conf_kind_t { CONF_STRING = 0, CONF_UNSIGNED = 1 };

typedef struct conf_value {
    const char* key;
    int kind;    // conf_kind_t
    char* s;     // CONF_STRING: the value, null when the key is missing
    uint32_t u;  // CONF_UNSIGNED: the value or its default
} conf_value_t;

typedef struct confs {
    conf_value_t opts[OPT_MAX];
    char* path;  // the file that was read
} confs_t;

// Default folder of configuration files when ZB_CONF_DIR is unset.
#define ZB_DEFAULT_CONF_DIR "/mnt/ext/opt/zenbrook/conf/cloud"

// `path` null: <conf dir>/<g_zb_mode>_<sid>.json. `flags` must be 0.
confs_t* confs_create(const char* path, int flags, const char* sid, whoami_t who);
void confs_destroy(confs_t* confs);

// The string of option `opt`, null when unset or not a string option.
const char* confs_string(const confs_t* confs, int opt);
// The unsigned value of option `opt`, 0 when not an unsigned option.
uint32_t confs_unsigned(const confs_t* confs, int opt);
// The configuration key of `opt`, null when out of range.
const char* confs_key(int opt);

// Settings of the mount shared by the programs and libraries that embed this
// one; the embedding program fills them before other threads start.
extern int g_zb_mode;  // zb_mode_t; also picks the default configuration file
extern const char* g_cachedir;
