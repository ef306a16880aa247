// Bookkeeping of requests sent and answers received by the traffic
// targets: every answer names a request that was sent and that has not been
// answered yet; at the end, every request that cannot be parked waiting for
// a download has been answered. The fuzzing thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

#include "fuzz_check.h"
#include "zbpacket/krpc.h"
#include "zbpacket/packet.h"

namespace ferry_fuzz {

class answer_ledger {
  public:
    // A request whose answer is due; `may_wait` when it can stay parked in
    // the download table after the traffic ends.
    void sent(uint32_t req, uint8_t op, bool may_wait) { pending_[req] = {op, may_wait, 0}; }

    void answered(const packet_t* a) {
        FUZZ_CHECK(a->op == KRPC_FUSE_API_FS_RESPOND || a->op == KRPC_SYNC_API_RESPOND ||
                   a->op == KRPC_FUSE_API_REPLY_BUF);
        uint8_t err = 0;
        FUZZ_CHECK(packet_get_uint8(a, 0, &err) == 0);
        const auto it = pending_.find(a->req);
        if (it == pending_.end()) {
            std::fprintf(stderr, "answer op %u to req %u, which was never sent\n", a->op, a->req);
            FUZZ_CHECK(!"an answer to no request");
        }
        if (++it->second.answers > 1) {
            std::fprintf(stderr, "req %u (op %u) answered twice\n", a->req, it->second.op);
            FUZZ_CHECK(!"a request answered twice");
        }
    }

    void finish() {
        for (const auto& [req, r] : pending_) {
            if (r.answers == 0 && !r.may_wait) {
                std::fprintf(stderr, "req %u (op %u) never answered\n", req, r.op);
                FUZZ_CHECK(!"a request never answered");
            }
        }
        pending_.clear();
    }

    // Requests of these ops may wait for a completion notice that never comes.
    static bool may_wait(uint8_t op) {
        return op == KRPC_FS_API_CACHE_DOWNLOAD || op == KRPC_FS_API_OPENDIR;
    }

  private:
    struct request {
        uint8_t op;
        bool may_wait;
        int answers;
    };
    std::map<uint32_t, request> pending_;
};

}  // namespace ferry_fuzz
