// parson-like JSON values over nlohmann::ordered_json. Every function catches
// the library's exceptions and reports them through errno (ENOMEM for
// allocation failures, EINVAL for anything else).
#include "zbcommon/json.h"

#include <memory>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using ojson = nlohmann::ordered_json;

struct parson_object {
    ojson* j;
};

struct parson_value {
    ojson j;
    parson_object obj;
    parson_value() : j(ojson::object()), obj{&j} {}
};

namespace {

// A JSON number for `number`: an integer when it is whole and fits in
// int64 (so 0 prints as 0, not 0.0), else a double.
ojson number_value(double number) {
    // 2^63 is exactly representable; the range is [-2^63, 2^63).
    constexpr double kTwo63 = 9223372036854775808.0;
    if (number == std::trunc(number) && number >= -kTwo63 && number < kTwo63)
        return ojson(static_cast<int64_t>(number));
    return ojson(number);
}

template <typename F>
int guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = EINVAL;
    }
    return -1;
}

}  // namespace

parson_value_t* parson_value_init_object(void) {
    try {
        return std::make_unique<parson_value>().release();  // owned by the caller
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = EINVAL;
    }
    return nullptr;
}

parson_object_t* parson_value_get_object(parson_value_t* value) {
    if (!value || !value->j.is_object()) return nullptr;
    return &value->obj;
}

int parson_object_set_string(parson_object_t* object, const char* name, const char* text) {
    if (!object || !object->j || !name || !text) {
        errno = EINVAL;
        return -1;
    }
    return guarded([&] {
        (*object->j)[name] = text;
        return 0;
    });
}

int parson_object_set_number(parson_object_t* object, const char* name, double number) {
    if (!object || !object->j || !name || !std::isfinite(number)) {
        errno = EINVAL;
        return -1;
    }
    return guarded([&] {
        (*object->j)[name] = number_value(number);
        return 0;
    });
}

int parson_object_dotset_number(parson_object_t* object, const char* dotted, double number) {
    if (!object || !object->j || !dotted || !std::isfinite(number)) {
        errno = EINVAL;
        return -1;
    }
    return guarded([&] {
        const std::string_view path(dotted);
        // First pass: refuse empty components and intermediate members that
        // exist but are not objects, before changing anything.
        {
            const ojson* cur = object->j;
            size_t start = 0;
            while (true) {
                const size_t dot = path.find('.', start);
                const std::string_view part = path.substr(
                    start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
                if (part.empty()) {
                    errno = EINVAL;
                    return -1;
                }
                if (dot == std::string_view::npos) break;
                if (cur) {
                    auto it = cur->find(std::string(part));
                    if (it == cur->end()) {
                        cur = nullptr;  // created below
                    } else if (!it->is_object()) {
                        errno = EINVAL;
                        return -1;
                    } else {
                        cur = &*it;
                    }
                }
                start = dot + 1;
            }
        }
        ojson* cur = object->j;
        size_t start = 0;
        while (true) {
            const size_t dot = path.find('.', start);
            if (dot == std::string_view::npos) {
                (*cur)[std::string(path.substr(start))] = number_value(number);
                return 0;
            }
            ojson& next = (*cur)[std::string(path.substr(start, dot - start))];
            if (next.is_null()) next = ojson::object();
            cur = &next;
            start = dot + 1;
        }
    });
}

char* parson_serialize_to_string_pretty(const parson_value_t* value) {
    if (!value) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        const std::string text = value->j.dump(4, ' ', false, ojson::error_handler_t::replace);
        char* out = static_cast<char*>(malloc(text.size() + 1));
        if (!out) {
            errno = ENOMEM;
            return nullptr;
        }
        memcpy(out, text.c_str(), text.size() + 1);
        return out;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = EINVAL;
    }
    return nullptr;
}

void parson_free_serialized_string(char* text) {
    free(text);
}

void parson_value_free(parson_value_t* value) {
    std::unique_ptr<parson_value_t> owned(value);
}
