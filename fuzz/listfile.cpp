// Fuzz target: readfile_callback on arbitrary file contents. A file it
// accepts must have been handed over whole, in batches of whole rows of at
// most 1024 rows; anything else must be refused with EIO before any batch.
#include <cerrno>
#include <cstring>

#include "fuzz_check.h"
#include "input_file.h"
#include "zbcommon/sqldb.h"

namespace {

struct seen_t {
    size_t values = 0;
    size_t batches = 0;
    uint32_t columns = 0;
};

int count_batch(readfile_ctx_t* ctx, int64_t* values, int count) {
    auto* seen = static_cast<seen_t*>(ctx->arg);
    FUZZ_CHECK(values != nullptr && count > 0);
    FUZZ_CHECK(seen->columns > 0 && static_cast<uint32_t>(count) % seen->columns == 0);
    FUZZ_CHECK(static_cast<uint32_t>(count) / seen->columns <= 1024);
    int64_t sum = 0;  // touches every value, so a short array shows under ASan
    for (int i = 0; i < count; ++i) sum ^= values[i];
    (void)sum;
    seen->values += static_cast<size_t>(count);
    seen->batches++;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ferry_fuzz::InputFile file;
    const char* path = file.hold(data, size);
    seen_t seen;
    if (size >= 12) std::memcpy(&seen.columns, data + 8, 4);  // little-endian host
    readfile_ctx_t ctx{};
    ctx.callback = count_batch;
    ctx.arg = &seen;
    errno = 0;
    const int rc = readfile_callback(path, &ctx);
    if (rc == 0) {
        FUZZ_CHECK(size == 24 + seen.values * 8);
    } else {
        FUZZ_CHECK(rc == -1 && (errno == EIO || errno == ENOMEM));
        FUZZ_CHECK(seen.batches == 0);
    }
    return 0;
}
