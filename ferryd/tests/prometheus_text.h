// A small reader of the Prometheus text exposition format, strict enough to
// refuse what a textfile collector would refuse: every sample line is
// `name{labels} value` (labels optional), every sample belongs to a family
// announced by `# TYPE` before it, histogram series end in _bucket, _sum or
// _count, and a family is announced once.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ferry_test {

struct PrometheusText {
    // "name{labels}" as written (labels in their order) -> value.
    std::map<std::string, double> samples;
    // family name -> type.
    std::map<std::string, std::string> types;
    std::string error;  // empty when the text parsed

    double at(const std::string& series) const {
        auto it = samples.find(series);
        return it == samples.end() ? -1 : it->second;
    }
};

// With `mount_labels` (`sid="t1",mode="0"`) every sample must carry them
// first, and `samples` keys leave them out: `name{op="1"}` or `name`.
PrometheusText parse_prometheus_text(const std::string& text, const std::string& mount_labels = "");

// What a textfile collector makes of several documents side by side: one
// family per name (of one type), and no series twice. `error` names the
// first clash, as the collector would refuse the scrape.
PrometheusText collect_prometheus_texts(const std::vector<std::string>& texts);

}  // namespace ferry_test
