#include "prometheus_text.h"

#include <cstdlib>
#include <regex>
#include <sstream>

namespace ferry_test {

namespace {

const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabels(R"(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*")*\})");
const std::regex kSample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? ([^ ]+))");

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The family a sample of `name` belongs to, given the families seen.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
    if (types.count(name)) return name;
    for (const char* tail : {"_bucket", "_sum", "_count"}) {
        if (!ends_with(name, tail)) continue;
        const std::string base = name.substr(0, name.size() - std::string(tail).size());
        auto it = types.find(base);
        if (it != types.end() && (it->second == "histogram" || it->second == "summary"))
            return base;
    }
    return "";
}

bool parse_value(const std::string& text, double* value) {
    if (text == "+Inf" || text == "-Inf" || text == "NaN") {
        *value = text == "NaN" ? 0 : (text[0] == '-' ? -1e308 : 1e308);
        return true;
    }
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    return end && *end == '\0' && end != text.c_str();
}

}  // namespace

PrometheusText parse_prometheus_text(const std::string& text) {
    PrometheusText out;
    if (!text.empty() && text.back() != '\n') {
        out.error = "the text does not end in a newline";
        return out;
    }
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        const std::string where = "line " + std::to_string(n) + ": ";
        if (line.empty()) continue;
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name, type, more;
            words >> name >> type;
            if (!std::regex_match(name, kName) || words >> more ||
                (type != "counter" && type != "gauge" && type != "histogram" &&
                 type != "summary" && type != "untyped")) {
                out.error = where + "bad TYPE line";
                return out;
            }
            if (!out.types.emplace(name, type).second) {
                out.error = where + "family " + name + " announced twice";
                return out;
            }
            continue;
        }
        if (line[0] == '#') continue;  // HELP and comments
        std::smatch m;
        if (!std::regex_match(line, m, kSample)) {
            out.error = where + "not a sample line: " + line;
            return out;
        }
        const std::string name = m[1], labels = m[2], value_text = m[3];
        if (!labels.empty() && !std::regex_match(labels, kLabels)) {
            out.error = where + "bad labels: " + labels;
            return out;
        }
        if (family_of(name, out.types).empty()) {
            out.error = where + "sample of " + name + " without a TYPE before it";
            return out;
        }
        double value = 0;
        if (!parse_value(value_text, &value)) {
            out.error = where + "bad value: " + value_text;
            return out;
        }
        if (!out.samples.emplace(name + labels, value).second) {
            out.error = where + "series " + name + labels + " twice";
            return out;
        }
    }
    return out;
}

}  // namespace ferry_test
