// Status table, status code mapping, chunk names, chunk index, time stamps.
#include "zbcommon/status.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

TEST(StatusTest, TableMatchesContract) {
    // Listed in index order, so each entry's position is the status code it belongs to.
    const int errnos[ZB_STATUSIDX_MAX] = {
        0,         EINVAL, EINVAL,   EFBIG,  EACCES, EACCES, ENOENT,       ENOENT,      EIO,
        ETIME,     ERANGE, EAGAIN,   EPROTO, EIO,    ENOSPC, EDQUOT,       ENETUNREACH, EIO,
        ECANCELED, EIO,    ENETDOWN, EEXIST, ENOENT, EEXIST, EACCES,       EOPNOTSUPP,  EPERM,
        ENOTCONN,  EAGAIN, EEXIST,   ESTALE, E2BIG,  ENOSPC, EKEYREJECTED, EOPNOTSUPP,
    };
    // If a status is added, the build stops here until the list above is extended; a short
    // initialiser would otherwise be filled up with zeros.
    static_assert(ZB_STATUSIDX_MAX == 35);
    for (int i = 0; i < ZB_STATUSIDX_MAX; ++i) {
        EXPECT_EQ(statusindices[i]._errno, errnos[i]) << i;
        // Each code equals its position, which lets a code serve directly as an index.
        EXPECT_EQ(statusindices[i]._statuscode, i);
        ASSERT_NE(statusindices[i]._msg, nullptr);
        EXPECT_GT(strlen(statusindices[i]._msg), 0u);
        for (const char* p = statusindices[i]._msg; *p; ++p)
            EXPECT_FALSE(isupper(static_cast<unsigned char>(*p))) << statusindices[i]._msg;
    }
    EXPECT_EQ(statusindices[ZB_STATUSIDX_EUNKNOWN]._errno, EIO);
    EXPECT_EQ(statusindices[ZB_STATUSIDX_EPASSPHRASE]._errno, EKEYREJECTED);
    // Pins the numeric values too, so that inserting an entry in the middle is noticed.
    EXPECT_EQ(ZB_STATUSIDX_EUNKNOWN, 17);
    EXPECT_EQ(ZB_STATUSIDX_ENOTRANSACCEL, 34);
}

TEST(StatusTest, CodeToIndex) {
    for (int i = 0; i < ZB_STATUSIDX_MAX; ++i)
        EXPECT_EQ(statuscode2idx(static_cast<uint16_t>(i)), i);
    // Everything from 35 up becomes the unknown status. 256 matters because cutting it to eight
    // bits would give 0, a valid index.
    for (uint16_t code : {35, 36, 100, 255, 256, 1000, 65535})
        EXPECT_EQ(statuscode2idx(code), ZB_STATUSIDX_EUNKNOWN) << code;
}

TEST(StatusTest, ChunkStateNames) {
    EXPECT_STREQ(chunkstate2str[CHUNKMAP_NONCACHED], "noncached");
    EXPECT_STREQ(chunkstate2str[CHUNKMAP_DOWNLOADING], "downloading");
    EXPECT_STREQ(chunkstate2str[CHUNKMAP_CACHED], "cached");
    EXPECT_STREQ(chunkstate2str[CHUNKMAP_TOBEDOWNLOAD], "tobedownload");
}

// The index is the offset divided by 2 to the given power: (5 * 2^20 + 7) >> 20 is 5, and 2^40 >>
// 22 is 2^18. The first two cases cover both ends of chunk 0.
TEST(StatusTest, RangeToIndex) {
    const struct {
        int64_t offset, length;
        int power;
        int64_t index;
    } cases[] = {
        {0, 100, 20, 0},      {(1 << 20) - 1, 1, 20, 0},
        {1 << 20, 1, 20, 1},  {(5LL << 20) + 7, 4096, 20, 5},
        {12345, 0, 0, 12345}, {1LL << 40, 1, 22, 1LL << 18},
    };
    for (const auto& tc : cases) {
        int64_t index = -1;
        EXPECT_EQ(range_to_index(tc.offset, tc.length, tc.power, &index, 1), 0);
        EXPECT_EQ(index, tc.index) << tc.offset;
    }
}

TEST(StatusTest, PerfTime) {
    perf_t perf;
    // The stop nanoseconds are smaller than the start's, so the difference must borrow from the
    // seconds: 3.1 - 1.9 = 1.2.
    perf.start.ts = {1, 900000000};
    perf.stop.ts = {3, 100000000};
    EXPECT_NEAR(get_perf_time(&perf), 1.2, 1e-9);

    perf_stamp(&perf.start);
    usleep(20000);
    perf_stamp(&perf.stop);
    const double t = get_perf_time(&perf);
    // The lower bound sits just under the 20 ms sleep, and the upper one is loose enough for a
    // loaded machine.
    EXPECT_GE(t, 0.019);
    EXPECT_LT(t, 5.0);
}

}  // namespace
