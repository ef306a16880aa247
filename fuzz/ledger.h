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
    // the download table after the traffic ends; `data_follows` when its
    // acceptance is answered first and its data later, as a second answer.
    void sent(uint32_t req, uint8_t op, bool may_wait, bool data_follows = false) {
        pending_[req] = {op, may_wait, data_follows, 0};
    }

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
        request& r = it->second;
        ++r.answers;
        // The one designed second answer: the data of a nonblocking
        // streaming download, after its acceptance.
        const bool data_after_acceptance = r.answers == 2 && r.data_follows &&
                                           r.first_op == KRPC_FUSE_API_FS_RESPOND &&
                                           a->op == KRPC_FUSE_API_REPLY_BUF;
        if (r.answers > 1 && !data_after_acceptance) {
            std::fprintf(stderr, "req %u (op %u) answered twice\n", a->req, r.op);
            FUZZ_CHECK(!"a request answered twice");
        }
        if (r.answers == 1) r.first_op = a->op;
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

    // A nonblocking streaming download (an empty cache path, the nonblocking
    // flag set) is answered on acceptance and again with its data.
    static bool data_follows(const packet_t* p) {
        const char* cache_path = nullptr;
        uint8_t nonblocking = 0;
        return p->op == KRPC_FS_API_CACHE_DOWNLOAD &&
               packet_get_string(p, 2, &cache_path, nullptr) == 0 && cache_path[0] == '\0' &&
               packet_get_uint8(p, 8, &nonblocking) == 0 && nonblocking != 0;
    }

  private:
    struct request {
        uint8_t op;
        bool may_wait;
        bool data_follows;
        int answers;
        uint8_t first_op = 0;
    };
    std::map<uint32_t, request> pending_;
};

}  // namespace ferry_fuzz
