// A fresh folder in /tmp for tests that write files beside their input, removed with
// everything in it.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/stream_maker.h"

namespace seekstreams {

using streammaker::Bytes;

// A fresh folder in /tmp; removed with everything in it.
class Folder {
  public:
    Folder() {
        char name[] = "/tmp/ktl_pbrctrl_XXXXXX";
        if (mkdtemp(name) != nullptr) dir_ = name;
    }
    ~Folder() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string Path(const std::string& leaf) const { return dir_ + "/" + leaf; }
    bool Write(const std::string& leaf, const Bytes& b) const {
        std::ofstream f(Path(leaf), std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return bool(f);
    }
    // Names of the files in the folder, one a line, sorted.
    std::string List() const { return Run("ls '" + dir_ + "'"); }
    static std::string Run(const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) return out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
        return out;
    }

  private:
    std::string dir_;
};

// Calls stop() from another thread as soon as a file whose name starts with prefix appears in
// the folder; Join() ends the watch (also when no such file came) and tells whether stop() was
// called and answered true.
class StopOnFile {
  public:
    StopOnFile(const std::string& folder, const std::string& prefix, std::function<bool()> stop)
        : thread_([this, folder, prefix, stop] {
              while (!done_.load()) {
                  DIR* d = opendir(folder.c_str());
                  bool seen = false;
                  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;)
                      seen |= std::string(e->d_name).rfind(prefix, 0) == 0;
                  if (d != nullptr) closedir(d);
                  if (seen) {
                      sent_ = stop();
                      return;
                  }
              }
          }) {}
    ~StopOnFile() { Join(); }
    bool Join() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_.load();
    }

  private:
    std::atomic<bool> done_{false}, sent_{false};
    std::thread thread_;
};

} // namespace seekstreams
