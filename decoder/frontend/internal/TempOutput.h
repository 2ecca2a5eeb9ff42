// An output file created under a unique temporary name beside its final name, so that a
// writer that fails or is stopped leaves nothing behind: the file is renamed to its final name
// by Keep() and removed by the destructor otherwise. Owns its FILE until closed.
#pragma once

#include <cstdio>
#include <string>

class TempOutput {
  public:
    explicit TempOutput(const std::string& final);
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;
    FILE* File() const { return file_; } // null when the file could not be created
    const std::string& Name() const { return name_; }
    bool Close();
    // Closes the file and moves it to its final name; false when either fails.
    bool Keep();

  private:
    std::string final_, name_;
    FILE* file_ = nullptr;
    bool kept_ = false;
};
