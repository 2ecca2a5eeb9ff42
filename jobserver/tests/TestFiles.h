// Scratch folders and file look-ups shared by the job server tests.
//
//   ktltest::TempDir dir("/tmp/ktl_txenc_XXXXXX");  // made now, removed with its contents at scope end
//   const std::string cfg = dir.write("bd.cfg", "...");
//   EXPECT_EQ(ktltest::readFile(cfg), "...");
//   EXPECT_TRUE(ktltest::exists(cfg));
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace ktltest {

// A folder made by mkdtemp from a template ending in "XXXXXX", removed with everything in it.
// path is empty when the folder could not be made.
class TempDir {
  public:
    explicit TempDir(const std::string& pattern) {
        std::vector<char> tmpl(pattern.begin(), pattern.end());
        tmpl.push_back('\0');
        const char* d = mkdtemp(tmpl.data());
        path = d ? d : "";
    }
    ~TempDir() {
        std::error_code ec; // a folder that cannot be removed is left behind, never thrown over
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes text to the file name in this folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    std::string path;
};

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether anything stands at the path.
inline bool exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

} // namespace ktltest
