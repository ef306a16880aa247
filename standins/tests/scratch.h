// A scratch folder under /tmp for one test, removed with its contents.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class scratch_dir {
  public:
    scratch_dir() {
        char tmpl[] = "/tmp/standins-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~scratch_dir() {
        // FTW_DEPTH visits a folder's contents before the folder itself, which must be empty to be
        // removed. FTW_PHYS removes symbolic links instead of following them, and FTW_MOUNT keeps
        // the walk off a filesystem still mounted inside.
        if (!path_.empty()) nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    static int remove_one(const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        // Zero lets the walk go on past an entry that could not be removed.
        return 0;
    }
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    // A missing file reads as an empty string, like an empty one.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out);
}

// Bytes that differ at every position, so that a misplaced range shows.
inline std::string pattern(size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    // i / 251 breaks the 256-byte period of i * 31: with seed 7, s[0] is 7 but s[256] is 8.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xff);
    return s;
}
