// parson-like JSON values over nlohmann::ordered_json. Every function catches
// the library's exceptions and reports them through errno (ENOMEM for
// allocation failures, EINVAL for anything else).
#include "zbcommon/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

bool usable(const parson_object_t* object) {
    return object && object->j;
}

// Sets member `name` to the value `make` builds (inside the guard: building
// it may throw).
template <typename Make>
int set_member(parson_object_t* object, const char* name, Make make) {
    return guarded([&] {
        (*object->j)[name] = make();
        return 0;
    });
}

// The components of "a.b.c"; false when one is empty.
bool split_dotted(std::string_view dotted, std::vector<std::string>* parts) {
    size_t start = 0;
    while (true) {
        const size_t dot = dotted.find('.', start);
        const size_t end = dot == std::string_view::npos ? dotted.size() : dot;
        if (end == start) return false;
        parts->emplace_back(dotted.substr(start, end - start));
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// True when no member on the way to the last component exists as anything
// but an object, so that setting it changes nothing else.
bool path_is_settable(const ojson& root, const std::vector<std::string>& parts) {
    const ojson* cur = &root;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        auto it = cur->find(parts[i]);
        if (it == cur->end()) return true;  // the rest is created
        if (!it->is_object()) return false;
        cur = &*it;
    }
    return true;
}

}  // namespace

int parson_object_set_string(parson_object_t* object, const char* name, const char* text) {
    if (!usable(object) || !name || !text) {
        errno = EINVAL;
        return -1;
    }
    return set_member(object, name, [text] { return ojson(text); });
}

int parson_object_set_number(parson_object_t* object, const char* name, double number) {
    if (!usable(object) || !name || !std::isfinite(number)) {
        errno = EINVAL;
        return -1;
    }
    return set_member(object, name, [number] { return number_value(number); });
}

int parson_object_set_null(parson_object_t* object, const char* name) {
    if (!object || !object->j || !name) {
        errno = EINVAL;
        return -1;
    }
    return guarded([&] {
        (*object->j)[name] = nullptr;
        return 0;
    });
}

int parson_object_dotset_number(parson_object_t* object, const char* dotted, double number) {
    if (!usable(object) || !dotted || !std::isfinite(number)) {
        errno = EINVAL;
        return -1;
    }
    return guarded([&] {
        std::vector<std::string> parts;
        if (!split_dotted(dotted, &parts) || !path_is_settable(*object->j, parts)) {
            errno = EINVAL;
            return -1;
        }
        ojson* cur = object->j;
        for (size_t i = 0; i + 1 < parts.size(); i++) {
            ojson& next = (*cur)[parts[i]];
            if (next.is_null()) next = ojson::object();
            cur = &next;
        }
        (*cur)[parts.back()] = number_value(number);
        return 0;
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
