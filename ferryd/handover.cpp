// Restarts that hand the peers' connections and their waiting downloads to
// the next agent through the service manager's descriptor store.
//
// Hand-over (end of the exit path, after the drain: no exchange with the
// sync daemon is in flight, the filesystem worker is idle, every answer the
// workers made is on its connection):
//   1. capture: each connection (number, bytes read past its last whole
//      packet, answers not written yet), the download table's records with
//      the request events they refer to, the metrics' counters, the sync
//      daemon the link knew;
//   2. write the state into a memfd and seal it;
//   3. store the listening socket ("listen"), each connection (its number)
//      and the state ("state"): the state last, so that a store holding a
//      state holds every connection it names.
// Take-over (start, before the loop reads anything): read the state, tell
// the store to drop everything it passed (it holds no copy that would keep
// a connection open after this agent closes it, nor hands the state twice),
// adopt each connection under its number, store the records again with a
// table hold on each request event, resume the sync link.
#include "handover.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent-event.h"
#include "agent.h"
#include "fs-channel.h"
#include "handover-state.h"
#include "metrics.h"
#include "notify.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/asevdb.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"
#include "zbcommon/raii.h"
#include "zbcommon/status.h"

namespace {

using clk = std::chrono::steady_clock;
using ll = long long;

constexpr const char* kListenName = "listen";
constexpr const char* kStateName = "state";
// The error a waiting request gets when the state it was kept in cannot be
// read: what a reader saw at every restart before.
constexpr int kUnreadableErrno = EIO;
// A state larger than this is no state of ours.
constexpr off_t kMaxStateBytes = off_t{1} << 32;
// Chunks one run of a state that cannot be read whole may set back.
constexpr uint64_t kMaxResetChunks = uint64_t{1} << 20;

double ms_since(clk::time_point t) {
    return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

// ---------------------------------------------------------------------------
// What the service manager passed at start, until taken over.

struct adopted {
    std::string name;
    int fd;
};
std::vector<adopted> g_adopted;
// Every name passed, to be dropped from the store once taken over.
std::vector<std::string> g_passed_names;

// Takes the descriptor passed under `name` out of the list: -1 when none.
int take_adopted(const char* name) {
    for (auto it = g_adopted.begin(); it != g_adopted.end(); ++it) {
        if (it->name != name) continue;
        const int fd = it->fd;
        g_adopted.erase(it);
        return fd;
    }
    return -1;
}

// A connection's number from its store name: decimal digits only.
bool connection_number(const std::string& name, int64_t* asevid) {
    if (name.empty() || name.size() > 18) return false;
    int64_t n = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    *asevid = n;
    return true;
}

// ---------------------------------------------------------------------------
// The metrics' counters, in the order the state keeps them.

template <typename F>
void for_each_counter(F f) {
    for (auto& c : g_metrics.requests) f(c);
    for (auto& c : g_metrics.answers) f(c);
    f(g_metrics.downloads_upstream);
    f(g_metrics.downloads_joined);
    f(g_metrics.completed_bytes);
    for (auto& c : g_metrics.latency_buckets) f(c);
    f(g_metrics.latency_sum_us);
    f(g_metrics.sync_connects);
    for (auto& c : g_metrics.exchange_buckets) f(c);
    f(g_metrics.exchange_sum_us);
    for (auto& c : g_metrics.fs_failures) f(c);
    for (auto& c : g_metrics.queue_full) f(c);
    f(g_metrics.progress_timeouts);
    f(g_metrics.refused_peers);
}

// ---------------------------------------------------------------------------
// Capture (hand-over).

struct stored_connection {
    int64_t asevid;
    int fd;
};

void collect_connection(void* address, void* arg) {
    static_cast<std::vector<agent_server_event_t*>*>(arg)->push_back(
        static_cast<agent_server_event_t*>(address));
}

// Every connection that is not ending for a failed answer, by number.
void capture_connections(handover_state_t* st, std::vector<stored_connection>* fds) {
    std::vector<agent_server_event_t*> open;
    asevdb_foreach(g_asevdb, collect_connection, &open);
    std::sort(open.begin(), open.end(),
              [](const agent_server_event_t* a, const agent_server_event_t* b) {
                  return a->asevid < b->asevid;
              });
    for (const agent_server_event_t* asev : open) {
        if (asev->close_errno != 0) continue;  // it ends anyway
        handover_connection_t c;
        c.asevid = asev->asevid;
        c.in.assign(asev->in.begin(), asev->in.end());
        for (const std::string& answer : asev->out) c.out.push_back(answer);
        if (!c.out.empty()) c.out.front().erase(0, asev->out_offset);
        c.close_when_flushed = asev->close_when_flushed;
        st->connections.push_back(std::move(c));
        fds->push_back({asev->asevid, asev->fd});
    }
}

struct table_capture {
    std::unordered_map<const void*, uint32_t> index;
    std::vector<const agent_client_event_t*> events;
    std::vector<handover_record_t>* records;
    bool failed = false;
};

int capture_record(const downloaddb_stored_t* stored, void* arg) {
    auto* cap = static_cast<table_capture*>(arg);
    try {
        const auto [it, fresh] =
            cap->index.try_emplace(stored->rec.address, static_cast<uint32_t>(cap->events.size()));
        if (fresh) cap->events.push_back(static_cast<const agent_client_event_t*>(it->first));
        handover_record_t rec{it->second, *stored};
        rec.stored.rec.address = nullptr;
        cap->records->push_back(rec);
    } catch (const std::bad_alloc&) {
        cap->failed = true;
        return 1;
    }
    return 0;
}

handover_event_t event_of(const agent_client_event_t* acev) {
    handover_event_t e;
    e.asevid = acev->asevid;
    e.ino = acev->ino;
    e.req_from = acev->req_from;
    e.op_from = acev->op_from;
    e.req_to = acev->req_to;
    e.op_to = acev->op_to;
    e.mtime = acev->mtime;
    e.nonblocking = acev->nonblocking;
    e.priority_change = acev->priority_change;
    e.answer = acev->answer.load();
    e.claim = acev->claim;
    if (acev->p_to) e.packet.assign(acev->p_to->s->buf, acev->p_to->s->used);
    return e;
}

// What an agent that cannot read the body must still end: the answer a
// request owes (a streaming download's is data, every other plain), and the
// chunks a whole-range download moved to downloading, answered or not.
void note_owed(const handover_event_t& e, handover_state_t* st) {
    if (e.asevid >= 0 && e.answer != ANSWER_GIVEN) {
        const bool content = e.answer == ANSWER_DATA_OWED || e.claim.streaming;
        st->owed.push_back(
            {e.asevid, e.req_from, static_cast<uint8_t>(e.op_from),
             static_cast<uint8_t>(content ? HANDOVER_ANSWER_CONTENT : HANDOVER_ANSWER_PLAIN)});
    }
    if (!e.claim.kept || !e.claim.whole_range || e.ino < 0) return;
    for (const chunk_run_t& run : e.claim.moved)
        st->chunks.push_back({static_cast<uint64_t>(e.ino), e.claim.mtime, run.first, run.count});
}

int capture_table(handover_state_t* st) {
    table_capture cap;
    cap.records = &st->records;
    {
        table_guard held;
        if (downloaddb_foreach_record(g_downloaddb, capture_record, &cap) != 0 || cap.failed) {
            if (cap.failed) errno = ENOMEM;
            return -1;
        }
        // The worker is idle: nothing changes the events while they are read.
        for (const agent_client_event_t* acev : cap.events) st->events.push_back(event_of(acev));
    }
    for (const handover_event_t& e : st->events) note_owed(e, st);
    return 0;
}

int capture(handover_state_t* st, std::vector<stored_connection>* fds) {
    try {
        st->next_asevid = g_asevid;
        capture_connections(st, fds);
        const request_client_t& c = g_syncagent_ctx.client;
        st->sync_holder = c.holder;
        st->sync_connected = c.init > 0;
        for_each_counter([st](const std::atomic<uint64_t>& counter) {
            st->counters.push_back(counter.load(std::memory_order_relaxed));
        });
        return capture_table(st);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

// A sealed memfd holding `bytes`, or -1 with errno.
int sealed_memfd(const std::string& bytes) {
    fd_closer fd(memfd_create("ferryd-state", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) return -1;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return -1;
    return fd.release();
}

// Stores `fd` under `name`, noting the name for a take-back.
int store_one(int fd, const std::string& name, std::vector<std::string>* stored) {
    if (notify_store_fd(fd, name.c_str(), false) != 0) {
        log_error("handover: store %s: %s", name.c_str(), strerror(errno));
        return -1;
    }
    stored->push_back(name);
    return 0;
}

void take_back(const std::vector<std::string>& stored) {
    for (const std::string& name : stored) notify_store_remove(name.c_str());
}

// ---------------------------------------------------------------------------
// Take-over.

// The sealed state passed at start, read whole; `why` says what could not be.
handover_read_t read_state(int fd, handover_state_t* st, std::string* why) {
    fd_closer owned(fd);
    if (fd < 0) {
        *why = "no state was handed over";
        return HANDOVER_READ_NOTHING;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size < 0 ||
        sb.st_size > kMaxStateBytes) {
        *why = "the state is not a file of a state's size";
        return HANDOVER_READ_NOTHING;
    }
    // Sealed, it is what the agent before wrote: nobody could change it since.
    const int seals = fcntl(fd, F_GET_SEALS);
    const int needed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (seals < 0 || (seals & needed) != needed) {
        *why = "the state is not sealed";
        return HANDOVER_READ_NOTHING;
    }
    if (sb.st_size == 0) return handover_decode({}, st, why);
    void* map = mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        *why = std::string("mmap: ") + strerror(errno);
        return HANDOVER_READ_NOTHING;
    }
    const handover_read_t read = handover_decode(
        std::span<const char>(static_cast<const char*>(map), static_cast<size_t>(sb.st_size)), st,
        why);
    munmap(map, static_cast<size_t>(sb.st_size));
    return read;
}

// Adopts each connection of the state that was passed; the rest is closed.
// The number of connections taken over.
size_t restore_connections(struct ev_loop* loop, handover_state_t& st,
                           std::map<int64_t, int>& fds) {
    size_t taken = 0;
    int64_t highest = -1;
    for (handover_connection_t& c : st.connections) {
        highest = std::max(highest, c.asevid);
        const auto it = fds.find(c.asevid);
        if (it == fds.end()) {
            log_info("handover: connection asevid=%lld closed during the restart",
                     static_cast<ll>(c.asevid));
            continue;
        }
        const int fd = it->second;
        fds.erase(it);
        if (asev_adopt(loop, fd, c.asevid, agent_server_read_cb, std::move(c.in), std::move(c.out),
                       c.close_when_flushed))
            taken++;
        else if (errno != ESHUTDOWN)
            log_error("handover: connection asevid=%lld not taken over, errno=%d",
                      static_cast<ll>(c.asevid), errno);
    }
    for (const auto& [asevid, fd] : fds) {
        log_error("handover: connection asevid=%lld is not in the state: closed",
                  static_cast<ll>(asevid));
        close(fd);
    }
    fds.clear();
    // Numbers are never reused: the next one lies past every one handed over.
    g_asevid = std::max<uint64_t>(st.next_asevid, static_cast<uint64_t>(highest + 1));
    return taken;
}

agent_client_event_t* restore_event(const handover_event_t& e) {
    packet_t* p = nullptr;
    if (!e.packet.empty()) {
        p = packet_parse(e.packet.data(), e.packet.size());
        if (!p) return nullptr;
    }
    agent_client_event_t* acev = acev_create(e.asevid, e.op_from, e.req_from, p, e.ino);
    if (!acev) {
        packet_destroy(p);
        return nullptr;
    }
    // A download that needed no exchange freed its packet but keeps its number.
    acev->req_to = e.req_to;
    acev->op_to = e.op_to;
    acev->mtime = e.mtime;
    acev->nonblocking = e.nonblocking;
    acev->priority_change = e.priority_change;
    acev->answer.store(e.answer);
    acev->claim = e.claim;
    return acev;
}

// Records the filesystem worker is storing again; counted in the table's
// status until they are.
std::atomic<int64_t> g_records_restoring{0};

// Stores the records again, each request event held by the table as at its
// registration. -1 when the table refused them (none is stored then).
int restore_records(const std::vector<handover_record_t>& records,
                    const std::vector<agent_client_event_t*>& events) {
    table_guard held;
    if (sqldb_begin_transaction(g_downloaddb->db) != 0) return -1;
    for (const handover_record_t& rec : records) {
        agent_client_event_t* acev = events[rec.event];
        if (!acev) continue;
        downloaddb_stored_t stored = rec.stored;
        stored.rec.address = acev;
        if (downloaddb_restore(g_downloaddb, &stored) != 0) {
            const errno_keeper keep;
            sqldb_rollback_transaction(g_downloaddb->db);
            for (agent_client_event_t* a : events)
                if (a) table_let_go(a);
            return -1;
        }
        table_hold(acev);
    }
    if (sqldb_commit_transaction(g_downloaddb->db) != 0) {
        const errno_keeper keep;
        sqldb_rollback_transaction(g_downloaddb->db);
        for (agent_client_event_t* a : events)
            if (a) table_let_go(a);
        return -1;
    }
    return 0;
}

// Requests the sync daemon had not accepted yet cannot go on: the drain
// ends every exchange first, so there should be none; any there is ends as
// a failed exchange would.
void withdraw_unaccepted(const std::vector<handover_record_t>& records,
                         const std::vector<agent_client_event_t*>& events) {
    std::vector<bool> waiting(events.size(), false);
    for (const handover_record_t& rec : records)
        if (!rec.stored.rec.activated) waiting[rec.event] = true;
    for (size_t i = 0; i < events.size(); i++) {
        if (!waiting[i] || !events[i]) continue;
        log_error("handover: ino=%lld: request not yet accepted by the sync daemon, ended",
                  static_cast<ll>(events[i]->ino));
        withdraw_download_records(events[i], kUnreadableErrno);
        respond_back_by_acev(events[i], kUnreadableErrno, nullptr, "handover_take_over");
    }
}

// The table of a state read whole, stored again by the filesystem worker:
// as the first of its jobs, ahead of every registration and completion the
// next packets bring, while the loop already reads them.
struct table_restore {
    std::vector<handover_record_t> records;
    std::vector<agent_client_event_t*> events;  // the creators' holds
    pid_t sync_holder;
    bool sync_connected;
};

void restore_table(table_restore& r) {
    const clk::time_point start = clk::now();
    const int rc = restore_records(r.records, r.events);
    g_records_restoring.store(0);
    if (rc != 0) log_error("handover: download table not restored, errno=%d", errno);
    if (rc == 0) withdraw_unaccepted(r.records, r.events);
    // The creators' holds; the table's stay with the requests it stores.
    for (agent_client_event_t* acev : r.events) acev_release(acev);
    r.events.clear();
    const bool watch = rc == 0 && !r.records.empty();
    if (rc == 0)
        log_notice("handover: %zu records stored again in %.1f ms", r.records.size(),
                   ms_since(start));
    // The link goes on once the table does, so that a daemon replaced
    // meanwhile ends what it had accepted.
    const pid_t holder = r.sync_holder;
    const bool connected = r.sync_connected;
    loop_post([watch, holder, connected] {
        if (watch) watch_downloads();
        sync_link_resume(holder, connected);
    });
}

// The body: counters now, the request events, and their records by the
// filesystem worker (restore_table). The number of records to store.
size_t restore_body(handover_state_t& st) {
    size_t i = 0;
    for_each_counter([&](std::atomic<uint64_t>& counter) {
        if (i < st.counters.size()) counter.store(st.counters[i], std::memory_order_relaxed);
        i++;
    });
    auto r = std::make_shared<table_restore>();
    r->events.reserve(st.events.size());
    for (const handover_event_t& e : st.events) {
        agent_client_event_t* acev = restore_event(e);
        if (!acev)
            log_error("handover: ino=%lld, req=%u: request not restored, errno=%d",
                      static_cast<ll>(e.ino), e.req_from, errno);
        r->events.push_back(acev);
    }
    r->records = std::move(st.records);
    r->sync_holder = st.sync_holder;
    r->sync_connected = st.sync_connected;
    const size_t n = r->records.size();
    g_records_restoring.store(static_cast<int64_t>(n));
    auto drop = [r] {
        // Torn down before it ran: nothing refers to the events yet.
        g_records_restoring.store(0);
        for (agent_client_event_t* acev : r->events) acev_release(acev);
        r->events.clear();
    };
    if (fs_queue_post([r] { restore_table(*r); }, drop, -1) != 0) {
        log_error("handover: download table not restored, errno=%d", errno);
        drop();
        return 0;
    }
    return n;
}

// A state that cannot be read whole: each request still owed an answer gets
// an error now, and chunks its download had marked downloading go back to
// non-cached (by the filesystem worker), so the next reader asks again.
void end_owed(const handover_state_t& st) {
    for (const handover_owed_t& o : st.owed) {
        agent_client_event_t* acev = acev_create(o.asevid, o.op, o.req, nullptr, -1);
        if (!acev) continue;
        if (o.kind == HANDOVER_ANSWER_CONTENT) {
            acev->answer.store(ANSWER_DATA_OWED);
            respond_content_back_by_acev(acev, kUnreadableErrno, nullptr, 0, "handover_take_over");
        } else {
            respond_back_by_acev(acev, kUnreadableErrno, nullptr, "handover_take_over");
        }
        acev_release(acev);
    }
    if (st.chunks.empty()) return;
    std::vector<handover_chunks_t> chunks = st.chunks;
    fs_queue_post(
        [chunks] {
            for (const handover_chunks_t& c : chunks) {
                if (c.count > kMaxResetChunks || c.first > UINT64_MAX - c.count) continue;
                for (uint64_t index = c.first; index < c.first + c.count; index++) {
                    errno = 0;
                    if (get_chunk_state(c.ino, static_cast<time_t>(c.mtime), index) !=
                        CHUNKMAP_DOWNLOADING)
                        continue;
                    if (set_chunk_state(c.ino, static_cast<time_t>(c.mtime), index,
                                        CHUNKMAP_NONCACHED) != 0)
                        log_error("ino=%llu (mtime=%lld): set_chunk_state, errno=%d",
                                  static_cast<unsigned long long>(c.ino), static_cast<ll>(c.mtime),
                                  errno);
                }
            }
        },
        {}, -1);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

void adopt_descriptors(void) {
    char** names = nullptr;
    const int n = sd_listen_fds_with_names(1, &names);
    if (n < 0) {
        log_error("sd_listen_fds_with_names: %s", strerror(-n));
        return;
    }
    for (int i = 0; i < n; i++) {
        const char* name = names && names[i] ? names[i] : "unknown";
        g_adopted.push_back({name, SD_LISTEN_FDS_START + i});
        g_passed_names.push_back(name);
    }
    if (names) {
        for (int i = 0; i < n; i++) free(names[i]);
        free(names);
    }
    if (n > 0) log_notice("handover: the service manager passed %d descriptors", n);
}

void take_over(struct ev_loop* loop) {
    const clk::time_point start = clk::now();
    const int state_fd = take_adopted(kStateName);
    std::map<int64_t, int> fds;
    for (const adopted& a : g_adopted) {
        int64_t asevid = 0;
        if (connection_number(a.name, &asevid) && fds.emplace(asevid, a.fd).second) continue;
        log_error("handover: descriptor %d passed as \"%s\" is none of ours: closed", a.fd,
                  a.name.c_str());
        close(a.fd);
    }
    g_adopted.clear();

    handover_state_t st;
    std::string why;
    const handover_read_t read = read_state(state_fd, &st, &why);
    // The store hands a state over once: nothing stays in it that would
    // outlive this agent (a connection it closes must end for its peer), nor
    // be handed again to the next one if this one ends before its own
    // hand-over (requests it answered would be answered twice).
    for (const std::string& name : g_passed_names) notify_store_remove(name.c_str());
    notify_store_done();
    g_passed_names.clear();
    size_t taken = 0;
    size_t records = 0;
    if (read == HANDOVER_READ_NOTHING) {
        log_error("handover: the state passed cannot be read (%s): %zu connections closed",
                  why.c_str(), fds.size());
        for (const auto& [asevid, fd] : fds) close(fd);
    } else {
        taken = restore_connections(loop, st, fds);
        if (read == HANDOVER_READ_ALL) {
            records = restore_body(st);
        } else {
            log_error(
                "handover: the state passed cannot be read whole (%s): %zu waiting requests "
                "answered with an error",
                why.c_str(), st.owed.size());
            end_owed(st);
        }
    }
    log_notice("handover: took over %zu connections, %zu requests and %zu records in %.1f ms",
               taken, read == HANDOVER_READ_ALL ? st.events.size() : size_t{0}, records,
               ms_since(start));
}

int store(unsigned room, int listen_fd) {
    const clk::time_point start = clk::now();
    handover_state_t st;
    std::vector<stored_connection> fds;
    if (capture(&st, &fds) != 0) {
        log_error("handover: state not captured, errno=%d", errno);
        return -1;
    }
    if (fds.size() + 2 > room) {
        log_error(
            "handover: %zu connections and the state need %zu places in the descriptor store, "
            "it has %u: the connections end",
            fds.size(), fds.size() + 2, room);
        errno = ENOSPC;
        return -1;
    }
    std::string bytes;
    try {
        bytes = handover_encode(st);
    } catch (const std::bad_alloc&) {
        log_error("handover: state not written, errno=%d", ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    fd_closer state(sealed_memfd(bytes));
    if (!state.valid()) {
        log_error("handover: memfd for the state: %s", strerror(errno));
        return -1;
    }
    // Nothing of it may fail for memory once the first descriptor is stored.
    std::vector<std::string> names;
    names.reserve(fds.size());
    for (const stored_connection& c : fds) names.push_back(std::to_string(c.asevid));
    std::vector<std::string> stored;
    stored.reserve(fds.size() + 2);
    bool ok = store_one(listen_fd, kListenName, &stored) == 0;
    for (size_t i = 0; ok && i < fds.size(); i++) ok = store_one(fds[i].fd, names[i], &stored) == 0;
    if (ok) ok = store_one(state.get(), kStateName, &stored) == 0;
    if (!ok) {
        const errno_keeper keep;
        take_back(stored);
        notify_store_done();
        return -1;
    }
    notify_store_done();
    log_notice(
        "handover: stored the listening socket, %zu connections and %zu bytes of state (%zu "
        "requests, %zu records) in %.1f ms",
        fds.size(), bytes.size(), st.events.size(), st.records.size(), ms_since(start));
    return 0;
}

}  // namespace

void handover_adopt_descriptors(void) {
    try {
        adopt_descriptors();
    } catch (const std::bad_alloc&) {
        log_error("handover: descriptors passed not taken, errno=%d", ENOMEM);
    }
}

int handover_listening_socket(void) {
    return take_adopted(kListenName);
}

int64_t handover_records_pending(void) {
    return g_records_restoring.load();
}

void handover_take_over(struct ev_loop* loop) {
    if (g_passed_names.empty()) return;
    try {
        take_over(loop);
    } catch (const std::bad_alloc&) {
        log_error("handover: take-over not finished, errno=%d", ENOMEM);
    }
}

int handover_store(struct ev_loop*, int listen_fd) {
    const unsigned room = notify_store_size();
    if (room == 0 || listen_fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    try {
        return store(room, listen_fd);
    } catch (const std::bad_alloc&) {
        log_error("handover: not handed over, errno=%d", ENOMEM);
        errno = ENOMEM;
        return -1;
    }
}
