// A fresh folder in /tmp for tests that write files beside their input, removed with
// everything in it.
#ifndef KTL_DECODER_FRONTEND_TESTS_TEMP_FOLDER_H
#define KTL_DECODER_FRONTEND_TESTS_TEMP_FOLDER_H

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "decoder/frontend/tests/stream_maker.h"

namespace seekstreams {

using streammaker::Bytes;

// A fresh folder in /tmp; removed with everything in it.
class Folder {
public:
    Folder()
    {
        char name[] = "/tmp/ktl_pbrctrl_XXXXXX";
        if (mkdtemp(name) != nullptr)
            dir_ = name;
    }
    ~Folder()
    {
        if (!dir_.empty())
            std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string Path(const std::string& leaf) const { return dir_ + "/" + leaf; }
    bool Write(const std::string& leaf, const Bytes& b) const
    {
        std::ofstream f(Path(leaf), std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return bool(f);
    }
    // Names of the files in the folder, one a line, sorted.
    std::string List() const { return Run("ls '" + dir_ + "'"); }
    static std::string Run(const std::string& cmd)
    {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
        return out;
    }

private:
    std::string dir_;
};

}  // namespace seekstreams

#endif
