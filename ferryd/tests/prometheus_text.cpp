/*
 * Reads Prometheus text line by line into families and samples, and merges several such texts the
 * way a collector would. A TYPE line enters a family into the types map; a sample line is scanned
 * for name, labels and value and must then find its family there, so TYPE has to come first.
 * Reading stops at the first problem, which is put in error, and what was read until then stays in
 * the result, so callers must check error before using the samples. The merge parses each text on
 * its own before comparing families and series.
 */
#include "prometheus_text.h"

#include <cstdlib>
#include <sstream>

namespace ferry_test {

namespace {

bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}

// A metric name at `at`; its end, or npos.
size_t scan_name(const std::string& s, size_t at, bool label) {
    // One scanner serves both kinds of name: a colon may stand in a metric name but ends or
    // refuses a label name.
    if (at >= s.size() || !name_start(s[at]) || (label && s[at] == ':')) return std::string::npos;
    while (at < s.size() && name_char(s[at]) && !(label && s[at] == ':')) ++at;
    return at;
}

bool is_name(const std::string& s) {
    return !s.empty() && scan_name(s, 0, false) == s.size();
}

// `{name="value",...}` at `at` (at least one pair, escapes \\, \" and \n); its
// end, or npos.
size_t scan_labels(const std::string& s, size_t at) {
    if (at >= s.size() || s[at] != '{') return std::string::npos;
    ++at;
    // At the top of each round, at stands where a label name must begin. That refuses empty braces
    // as well as a comma right before the closing brace.
    for (;;) {
        at = scan_name(s, at, true);
        if (at == std::string::npos || at + 1 >= s.size() || s[at] != '=' || s[at + 1] != '"')
            return std::string::npos;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value. A backslash as the last character has nothing to take and is refused.
        for (at += 2; at < s.size() && s[at] != '"'; ++at)
            if (s[at] == '\\' && ++at >= s.size()) return std::string::npos;
        if (at >= s.size()) return std::string::npos;
        ++at;  // the closing quote
        if (at < s.size() && s[at] == '}') return at + 1;
        if (at >= s.size() || s[at] != ',') return std::string::npos;
        ++at;
    }
}

// The name must be longer than the tail, so a metric called just _sum does not yield an empty
// family name.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The family a sample of `name` belongs to, given the families seen.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
    // An announced name wins over its tail: a counter named x_count is its own family and is not
    // taken for part of x.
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

// Infinities become plus or minus 1e308 and NaN becomes 0, so a stored value can be compared with
// an ordinary number.
bool parse_value(const std::string& text, double* value) {
    if (text == "+Inf" || text == "-Inf" || text == "NaN") {
        *value = text == "NaN" ? 0 : (text[0] == '-' ? -1e308 : 1e308);
        return true;
    }
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    // The number must reach to the end of the text: for 1 2, strtod stops at the space and the
    // value is refused. An empty text is refused because nothing was consumed.
    return end && *end == '\0' && end != text.c_str();
}

}  // namespace

PrometheusText parse_prometheus_text(const std::string& text, const std::string& mount_labels) {
    PrometheusText out;
    // getline returns an unterminated last line like any other, so a cut-off text has to be caught
    // here. An empty text is accepted and gives no samples.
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
            // A further word after the type makes the line bad.
            if (!is_name(name) || words >> more ||
                (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
                 type != "untyped")) {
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
        const size_t name_end = scan_name(line, 0, false);
        // value_at moves past the name and then past any labels, and must end on a space with
        // something behind it. A failed name scan is carried along as npos, so the one check below
        // covers both scans before name_end is used.
        size_t value_at = name_end;
        if (value_at != std::string::npos && value_at < line.size() && line[value_at] == '{')
            value_at = scan_labels(line, value_at);
        if (value_at == std::string::npos || value_at + 1 >= line.size() || line[value_at] != ' ') {
            out.error = where + "not a sample line: " + line;
            return out;
        }
        const std::string name = line.substr(0, name_end);
        std::string labels = line.substr(name_end, value_at - name_end);
        if (!mount_labels.empty()) {
            // The lead has no closing brace, so the character after it must be a comma or a brace;
            // otherwise a longer text could match by its beginning.
            const std::string lead = "{" + mount_labels;
            if (labels.rfind(lead, 0) != 0 ||
                (labels.size() > lead.size() && labels[lead.size()] != ',' &&
                 labels[lead.size()] != '}')) {
                out.error = where + "series without the mount's labels: " + line;
                return out;
            }
            // With sid="t1",mode="0" as mount labels, {sid="t1",mode="0",op="1"} becomes {op="1"},
            // and a sample with nothing else gets no braces at all.
            labels = labels.size() == lead.size() + 1 ? "" : "{" + labels.substr(lead.size() + 1);
        }
        const std::string value_text = line.substr(value_at + 1);
        if (family_of(name, out.types).empty()) {
            out.error = where + "sample of " + name + " without a TYPE before it";
            return out;
        }
        double value = 0;
        if (!parse_value(value_text, &value)) {
            out.error = where + "bad value: " + value_text;
            return out;
        }
        // Labels are compared as written, so the same pairs in another order make a different key.
        if (!out.samples.emplace(name + labels, value).second) {
            out.error = where + "series " + name + labels + " twice";
            return out;
        }
    }
    return out;
}

PrometheusText collect_prometheus_texts(const std::vector<std::string>& texts) {
    PrometheusText all;
    for (const std::string& text : texts) {
        const PrometheusText one = parse_prometheus_text(text);
        if (!one.error.empty()) {
            all.error = one.error;
            return all;
        }
        for (const auto& [name, type] : one.types) {
            // Several texts may announce the same family, unlike within one text, as long as the
            // type agrees.
            const auto [it, added] = all.types.emplace(name, type);
            if (!added && it->second != type) {
                all.error = "family " + name + " of two types";
                return all;
            }
        }
        for (const auto& [series, value] : one.samples)
            if (!all.samples.emplace(series, value).second) {
                all.error = series + " was collected before with the same name and label values";
                return all;
            }
    }
    return all;
}

}  // namespace ferry_test
