// JSON values: member order, number formatting, dotted set.
#include "zbcommon/json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Copies the serialized text into a std::string and frees the library's buffer, so a test can
// compare it without owning it. A null result becomes "<null>", because building a std::string
// from a null pointer is undefined.
std::string serialize(const parson_value_t* v) {
    char* text = parson_serialize_to_string_pretty(v);
    if (!text) return "<null>";
    std::string s(text);
    parson_free_serialized_string(text);
    return s;
}

// Members must come out in the order they were set, each indented by four spaces, with no newline
// after the last brace. The numbers mix whole and fractional values, since both go through the
// same setter.
TEST(JsonTest, SummaryShapeAndOrder) {
    parson_value_t* v = parson_value_init_object();
    ASSERT_NE(v, nullptr);
    parson_object_t* o = parson_value_get_object(v);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(parson_object_set_string(o, "sid", "abc"), 0);
    EXPECT_EQ(parson_object_set_number(o, "mode", 0), 0);
    EXPECT_EQ(parson_object_set_number(o, "wait-refresh-folder-complete", 1), 0);
    EXPECT_EQ(parson_object_set_string(o, "ferryd-sock", "/run/f.sock"), 0);
    EXPECT_EQ(parson_object_set_number(o, "logging latency (seconds)", 30.5), 0);
    EXPECT_EQ(serialize(v),
              "{\n"
              "    \"sid\": \"abc\",\n"
              "    \"mode\": 0,\n"
              "    \"wait-refresh-folder-complete\": 1,\n"
              "    \"ferryd-sock\": \"/run/f.sock\",\n"
              "    \"logging latency (seconds)\": 30.5\n"
              "}");
    parson_value_free(v);
}

TEST(JsonTest, NumberFormatting) {
    const struct {
        double number;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {30, "30"},
        {30.0, "30"},
        {-3, "-3"},
        {30.5, "30.5"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {1e15, "1000000000000000"},
        {4294967296.0, "4294967296"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9223372036854775808.0, "9.223372036854776e+18"},  // does not fit in int64
        {1e300, "1e+300"},
    };
    // A fresh object per case keeps "n" the only member. Whole numbers that fit in int64 are
    // written as plain digits: 1e15 gives 1000000000000000, and -2^63 just fits. 2^63 is one past
    // the largest int64, so it takes the exponent form. Negative zero loses its sign.
    for (const auto& tc : cases) {
        parson_value_t* v = parson_value_init_object();
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(parson_object_set_number(parson_value_get_object(v), "n", tc.number), 0);
        EXPECT_EQ(serialize(v), std::string("{\n    \"n\": ") + tc.text + "\n}") << tc.text;
        parson_value_free(v);
    }
}

TEST(JsonTest, NonFiniteNumbersRefused) {
    parson_value_t* v = parson_value_init_object();
    parson_object_t* o = parson_value_get_object(v);
    for (double d : {NAN, INFINITY, -INFINITY}) {
        // Clearing errno first proves that the EINVAL below comes from this call and not from an
        // earlier round of the loop.
        errno = 0;
        EXPECT_EQ(parson_object_set_number(o, "n", d), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        // The refusal has to come before the parent "a" is created; otherwise the final check
        // would see an empty nested object instead of "{}".
        EXPECT_EQ(parson_object_dotset_number(o, "a.n", d), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(serialize(v), "{}");
    parson_value_free(v);
}

TEST(JsonTest, SetReplacesInPlaceAndEscapes) {
    parson_value_t* v = parson_value_init_object();
    parson_object_t* o = parson_value_get_object(v);
    parson_object_set_number(o, "a", 1);
    parson_object_set_number(o, "b", 2);
    // Setting "a" again swaps a number for a string but keeps its place ahead of "b". The quote
    // and the newline must come out as two-character escapes, so the value stays on one line of
    // the output.
    parson_object_set_string(o, "a", "quote\" and\nnewline");
    EXPECT_EQ(serialize(v),
              "{\n"
              "    \"a\": \"quote\\\" and\\nnewline\",\n"
              "    \"b\": 2\n"
              "}");
    parson_value_free(v);
}

TEST(JsonTest, DotsetCreatesNestedObjects) {
    parson_value_t* v = parson_value_init_object();
    parson_object_t* o = parson_value_get_object(v);
    EXPECT_EQ(parson_object_dotset_number(o, "fuse_queue.num_waiting_jobs", 0), 0);
    EXPECT_EQ(parson_object_dotset_number(o, "sync_queue.num_waiting_jobs", 3), 0);
    // This walks into the existing "fuse_queue" object and adds "deep" after "num_waiting_jobs",
    // although "sync_queue" was created in between. Building a second "fuse_queue" would break the
    // expected text.
    EXPECT_EQ(parson_object_dotset_number(o, "fuse_queue.deep.er", 1.5), 0);
    EXPECT_EQ(parson_object_dotset_number(o, "plain", 7), 0);
    EXPECT_EQ(serialize(v),
              "{\n"
              "    \"fuse_queue\": {\n"
              "        \"num_waiting_jobs\": 0,\n"
              "        \"deep\": {\n"
              "            \"er\": 1.5\n"
              "        }\n"
              "    },\n"
              "    \"sync_queue\": {\n"
              "        \"num_waiting_jobs\": 3\n"
              "    },\n"
              "    \"plain\": 7\n"
              "}");
    parson_value_free(v);
}

TEST(JsonTest, DotsetRefusalsLeaveTheValueUnchanged) {
    parson_value_t* v = parson_value_init_object();
    parson_object_t* o = parson_value_get_object(v);
    parson_object_set_number(o, "n", 1);
    // "n.x" would have to descend through a number, and the other names hold an empty component.
    // "new.n2..x" and "new.deeper." begin with valid parts, so creating objects while still
    // reading the name would leave a stray "new" behind.
    for (const char* bad : {"n.x", "new.n2..x", ".a", "a.", "", "new.deeper."}) {
        errno = 0;
        EXPECT_EQ(parson_object_dotset_number(o, bad, 2), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_EQ(serialize(v), "{\n    \"n\": 1\n}");
    parson_value_free(v);
}

TEST(JsonTest, NullArguments) {
    EXPECT_EQ(parson_value_get_object(nullptr), nullptr);
    errno = 0;
    EXPECT_EQ(parson_serialize_to_string_pretty(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    parson_value_t* v = parson_value_init_object();
    parson_object_t* o = parson_value_get_object(v);
    errno = 0;
    EXPECT_EQ(parson_object_set_string(o, "s", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(parson_object_set_string(o, nullptr, "x"), -1);
    EXPECT_EQ(parson_object_set_number(nullptr, "x", 1), -1);
    EXPECT_EQ(parson_object_dotset_number(o, nullptr, 1), -1);
    // The refused calls above must not have added a member, not even "s" with an empty value.
    EXPECT_EQ(serialize(v), "{}");
    parson_value_free(v);
    // Both release functions accept null; the test passes here simply by not crashing.
    parson_value_free(nullptr);
    parson_free_serialized_string(nullptr);
}

}  // namespace
