// The output file of a conversion (S/PDIF files, the compactor, the IEC header adder and the
// core writer): written under a unique temporary name beside its target, flushed to disk and
// moved to the target's name only when complete. The target's name is derived from the input,
// so a file already there (a master "movie.wav" beside "movie.ktlhd", an earlier conversion's
// output) is never the conversion's own: it is refused with its name before anything is
// written, and the final move never replaces a file that appeared meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/internal/PBRAnalysis.h"

namespace {

void RefuseExisting(const std::string& target) {
    decreport::Say("Error: %s already exists and is not replaced: move or remove it first\n", target.c_str());
}

// Flushes the file's bytes to the disk; false when the system cannot.
bool SyncFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// Moves from to to unless to exists: false with the message otherwise.
bool MoveIntoPlace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // A file system without the no-replace move: a hard link never replaces either.
        if (link(from.c_str(), to.c_str()) == 0) {
            std::remove(from.c_str());
            return true;
        }
        err = errno;
    }
    if (err == EEXIST)
        RefuseExisting(to);
    else
        decreport::Say("Error: %s could not be written: %s\n", to.c_str(), std::strerror(err));
    return false;
}

} // namespace

bool CKTLDecLLInputApps::OpenConversionOutput(const std::string& target, int rate, int bits) {
    CommitConversionOutput(false);
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
        RefuseExisting(target);
        return false;
    }
    std::string pattern = target + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        decreport::Say("Error: %s could not be created: %s\n", target.c_str(), std::strerror(errno));
        return false;
    }
    close(fd);
    const std::string temp = name.data();
    const bool ok =
        bits == 0 ? m_Stereo.OpenFileMot(temp.c_str()) : m_Stereo.OpenFile(temp.c_str(), rate, 2, bits);
    if (!ok) {
        std::remove(temp.c_str());
        return false;
    }
    m_strConvTarget = target;
    m_strConvTemp = temp;
    return true;
}

bool CKTLDecLLInputApps::CommitConversionOutput(bool ok) {
    m_Stereo.CloseFile();
    if (m_strConvTemp.empty()) return ok;
    const std::string temp = m_strConvTemp, target = m_strConvTarget;
    m_strConvTemp.clear();
    m_strConvTarget.clear();
    if (ok && !SyncFile(temp)) {
        decreport::Say("Error: %s could not be written: %s\n", target.c_str(), std::strerror(errno));
        ok = false;
    }
    ok = ok && MoveIntoPlace(temp, target);
    if (!ok) std::remove(temp.c_str());
    return ok;
}
