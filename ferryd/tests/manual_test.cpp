// The manual page of the agent against the program: every configuration key
// the common library reads is described in its CONFIGURATION section.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "zbcommon/confs.h"

namespace {

// The words set in bold (.B and .BR lines) of the CONFIGURATION section,
// as the page writes them ("ferryd\-sock").
std::set<std::string> bold_words_of_configuration(const std::string& page) {
    std::ifstream in(page);
    std::set<std::string> words;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) inside = line == ".SH CONFIGURATION";
        if (!inside) continue;
        size_t at = line.rfind(".B ", 0) == 0 ? 3 : line.rfind(".BR ", 0) == 0 ? 4 : 0;
        if (at == 0) continue;
        std::istringstream tokens(line.substr(at));
        for (std::string word; tokens >> word;) {
            std::string clean;
            for (char c : word)
                if (c != '"' && c != ',') clean.push_back(c);
            if (!clean.empty()) words.insert(clean);
        }
    }
    return words;
}

std::string as_written(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c == '-') out += "\\";
        out.push_back(c);
    }
    return out;
}

}  // namespace

TEST(Manual, EveryConfigurationKeyIsDescribed) {
    const std::set<std::string> words =
        bold_words_of_configuration(std::string(FERRY_SOURCE_DIR) + "/man/ferryd.8.in");
    ASSERT_FALSE(words.empty());
    for (int opt = 0; opt < OPT_MAX; ++opt) {
        const std::string key = confs_key(opt);
        EXPECT_TRUE(words.count(as_written(key))) << key << " is not in ferryd(8)";
    }
}
