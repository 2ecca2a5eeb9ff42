/*
 * Small helpers over the POSIX file calls: testing for a path, deleting a file, listing a folder
 * and creating nested folders. The int results are 0 for success and a positive number for
 * failure.
 */
#include "jobserver/FileUtil.h"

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

int FileUtil::fdelete(const char* path) {
    if (path == nullptr || *path == '\0') return 1;
    return unlink(path) == 0 ? 0 : 1;
}

int FileUtil::listDirFiles(std::string folder, std::vector<std::string>& names) {
    return listDirFiles(std::move(folder), names, &readdir);
}

// Appends to names without clearing it, in the order the entries are read. Names starting with a
// dot are left out, and a folder that cannot be opened gives 3.
int FileUtil::listDirFiles(std::string folder, std::vector<std::string>& names, ReadDirFn readEntry) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 3;
    while (struct dirent* entry = readEntry(dir)) {
        if (entry->d_name[0] == '.') continue;
        unsigned type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // The file system did not say what the entry is: look at the entry itself
            // (a symbolic link counts as a link, as it would in the entry type).
            struct stat st;
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = IFTODT(st.st_mode);
        }
        // Tests a bit, not equality: DT_REG is 8 and DT_LNK is 10, neither holds the 4 of DT_DIR,
        // so files and links are listed.
        if (type & DT_DIR) continue; // DT_DIR, DT_BLK, DT_SOCK, DT_WHT
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return 0;
}

// With base "/a" and parts "b" and "c" it creates /a/b, then /a/b/c. The base itself is not
// created, and folders made before a failure stay.
int FileUtil::createDirPath(std::string base, std::vector<std::string> parts) {
    if (base.empty()) throw std::invalid_argument("createDirPath: empty base folder");
    std::string path = std::move(base);
    if (path.back() != '/') path += '/';
    for (const std::string& part : parts) {
        path += part;
        if (mkdir(path.c_str(), 0777) != 0) {
            if (errno != EEXIST) return 1;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 1;
        }
        if (path.back() != '/') path += '/';
    }
    return 0;
}
