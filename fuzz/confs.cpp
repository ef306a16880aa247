// Fuzz target: confs_create on arbitrary file contents. It must refuse bad
// input with EINVAL (never throw or crash) and, when it accepts a file, the
// file must be a JSON object whose unsigned keys hold the values read.
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "input_file.h"
#include "zbcommon/confs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ferry_fuzz::InputFile file;
    const char* path = file.hold(data, size);
    errno = 0;
    confs_t* c = confs_create(path, 0, "fz", IAM_FERRYD);
    if (!c) {
        FUZZ_CHECK(errno == EINVAL || errno == ENOMEM);
        return 0;
    }
    const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
    FUZZ_CHECK(doc.is_object());
    for (int opt = 0; opt < OPT_MAX; ++opt) {
        const char* key = confs_key(opt);
        FUZZ_CHECK(key != nullptr);
        const auto it = doc.find(key);
        if (c->opts[opt].kind == CONF_STRING) {
            FUZZ_CHECK((it != doc.end()) == (confs_string(c, opt) != nullptr));
        } else if (it != doc.end()) {
            FUZZ_CHECK(it->is_number());
            FUZZ_CHECK(it->get<double>() == static_cast<double>(confs_unsigned(c, opt)));
        }
    }
    confs_destroy(c);
    return 0;
}
