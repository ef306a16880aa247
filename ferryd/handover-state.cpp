// The bytes of the state handed over across a restart (layout in the
// header). Writing appends to one string sized up front; reading walks the
// bytes with a cursor that stops at the first field past their end, and
// takes a count only when the bytes left can hold that many entries.
#include "handover-state.h"

#include <bit>
#include <cstring>

namespace {

// Rules out mixed byte orders, so that in to_little "not little" means big and a plain byte swap
// is enough.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

// Exactly eight characters with no terminating zero, so it is compared and copied by its size,
// never as a C string.
constexpr char kMagic[8] = {'f', 'e', 'r', 'r', 'y', 's', 't', 't'};

// The conversion is its own inverse, so writer and reader share it. On a big-endian machine 0x0102
// becomes 0x0201, which lies in memory as 02 01, the same bytes a little-endian machine writes.
template <typename T>
T to_little(T v) {
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
    } else {
        return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
    }
}

// Appends to a string it does not own, which must outlive it. The type passed to put decides how
// many bytes a field takes, so changing a field's type in the state changes the format.
class writer {
  public:
    explicit writer(std::string& out) : out_(out) {}
    template <typename T>
    void put(T v) {
        const T le = to_little(v);
        out_.append(reinterpret_cast<const char*>(&le), sizeof le);
    }
    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    void count(size_t n) { put(static_cast<uint32_t>(n)); }
    void bytes(const std::string& s) {
        count(s.size());
        out_.append(s);
    }
    // The offset from the start of the string, including what was there before the writer;
    // handover_encode takes its section positions from it.
    size_t size() const { return out_.size(); }

  private:
    std::string& out_;
};

// Fields read in order; once one runs past the end, `ok` is false and every
// later read gives zero.
class reader {
  public:
    explicit reader(std::span<const char> bytes) : at_(bytes.data()), left_(bytes.size()) {}
    // Public because the get_ functions also clear it when a field was read but its value is out
    // of range.
    bool ok = true;
    size_t left() const { return left_; }

    template <typename T>
    T get() {
        T v{};
        if (!take(sizeof v)) return v;
        // take has already moved the cursor past the field, hence the step back. The copy is
        // needed because fields are packed and may lie unaligned.
        memcpy(&v, at_ - sizeof v, sizeof v);
        return to_little(v);
    }
    uint8_t u8() { return get<uint8_t>(); }
    bool flag() { return u8() != 0; }
    // A count of entries at least `min_size` bytes each: zero (and not ok)
    // when the bytes left cannot hold them.
    size_t count(size_t min_size) {
        const size_t n = get<uint32_t>();
        // Checked before the caller sizes a vector, so a damaged count cannot ask for a huge
        // allocation. With 100 bytes left and entries of 32, three pass and four do not. Dividing
        // avoids the overflow a multiplication could have.
        if (!ok || (min_size > 0 && n > left_ / min_size)) {
            ok = false;
            return 0;
        }
        return n;
    }
    std::string bytes() {
        // After a failed count n is zero but ok is false, so take refuses and the result is an
        // empty string.
        const size_t n = count(1);
        if (!take(n)) return {};
        return std::string(at_ - n, n);
    }

  private:
    bool take(size_t n) {
        if (!ok || n > left_) {
            ok = false;
            return false;
        }
        at_ += n;
        left_ -= n;
        return true;
    }
    const char* at_;
    size_t left_;
};

// ---- envelope ----

void put_connection(writer& w, const handover_connection_t& c) {
    w.put(c.asevid);
    w.bytes(c.in);
    w.count(c.out.size());
    for (const std::string& a : c.out) w.bytes(a);
    w.flag(c.close_when_flushed);
}

// Holds what a reader needs even when it cannot use the body: connections, owed answers and chunks
// to set back. get_envelope must read the same fields in the same order.
void put_envelope(writer& w, const handover_state_t& s) {
    w.put(s.next_asevid);
    w.count(s.connections.size());
    for (const handover_connection_t& c : s.connections) put_connection(w, c);
    w.count(s.owed.size());
    for (const handover_owed_t& o : s.owed) {
        w.put(o.asevid);
        w.put(o.req);
        w.u8(o.op);
        w.u8(o.kind);
    }
    w.count(s.chunks.size());
    for (const handover_chunks_t& c : s.chunks) {
        w.put(c.ino);
        w.put(c.mtime);
        w.put(c.first);
        w.put(c.count);
    }
}

bool get_envelope(reader& r, handover_state_t* s) {
    s->next_asevid = r.get<uint64_t>();
    // The smallest connection takes 17 bytes: the number, the length of the input, the count of
    // answers and the flag.
    s->connections.resize(r.count(8 + 4 + 4 + 1));
    for (handover_connection_t& c : s->connections) {
        c.asevid = r.get<int64_t>();
        c.in = r.bytes();
        c.out.resize(r.count(4));
        for (std::string& a : c.out) a = r.bytes();
        c.close_when_flushed = r.flag();
        // A negative number makes the whole envelope malformed, not just this connection, since
        // later reads then give zero and the final check fails.
        if (c.asevid < 0) r.ok = false;
    }
    // Number, request, op and kind: 14 bytes, with no variable part.
    s->owed.resize(r.count(8 + 4 + 2));
    for (handover_owed_t& o : s->owed) {
        o.asevid = r.get<int64_t>();
        o.req = r.get<uint32_t>();
        o.op = r.u8();
        o.kind = r.u8();
        if (o.kind > HANDOVER_ANSWER_CONTENT) r.ok = false;
    }
    s->chunks.resize(r.count(32));
    for (handover_chunks_t& c : s->chunks) {
        c.ino = r.get<uint64_t>();
        c.mtime = r.get<int64_t>();
        c.first = r.get<uint64_t>();
        c.count = r.get<uint64_t>();
    }
    // Bytes left over are refused too, as they mean that the writer laid the fields out
    // differently.
    return r.ok && r.left() == 0;
}

// ---- body ----

void put_event(writer& w, const handover_event_t& e) {
    w.put(e.asevid);
    w.put(e.ino);
    w.put(e.req_from);
    w.put(e.op_from);
    w.put(e.req_to);
    w.u8(e.op_to);
    w.put(e.mtime);
    w.flag(e.nonblocking);
    w.flag(e.priority_change);
    w.u8(e.answer);
    const download_claim_t& c = e.claim;
    // Four booleans share one byte: a claim that is kept and streaming is stored as 1 + 4 = 5.
    // get_event tests the same bits.
    w.u8(static_cast<uint8_t>((c.kept ? 1 : 0) | (c.refresh ? 2 : 0) | (c.streaming ? 4 : 0) |
                              (c.whole_range ? 8 : 0)));
    w.put(c.offset);
    w.put(c.len);
    w.put(c.mtime);
    w.u8(c.power);
    w.count(c.moved.size());
    for (const chunk_run_t& run : c.moved) {
        w.put(run.first);
        w.put(run.count);
    }
    w.bytes(e.packet);
}

bool get_event(reader& r, handover_event_t* e) {
    e->asevid = r.get<int64_t>();
    e->ino = r.get<int64_t>();
    e->req_from = r.get<uint32_t>();
    e->op_from = r.get<uint32_t>();
    e->req_to = r.get<uint32_t>();
    e->op_to = r.u8();
    e->mtime = r.get<int64_t>();
    e->nonblocking = r.flag();
    e->priority_change = r.flag();
    e->answer = r.u8();
    download_claim_t& c = e->claim;
    const uint8_t flags = r.u8();
    c.kept = flags & 1;
    c.refresh = flags & 2;
    c.streaming = flags & 4;
    c.whole_range = flags & 8;
    c.offset = r.get<int64_t>();
    c.len = r.get<int64_t>();
    c.mtime = r.get<int64_t>();
    c.power = r.u8();
    c.moved.resize(r.count(16));
    // Kept apart from ok, so a bad run does not stop the reading; the verdict falls at the end.
    // The second test keeps first + count from wrapping: a run of one chunk starting at UINT64_MAX
    // is refused.
    bool runs_ok = true;
    for (chunk_run_t& run : c.moved) {
        run.first = r.get<uint64_t>();
        run.count = r.get<uint64_t>();
        // No registration moves more chunks than a request can name.
        runs_ok = runs_ok && run.count <= UINT32_MAX && run.first <= UINT64_MAX - run.count;
    }
    e->packet = r.bytes();
    // 63 is the largest shift a 64-bit value allows, so a greater power is refused here.
    return r.ok && runs_ok && e->answer <= ANSWER_DATA_OWED && c.power <= 63;
}

// The address in the record means nothing in another process, so it is not written; the index into
// the events takes its place. Both lists must keep the order used in get_record.
void put_record(writer& w, const handover_record_t& rec) {
    const downloaddb_stored_t& s = rec.stored;
    const downloaddb_data_t& d = s.rec;
    w.put(rec.event);
    for (int64_t v : {d.ino, d.offset, d.len, d.end, d.queue_time, d.start_time, d.complete_time,
                      d.mtime, s.progress_time, s.announced})
        w.put(v);
    for (uint8_t v : {d.activated, d.streaming_download, d.notify_event, d.chunksize_power,
                      d.readdone, d.nonblocking, d.joined})
        w.u8(v);
}

// 91 bytes: the event index, ten 64-bit fields and seven single bytes. It must follow the lists in
// put_record and get_record, as it bounds the record count when reading.
constexpr size_t kRecordSize = 4 + 10 * 8 + 7;

bool get_record(reader& r, handover_record_t* rec, size_t events) {
    rec->event = r.get<uint32_t>();
    downloaddb_stored_t& s = rec->stored;
    downloaddb_data_t& d = s.rec;
    // Fields the state does not carry, such as the address, start from their defaults and not from
    // whatever the caller's record held.
    d = downloaddb_data_t{};
    for (int64_t* v : {&d.ino, &d.offset, &d.len, &d.end, &d.queue_time, &d.start_time,
                       &d.complete_time, &d.mtime, &s.progress_time, &s.announced})
        *v = r.get<int64_t>();
    for (uint8_t* v : {&d.activated, &d.streaming_download, &d.notify_event, &d.chunksize_power,
                       &d.readdone, &d.nonblocking, &d.joined})
        *v = r.u8();
    // The index must be below the number of events, because restore_records uses it on its vector
    // without a check of its own. With no events, any record makes the body malformed.
    return r.ok && rec->event < events && d.offset >= -1 && d.len >= 0 && d.chunksize_power <= 63;
}

void put_body(writer& w, const handover_state_t& s) {
    w.put(s.sync_holder);
    w.flag(s.sync_connected);
    w.count(s.counters.size());
    for (uint64_t c : s.counters) w.put(c);
    // Events go before records, since get_record needs their number to check each index.
    w.count(s.events.size());
    for (const handover_event_t& e : s.events) put_event(w, e);
    w.count(s.records.size());
    for (const handover_record_t& rec : s.records) put_record(w, rec);
}

bool get_body(reader& r, handover_state_t* s) {
    s->sync_holder = r.get<int32_t>();
    s->sync_connected = r.flag();
    // The number of counters is free: restore_body takes as many as both sides have.
    s->counters.resize(r.count(8));
    for (uint64_t& c : s->counters) c = r.get<uint64_t>();
    // This comes to 68 bytes, a little below the 74 that get_event reads for an event with no runs
    // and no packet. A low bound is enough here, as it limits the resize and each field is still
    // checked when read.
    s->events.resize(r.count(8 * 6 + 4 * 3 + 8));
    for (handover_event_t& e : s->events)
        if (!get_event(r, &e)) return false;
    s->records.resize(r.count(kRecordSize));
    for (handover_record_t& rec : s->records)
        if (!get_record(r, &rec, s->events.size())) return false;
    return r.ok && r.left() == 0;
}

// An estimate for reserving memory only. Events with large packets may exceed 128 bytes, and the
// string then grows as usual.
size_t body_size_hint(const handover_state_t& s) {
    return 64 + s.counters.size() * 8 + s.events.size() * 128 + s.records.size() * kRecordSize;
}

size_t envelope_size_hint(const handover_state_t& s) {
    size_t n = 64 + s.owed.size() * 14 + s.chunks.size() * 32;
    for (const handover_connection_t& c : s.connections) {
        n += 32 + c.in.size();
        for (const std::string& a : c.out) n += 4 + a.size();
    }
    return n;
}

// The fields take 56 bytes when written, 64 with the magic. kHandoverHeaderSize has to cover that:
// get_header fails if its bytes run out before the last field.
struct header {
    uint32_t envelope_version;
    uint32_t body_version;
    uint64_t envelope_at, envelope_len, body_at, body_len;
    uint64_t envelope_sum, body_sum;
};

// Overwrites the space already set aside at the front of the string. The replaced and new bytes
// have equal length, so the sections stay at the offsets the header names. A writer can only
// append, hence the separate string.
void put_header(std::string& out, const header& h) {
    out.replace(0, sizeof kMagic, kMagic, sizeof kMagic);
    std::string fields;
    writer w(fields);
    w.put(h.envelope_version);
    w.put(h.body_version);
    for (uint64_t v :
         {h.envelope_at, h.envelope_len, h.body_at, h.body_len, h.envelope_sum, h.body_sum})
        w.put(v);
    out.replace(sizeof kMagic, fields.size(), fields);
}

bool get_header(std::span<const char> bytes, header* h) {
    // The size is tested first, so the comparison and the subspan below stay inside the bytes.
    // Empty input ends here.
    if (bytes.size() < kHandoverHeaderSize || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return false;
    reader r(bytes.subspan(sizeof kMagic, kHandoverHeaderSize - sizeof kMagic));
    h->envelope_version = r.get<uint32_t>();
    h->body_version = r.get<uint32_t>();
    for (uint64_t* v : {&h->envelope_at, &h->envelope_len, &h->body_at, &h->body_len,
                        &h->envelope_sum, &h->body_sum})
        *v = r.get<uint64_t>();
    return r.ok;
}

// Whether [at, at + len) lies inside `size` bytes, after the header.
bool section_fits(uint64_t at, uint64_t len, size_t size) {
    // The order matters: once at <= size holds, size - at cannot wrap. With size 100 and at 90, a
    // len of 20 fails against 10, and a huge len fails as well, where at + len could wrap around
    // and pass.
    return at >= kHandoverHeaderSize && at <= size && len <= size - at;
}

// subspan does not check its range, so section_fits must have accepted the values first, or they
// must come from the writer itself.
std::span<const char> section(std::span<const char> bytes, uint64_t at, uint64_t len) {
    return bytes.subspan(static_cast<size_t>(at), static_cast<size_t>(len));
}

}  // namespace

uint64_t handover_checksum(std::span<const char> bytes) {
    // FNV-1a over little-endian 8-byte words, then the bytes left: eight
    // times the speed of the byte-wise form, which took most of the time of
    // writing and reading a state of 10,000 records.
    constexpr uint64_t kPrime = 1099511628211ull;
    uint64_t h = 14695981039346656037ull;
    size_t at = 0;
    // An input of 20 bytes takes two rounds here and four in the loop below.
    for (; at + 8 <= bytes.size(); at += 8) {
        uint64_t word;
        memcpy(&word, bytes.data() + at, sizeof word);
        // Converted so that the sum is the same on machines of either byte order.
        h = (h ^ to_little(word)) * kPrime;
    }
    // Without the cast, a negative char would be sign-extended and change the upper bits of the
    // sum as well.
    for (; at < bytes.size(); at++) h = (h ^ static_cast<uint8_t>(bytes[at])) * kPrime;
    return h;
}

std::string handover_encode(const handover_state_t& state) {
    std::string out;
    out.reserve(kHandoverHeaderSize + envelope_size_hint(state) + body_size_hint(state));
    // Sets the header's space aside. It is filled in last, because lengths and checksums are known
    // only once both sections are written.
    out.resize(kHandoverHeaderSize);
    writer w(out);
    header h{kHandoverEnvelopeVersion, kHandoverBodyVersion, 0, 0, 0, 0, 0, 0};
    h.envelope_at = w.size();
    put_envelope(w, state);
    h.envelope_len = w.size() - h.envelope_at;
    h.body_at = w.size();
    put_body(w, state);
    h.body_len = w.size() - h.body_at;
    // Taken after the last append, since appending may move the string's memory and leave an
    // earlier span dangling.
    const std::span<const char> all(out.data(), out.size());
    h.envelope_sum = handover_checksum(section(all, h.envelope_at, h.envelope_len));
    h.body_sum = handover_checksum(section(all, h.body_at, h.body_len));
    put_header(out, h);
    return out;
}

// Reads in steps, each allowing the next: header, envelope, body. With HANDOVER_READ_NOTHING the
// state is empty, with HANDOVER_READ_ENVELOPE only the envelope's fields are filled, and in both
// cases `why` gives the reason.
handover_read_t handover_decode(std::span<const char> bytes, handover_state_t* state,
                                std::string* why) {
    *state = handover_state_t{};
    why->clear();
    header h{};
    if (!get_header(bytes, &h)) {
        *why = "not a state of this agent (no header)";
        return HANDOVER_READ_NOTHING;
    }
    // Only an equal version is accepted, so a newer format is refused just like an older one.
    if (h.envelope_version != kHandoverEnvelopeVersion) {
        *why = "envelope format " + std::to_string(h.envelope_version) + " is not one it reads (" +
               std::to_string(kHandoverEnvelopeVersion) + ")";
        return HANDOVER_READ_NOTHING;
    }
    if (!section_fits(h.envelope_at, h.envelope_len, bytes.size()) ||
        handover_checksum(section(bytes, h.envelope_at, h.envelope_len)) != h.envelope_sum) {
        *why = "envelope damaged";
        return HANDOVER_READ_NOTHING;
    }
    reader envelope(section(bytes, h.envelope_at, h.envelope_len));
    if (!get_envelope(envelope, state)) {
        *state = handover_state_t{};
        *why = "envelope malformed";
        return HANDOVER_READ_NOTHING;
    }
    // Checked after the envelope is read, so an agent with another body format can still adopt the
    // connections and end the requests that are owed an answer.
    if (h.body_version != kHandoverBodyVersion) {
        *why = "format " + std::to_string(h.body_version) + " is not one it reads (" +
               std::to_string(kHandoverBodyVersion) + ")";
        return HANDOVER_READ_ENVELOPE;
    }
    if (!section_fits(h.body_at, h.body_len, bytes.size()) ||
        handover_checksum(section(bytes, h.body_at, h.body_len)) != h.body_sum) {
        *why = "body damaged";
        return HANDOVER_READ_ENVELOPE;
    }
    reader body(section(bytes, h.body_at, h.body_len));
    if (!get_body(body, state)) {
        // get_body may have stopped halfway, so its fields are emptied one by one. The envelope's
        // fields must stay, as the caller still works from them. A new field in the body needs a
        // reset here too.
        state->sync_holder = 0;
        state->sync_connected = false;
        state->counters.clear();
        state->events.clear();
        state->records.clear();
        *why = "body malformed";
        return HANDOVER_READ_ENVELOPE;
    }
    return HANDOVER_READ_ALL;
}
