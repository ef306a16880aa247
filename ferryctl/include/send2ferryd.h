// The status client's requests: builds the request packet for one status
// operation, exchanges it with the agent and reads the answer's error number
// and text. Any thread may call (ferryctl uses it from its main thread only).
#pragma once

#include <cstddef>
#include <cstdint>

// Request number every status request carries.
inline constexpr uint32_t SEND2FERRYD_REQ = 98765;
// Largest answer the client takes.
inline constexpr size_t SEND2FERRYD_ANSWER_MAX = 4096;
// Largest answer to the metrics and in-flight requests (ops 150 and 151).
inline constexpr size_t SEND2FERRYD_DOCUMENT_MAX = 16u << 20;

// What the attribute reads (ops 109 and 65) ask for; both are null for the
// dump and metrics requests (ops 114, 115, 150 and 151). The caller keeps the strings.
typedef struct send2ferryd {
    const char* file_path;
    const char* xattr_name;
} send2ferryd_t;

// Sends the request `op` to the agent at `sock_path` and returns the answer's
// text as a string released with free, or null when the answer carries no
// text or the exchange failed. `*errno_out` is set to 0, to the error number
// the agent answered, or to the error of the failed exchange. A request that
// could not be built is reported on standard error ("prepare_packet: ...").
char* ferryd_sendrecv(const char* sock_path, uint8_t op, const send2ferryd_t* request,
                      int* errno_out);
// The same within `seconds`; `*answered` tells whether the agent's answer
// came (its error number is then in `*errno_out`) or the exchange failed.
char* ferryd_sendrecv_within(const char* sock_path, uint8_t op, const send2ferryd_t* request,
                             int seconds, int* errno_out, bool* answered);
