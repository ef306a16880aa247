// The state one agent hands to the next across a restart, and its bytes:
// plain records in, bytes out (handover_encode), and back (handover_decode).
// Pure functions of their arguments; any thread may call them. The hand-over
// itself (what is captured, stored and restored) is handover.h's.
//
// Layout (every integer little-endian; docs/agent.md, "Restarts"):
//
//   header, 64 bytes:
//     0  magic "ferrystt"          32 body offset (u64)
//     8  envelope version (u32)    40 body length (u64)
//     12 body version (u32)        48 envelope checksum (u64)
//     16 envelope offset (u64)     56 body checksum (u64)
//     24 envelope length (u64)
//   envelope: what every later agent must still read, so that it can keep
//     serving the peers whatever else it cannot read: the next connection
//     number, each connection (number, bytes read past its last whole
//     packet, answers not written yet), the answers still owed (connection,
//     op, request number, kind) and the chunk runs downloads had moved to
//     downloading.
//   body: the download table's records and the request events they refer to,
//     the sync link, the metrics' counters.
//
// A checksum (64-bit FNV-1a over 8-byte words) covers each section; the header's fields are
// checked against each other and the size. A new envelope version is never
// made: fields are only ever added to the body, under a new body version.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agent-event.h"
#include "zbcommon/downloaddb.h"

inline constexpr uint32_t kHandoverEnvelopeVersion = 1;
inline constexpr uint32_t kHandoverBodyVersion = 1;
inline constexpr size_t kHandoverHeaderSize = 64;
// Offsets of the header's fields, for the tests' fault injection.
inline constexpr size_t kHandoverBodyVersionAt = 12;
inline constexpr size_t kHandoverEnvelopeVersionAt = 8;

typedef struct handover_connection {
    int64_t asevid = 0;
    std::string in;                   // bytes read past its last whole packet
    std::vector<std::string> out;     // answers not written yet, in order; the first one's
                                      // written part already cut off
    bool close_when_flushed = false;  // it ends once they are written
} handover_connection_t;

// An answer a request still owes: what a refusing agent answers with an error.
typedef enum handover_answer_kind {
    HANDOVER_ANSWER_PLAIN = 0,    // op 201 or 202
    HANDOVER_ANSWER_CONTENT = 1,  // op 205: a streaming download's data
} handover_answer_kind_t;

typedef struct handover_owed {
    int64_t asevid;
    uint32_t req;
    uint8_t op;
    uint8_t kind;  // handover_answer_kind_t
} handover_owed_t;

// Chunks of a file version a registration moved to downloading itself.
typedef struct handover_chunks {
    uint64_t ino;
    int64_t mtime;
    uint64_t first;
    uint64_t count;
} handover_chunks_t;

// A request event the download table refers to.
typedef struct handover_event {
    int64_t asevid = -1;
    int64_t ino = -1;
    uint32_t req_from = 0;
    uint32_t op_from = 0;
    uint32_t req_to = 0;  // the request built for the sync daemon, kept past its packet
    uint8_t op_to = 0;
    int64_t mtime = 0;
    bool nonblocking = false;
    bool priority_change = false;
    uint8_t answer = ANSWER_OWED;  // answer_state_t
    download_claim_t claim{};
    std::string packet;  // the request built for the sync daemon; empty: none
} handover_event_t;

// A record of the download table; `event` indexes handover_state_t::events
// (stored.rec.address is not kept).
typedef struct handover_record {
    uint32_t event;
    downloaddb_stored_t stored;
} handover_record_t;

typedef struct handover_state {
    // Envelope.
    uint64_t next_asevid = 0;
    std::vector<handover_connection_t> connections;
    std::vector<handover_owed_t> owed;
    std::vector<handover_chunks_t> chunks;
    // Body.
    int32_t sync_holder = 0;  // pid that held the sync daemon's pidfile lock; 0: none seen
    bool sync_connected = false;
    std::vector<uint64_t> counters;  // handover.cpp fixes their order
    std::vector<handover_event_t> events;
    std::vector<handover_record_t> records;
} handover_state_t;

typedef enum handover_read {
    HANDOVER_READ_ALL = 0,       // every field filled
    HANDOVER_READ_ENVELOPE = 1,  // the body cannot be read (version, damage): the
                                 // envelope's fields only
    HANDOVER_READ_NOTHING = 2,   // not a state this agent can read at all
} handover_read_t;

// The bytes of `state`, header included.
std::string handover_encode(const handover_state_t& state);
// Reads `bytes` into `state` (cleared first) as far as it can; `why` says
// what could not be read (empty for HANDOVER_READ_ALL). Never reads past
// `bytes` nor allocates beyond what they can hold.
handover_read_t handover_decode(std::span<const char> bytes, handover_state_t* state,
                                std::string* why);
// 64-bit FNV-1a of `bytes` taken as little-endian 8-byte words, then the
// bytes left one by one.
uint64_t handover_checksum(std::span<const char> bytes);
