// A small reader of the Prometheus text exposition format, strict enough to
// refuse what a textfile collector would refuse: every sample line is
// `name{labels} value` (labels optional), every sample belongs to a family
// announced by `# TYPE` before it, histogram series end in _bucket, _sum or
// _count, and a family is announced once.
#pragma once

#include <map>
#include <string>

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

PrometheusText parse_prometheus_text(const std::string& text);

}  // namespace ferry_test
