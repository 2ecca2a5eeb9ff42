/*
 * Answers questions about paths and changes folders through direct system calls, with no shell in
 * between. Path comparison goes from cheap to costly: text, then inode, then the inode of the
 * containing folder. The functions keep no state between calls and mostly report failure through
 * their return values.
 */
#include "serverlib/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

bool FileUtil::fileExists(const char* path) {
    if (path == nullptr) return false;
    struct stat st;
    return stat(path, &st) == 0;
}

namespace {

// Both paths must exist. The device is compared too, because inode numbers are unique only within
// one file system.
bool sameInode(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Splits a path into its folder ("." for a bare name) and its last name.
std::pair<std::string, std::string> folderAndName(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    // "/a" gives "/" and "a"; "out/" gives "out" and an empty name, which sameFile refuses to
    // match.
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

bool FileUtil::sameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    if (sameInode(a, b)) return true;
    const auto [folderA, nameA] = folderAndName(a);
    const auto [folderB, nameB] = folderAndName(b);
    // Reached when at least one file may not exist yet: equal names in one existing folder would
    // become one file.
    return !nameA.empty() && nameA == nameB && sameInode(folderA, folderB);
}

int FileUtil::fdelete(const char* path) {
    if (path == nullptr || *path == '\0') return 1;
    return unlink(path) == 0 ? 0 : 1;
}

int FileUtil::listDirFiles(std::string folder, std::vector<std::string>& names) {
    return listDirFiles(std::move(folder), names, &readdir);
}

int FileUtil::listDirFiles(std::string folder, std::vector<std::string>& names, ReadDirFn readEntry) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 3;
    while (struct dirent* entry = readEntry(dir)) {
        // Also drops "." and "..", which readdir yields.
        if (entry->d_name[0] == '.') continue;
        unsigned type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // The file system did not say what the entry is: look at the entry itself
            // (a symbolic link counts as a link, as it would in the entry type).
            struct stat st;
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = IFTODT(st.st_mode);
        }
        // A bit test, not a comparison: with DT_DIR = 4 it catches 4, 6, 12 and 14, and lets
        // through files (8), links (10) and pipes (1).
        if (type & DT_DIR) continue; // DT_DIR, DT_BLK, DT_SOCK, DT_WHT
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return 0;
}

int FileUtil::createDirPath(std::string base, std::vector<std::string> parts) {
    if (base.empty()) throw std::invalid_argument("createDirPath: empty base folder");
    std::string path = std::move(base);
    if (path.back() != '/') path += '/';
    for (const std::string& part : parts) {
        path += part;
        // mkdir makes a single level, so the base must exist already. Folders made before a
        // failure stay.
        if (mkdir(path.c_str(), 0777) != 0) {
            if (errno != EEXIST) return 1;
            struct stat st;
            // stat follows links, so a link to a folder passes while a plain file of that name
            // fails.
            if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 1;
        }
        if (path.back() != '/') path += '/';
    }
    return 0;
}
