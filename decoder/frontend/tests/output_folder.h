// A fresh folder in /tmp for conversions whose outputs are named after their input, removed with
// everything in it.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/stream_maker.h"

namespace streammaker {

class OutputFolder {
  public:
    OutputFolder() {
        char name[] = "/tmp/ktl.conv.XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~OutputFolder() {
        if (!path_.empty()) std::system(("rm -rf " + path_).c_str());
    }
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // Writes the bytes under the name in the folder; gives the file's path.
    std::string Write(const std::string& name, const Bytes& bytes) const {
        const std::string p = File(name);
        if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return p;
    }
    // The names of the files in the folder, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

} // namespace streammaker
