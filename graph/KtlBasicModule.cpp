/*
 * Files a module's buses by port and opens, creates and deletes the files that derived modules
 * work on. Both opening helpers hand the caller a stream to end with fclose or closeAndDeleteFile,
 * and close the descriptor themselves when a later step fails. createFileBeside takes the new
 * file's permissions from processUmask.
 */
#include "graph/KtlBasicModule.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// The process's file-creation mask, read without changing it (umask(2) can only be read by
// setting it, which would race with other threads creating files). 022 when it cannot be read.
mode_t processUmask() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 022;
    mode_t mask = 022;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            // The field is octal, so the base matters: 0022 must give 022, where base 10 would
            // give 22, which is octal 026.
            mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8) & 0777);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

} // namespace

int32_t KtlBasicModule::assignBus(uint32_t port, KtlModuleBus* bus) {
    if (bus == nullptr) return m_nErrorBase + KTL_ERR_BUS_INVALID;
    if (port == 1) {
        m_inBuses.push_back(bus);
    } else if (port == 2) {
        m_outBuses.push_back(bus);
    } else {
        return m_nErrorBase + KTL_ERR_BUS_PORT;
    }
    return 0;
}

FILE* openRegularFile(const std::string& path, int flags, const char* mode) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    FILE* f = nullptr;
    // The type is taken from the open descriptor, so renaming the path meanwhile cannot change the
    // answer. fdopen comes last because fclose owns the descriptor from then on.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (f = fdopen(fd, mode)) == nullptr) {
        ::close(fd);
        return nullptr;
    }
    return f;
}

bool closeAndDeleteFile(FILE*& file, const std::string& path) {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

FILE* createFileBeside(const std::string& path, std::string& tempPath) {
    tempPath.clear();
    if (path.empty()) return nullptr;
    const std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* f = nullptr;
    // mkostemp creates the file with mode 0600, so the usual permissions are set here: a mask of
    // 022 turns 0666 into 0644.
    if (::fchmod(fd, 0666 & ~processUmask()) != 0 || (f = fdopen(fd, "wb")) == nullptr) {
        ::close(fd);
        ::unlink(name.data());
        return nullptr;
    }
    tempPath = name.data();
    return f;
}
