// The status documents written directly are byte for byte what the JSON
// library would print for the same figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "request.h"
#include "zbcommon/json.h"
#include "zbcommon/raii.h"

namespace {

// Builds the expected status documents with the JSON library and compares them with the text from
// the direct formatters. The two overloads serve one test each: a list of queues, or a single
// count of waiting events. Comparison is on whole strings, so spacing, key order and number format
// must match too.
std::string library_text(const std::vector<queue_jobs_t>& queues) {
    parson_value_t* value = parson_value_init_object();
    for (const queue_jobs_t& q : queues) {
        // The dot makes the library nest the figure: "fuse_queue.num_waiting_jobs" becomes an
        // object inside fuse_queue.
        const std::string key = std::string(q.name) + ".num_waiting_jobs";
        parson_object_dotset_number(parson_value_get_object(value), key.c_str(), q.waiting);
    }
    cstring_ptr text(parson_serialize_to_string_pretty(value));
    // The serialized text is a separate allocation, so the tree can be freed before the text is
    // copied into the result.
    parson_value_free(value);
    return text.get();
}

std::string library_text(int64_t waiting) {
    parson_value_t* value = parson_value_init_object();
    parson_object_set_number(parson_value_get_object(value), "number of waiting events",
                             static_cast<double>(waiting));
    cstring_ptr text(parson_serialize_to_string_pretty(value));
    parson_value_free(value);
    return text.get();
}

}  // namespace

TEST(StatusDocuments, QueueDumpMatchesTheLibrarysText) {
    const std::vector<std::vector<queue_jobs_t>> cases = {
        {},
        {{"fuse_queue", 0}},
        {{"syncagent_queue", 7}},
        {{"fuse_queue", 0}, {"syncagent_queue", 0}},
        {{"fuse_queue", 123456}, {"syncagent_queue", 2147483647}},
        {{"fuse_queue", -1}, {"syncagent_queue", 1}},
    };
    for (const auto& queues : cases) {
        SCOPED_TRACE(queues.size());
        cstring_ptr text(format_queues_status(queues));
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(text.get()), library_text(queues));
    }
}

TEST(StatusDocuments, DownloadTableDumpMatchesTheLibrarysText) {
    // The last value, 1099511627776, does not fit in 32 bits but is still exact in the double that
    // the library stores.
    for (int64_t waiting :
         {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{987654321}, int64_t{1} << 40}) {
        SCOPED_TRACE(waiting);
        cstring_ptr text(format_downloaddb_status(waiting));
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(text.get()), library_text(waiting));
    }
}
