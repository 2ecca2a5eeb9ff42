/*
 * Creates a uniquely named temporary beside the final path; Keep closes it and renames it into
 * place, otherwise the destructor deletes it.
 */
#include "decoder/frontend/internal/TempOutput.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

TempOutput::TempOutput(const std::string& final) : final_(final) {
    std::string pattern = final + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return;
    name_ = name.data();
    file_ = fdopen(fd, "wb+");
    if (file_ == nullptr) close(fd);
}

TempOutput::~TempOutput() {
    Close();
    if (!kept_ && !name_.empty()) std::remove(name_.c_str());
}

bool TempOutput::Close() {
    bool ok = true;
    if (file_ != nullptr) ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
}

bool TempOutput::Keep() {
    // fclose flushes buffered data, so a write error showing up only here stops the rename and
    // leaves the final path untouched.
    if (!Close() || std::rename(name_.c_str(), final_.c_str()) != 0) return false;
    kept_ = true;
    return true;
}
