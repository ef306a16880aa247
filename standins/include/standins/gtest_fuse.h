// For GoogleTest tests that need a real FUSE mount: skips the test with the
// reason where FUSE cannot be used here, and fails it instead when
// FERRY_REQUIRE_PRIVILEGED=1 (CI), so that CI never passes by skipping.
#pragma once

#include <gtest/gtest.h>

#include "standins/harness.h"

#define STANDINS_REQUIRE_FUSE()                                                               \
    do {                                                                                      \
        char standins_why_[256];                                                              \
        if (!standin_fuse_usable(standins_why_, sizeof(standins_why_))) {                     \
            if (standin_privileged_required())                                                \
                FAIL() << "FUSE is required (FERRY_REQUIRE_PRIVILEGED=1): " << standins_why_; \
            GTEST_SKIP() << "FUSE unavailable: " << standins_why_;                            \
        }                                                                                     \
    } while (0)
