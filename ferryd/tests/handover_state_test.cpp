// The bytes of the state handed over across a restart: read back whole, and
// what an agent may still read of a state it cannot read whole (a later
// format, damage) is its envelope, or nothing, never a guess.
#include "handover-state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds one state that fills each section with values that are easy to tell apart. The tests
// below compare against its literals (42, 1001, -5, counts of two), so a change here has to be
// carried into their expectations.
handover_state_t sample_state() {
    handover_state_t s;
    s.next_asevid = 42;
    // The length 8 is passed because the literal starts with a NUL byte; without it the string
    // would come out empty and the half-received input would not be exercised.
    s.connections.push_back({7, std::string("\0\0\0\x20half", 8), {"answer one", "two"}, false});
    s.connections.push_back({41, "", {}, true});
    s.owed.push_back({7, 1001, 107, HANDOVER_ANSWER_PLAIN});
    s.owed.push_back({41, 9, 107, HANDOVER_ANSWER_CONTENT});
    // The negative mtime shows up a field that is written or read back as unsigned or too narrow.
    s.chunks.push_back({99, -5, 3, 12});
    s.sync_holder = 1234;
    s.sync_connected = true;
    // UINT64_MAX makes a counter that loses its upper bits, or passes through a signed type,
    // differ after the round trip.
    s.counters = {1, 2, 3, UINT64_MAX};
    // The event agrees with the entries above: connection 7, request 1001 and op 107 are the first
    // owed answer, and inode 99 with mtime -5 is the chunk entry.
    handover_event_t e;
    e.asevid = 7;
    e.ino = 99;
    e.req_from = 1001;
    e.op_from = 107;
    e.req_to = 77;
    e.op_to = 55;
    e.mtime = -5;
    e.nonblocking = false;
    e.priority_change = true;
    e.answer = ANSWER_OWED;
    e.claim.kept = true;
    e.claim.whole_range = true;
    // The claim is the same range in bytes and in chunks: with power 12 a chunk is 4096 bytes, so
    // offset 12288 is chunk 3 and length 49152 is 12 chunks, which is the {3, 12} in moved.
    e.claim.offset = 12288;
    e.claim.len = 49152;
    e.claim.mtime = -5;
    e.claim.power = 12;
    e.claim.moved = {{3, 12}};
    // Fourteen bytes with embedded NULs, hence the explicit length. The first four hold 14 in
    // big-endian order, the size of the whole packet, and the next four hold 0x3e9, which is 1001,
    // the same as req_from.
    e.packet = std::string("\0\0\0\x0e\0\0\x03\xe9\0\0\0\0\x01\0", 14);
    s.events.push_back(e);
    handover_record_t r{};
    r.event = 0;
    r.stored.rec.ino = 99;
    r.stored.rec.offset = 12288;
    r.stored.rec.len = 4096;
    // The end is inclusive: 12288 + 4096 - 1 = 16383.
    r.stored.rec.end = 16383;
    r.stored.rec.queue_time = 1700000000000000;
    r.stored.rec.start_time = 1700000000000123;
    r.stored.rec.mtime = -5;
    r.stored.rec.activated = 1;
    r.stored.rec.notify_event = 1;
    r.stored.rec.chunksize_power = 12;
    r.stored.rec.nonblocking = 1;
    r.stored.progress_time = 1700000000000456;
    r.stored.announced = 100;
    s.records.push_back(r);
    // The first record was copied into the vector, so r is reused for a second one that differs in
    // offset, length and joined only; an offset of -1 has to survive as a signed value.
    r.stored.rec.offset = -1;
    r.stored.rec.len = 0;
    r.stored.rec.joined = 1;
    s.records.push_back(r);
    return s;
}

// The header's field at `at` set to `value`.
void set_u32(std::string& bytes, size_t at, uint32_t value) {
    // Copied with memcpy since the offset into the string need not be aligned for the type.
    // Nothing checks the bounds: the string must hold at least `at` + 4 bytes.
    memcpy(bytes.data() + at, &value, sizeof value);
}

// Where each section starts and ends, from the header.
uint64_t header_u64(const std::string& bytes, size_t at) {
    uint64_t v;
    memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

}  // namespace

TEST(HandoverState, ReadsBackWhatWasWritten) {
    const handover_state_t s = sample_state();
    const std::string bytes = handover_encode(s);
    handover_state_t got;
    std::string why;
    ASSERT_EQ(handover_decode(bytes, &got, &why), HANDOVER_READ_ALL) << why;
    EXPECT_TRUE(why.empty());
    EXPECT_EQ(got.next_asevid, 42u);
    ASSERT_EQ(got.connections.size(), 2u);
    EXPECT_EQ(got.connections[0].in, s.connections[0].in);
    EXPECT_EQ(got.connections[0].out, s.connections[0].out);
    EXPECT_TRUE(got.connections[1].close_when_flushed);
    ASSERT_EQ(got.owed.size(), 2u);
    EXPECT_EQ(got.owed[1].kind, HANDOVER_ANSWER_CONTENT);
    EXPECT_EQ(got.owed[0].req, 1001u);
    ASSERT_EQ(got.chunks.size(), 1u);
    EXPECT_EQ(got.chunks[0].mtime, -5);
    EXPECT_EQ(got.sync_holder, 1234);
    EXPECT_TRUE(got.sync_connected);
    EXPECT_EQ(got.counters, s.counters);
    ASSERT_EQ(got.events.size(), 1u);
    const handover_event_t& e = got.events[0];
    EXPECT_EQ(e.packet, s.events[0].packet);
    EXPECT_EQ(e.req_to, 77u);
    EXPECT_EQ(e.op_to, 55);
    EXPECT_TRUE(e.priority_change);
    // The sample sets kept and whole_range but not streaming or refresh, so flags swapped or
    // merged in the encoding would fail here.
    EXPECT_TRUE(e.claim.kept && e.claim.whole_range && !e.claim.streaming && !e.claim.refresh);
    ASSERT_EQ(e.claim.moved.size(), 1u);
    EXPECT_EQ(e.claim.moved[0].count, 12u);
    ASSERT_EQ(got.records.size(), 2u);
    EXPECT_EQ(got.records[0].stored.rec.start_time, s.records[0].stored.rec.start_time);
    EXPECT_EQ(got.records[0].stored.progress_time, s.records[0].stored.progress_time);
    EXPECT_EQ(got.records[0].stored.announced, 100);
    EXPECT_EQ(got.records[1].stored.rec.offset, -1);
    EXPECT_EQ(got.records[1].stored.rec.joined, 1);
}

TEST(HandoverState, AStateItCannotReadWholeGivesItsEnvelopeOrNothing) {
    const std::string good = handover_encode(sample_state());
    // Offset 16 of the header holds where the envelope starts and offset 32 where the body starts.
    // Both are read from the intact bytes, and the faults below use them on copies.
    const size_t envelope_at = header_u64(good, 16), body_at = header_u64(good, 32);
    struct fault {
        const char* what;
        std::string bytes;
        handover_read_t expect;
        const char* why;
    };
    // Applies one change to a fresh copy of the good bytes, so that no fault carries over into the
    // next case.
    auto with = [&](auto change) {
        std::string b = good;
        change(b);
        return b;
    };
    // The expected texts spell out versions 2 and 1, so raising kHandoverBodyVersion means
    // changing the first one. The changed envelope byte lies inside the eight-byte next number,
    // where any value would still parse, so only the checksum can tell. The 40-byte case ends
    // before the envelope checksum at offset 48.
    const fault faults[] = {
        {"a later body format",
         with([](std::string& b) { set_u32(b, 12, kHandoverBodyVersion + 1); }),
         HANDOVER_READ_ENVELOPE, "format 2 is not one it reads (1)"},
        {"a byte of the body changed", with([&](std::string& b) { b[body_at + 9] ^= 0x40; }),
         HANDOVER_READ_ENVELOPE, "body damaged"},
        {"the body cut short", good.substr(0, good.size() - 3), HANDOVER_READ_ENVELOPE,
         "body damaged"},
        {"a later envelope format", with([](std::string& b) { set_u32(b, 8, 2); }),
         HANDOVER_READ_NOTHING, "envelope format 2 is not one it reads (1)"},
        {"a byte of the envelope changed", with([&](std::string& b) { b[envelope_at + 3] ^= 1; }),
         HANDOVER_READ_NOTHING, "envelope damaged"},
        {"another file", with([](std::string& b) { b[0] = 'F'; }), HANDOVER_READ_NOTHING,
         "not a state of this agent (no header)"},
        {"only a header's worth", good.substr(0, 40), HANDOVER_READ_NOTHING,
         "not a state of this agent (no header)"},
        {"nothing", "", HANDOVER_READ_NOTHING, "not a state of this agent (no header)"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        handover_state_t got;
        std::string why;
        EXPECT_EQ(handover_decode(f.bytes, &got, &why), f.expect);
        EXPECT_EQ(why, f.why);
        if (f.expect == HANDOVER_READ_ENVELOPE) {
            // What keeps the peers in step, and what they are owed.
            EXPECT_EQ(got.next_asevid, 42u);
            // These must hold even though the body is lost: the sizes are those of sample_state,
            // while events, records and counters belong to the body and have to stay empty rather
            // than half filled.
            ASSERT_EQ(got.connections.size(), 2u);
            EXPECT_EQ(got.connections[0].out.size(), 2u);
            EXPECT_EQ(got.owed.size(), 2u);
            EXPECT_EQ(got.chunks.size(), 1u);
            EXPECT_TRUE(got.events.empty());
            EXPECT_TRUE(got.records.empty());
            EXPECT_TRUE(got.counters.empty());
        } else {
            EXPECT_TRUE(got.connections.empty());
            EXPECT_TRUE(got.owed.empty());
        }
    }
}

// Counts and lengths that the bytes cannot hold are refused before anything
// is allocated for them, even behind a checksum that matches.
TEST(HandoverState, CountsPastTheBytesAreRefusedNotAllocated) {
    // With no connections added, the count that is overwritten below starts out as zero.
    handover_state_t s;
    s.next_asevid = 1;
    std::string bytes = handover_encode(s);
    const size_t envelope_at = header_u64(bytes, 16);
    // The connection count (after the next number) claims 2^32 - 1 entries.
    set_u32(bytes, envelope_at + 8, UINT32_MAX);
    // The checksum is computed again over the altered envelope, whose length is at header offset
    // 24. With the old sum, decoding would end at "envelope damaged" and the count would never be
    // tested.
    const uint64_t sum =
        handover_checksum(std::span<const char>(bytes).subspan(envelope_at, header_u64(bytes, 24)));
    memcpy(bytes.data() + 48, &sum, sizeof sum);
    handover_state_t got;
    std::string why;
    EXPECT_EQ(handover_decode(bytes, &got, &why), HANDOVER_READ_NOTHING);
    EXPECT_EQ(why, "envelope malformed");
    EXPECT_TRUE(got.connections.empty());
}
