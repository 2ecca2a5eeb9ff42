// File-system helpers of the servers: existence, deletion, folder listing, folder chains.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

class FileUtil {
  public:
    // Reads the next entry of an open folder, like readdir().
    using ReadDirFn = struct dirent* (*)(DIR*);

    // True when stat() of the path succeeds (files and folders alike).
    static bool fileExists(const char* path);

    // True when the two paths name one file: the same text, the same existing file (through
    // other spellings, links or hard links), or the same name in one existing folder reached
    // by two spellings ("/out/mix.ktlhd", "/out/./mix.ktlhd", "/out//mix.ktlhd"). An empty
    // path names no file.
    static bool sameFile(const std::string& a, const std::string& b);

    // Removes the file at the path itself (unlink, no shell; the path is only a file name).
    // 0 when it was removed, non-zero otherwise (missing file, a folder, no permission).
    static int fdelete(const char* path);

    // Appends, in the order the folder yields them, the names of the entries that do not
    // begin with '.' and are not folders, block devices, sockets or whiteouts (regular files
    // and symbolic links are listed). Where the file system does not report an entry's type,
    // the entry itself is examined. 3 when the folder cannot be opened, else 0.
    static int listDirFiles(std::string folder, std::vector<std::string>& names);
    // The same, reading the entries through readEntry.
    static int listDirFiles(std::string folder, std::vector<std::string>& names, ReadDirFn readEntry);

    // Creates base/parts[0], base/parts[0]/parts[1], ... (mode 0777 less the umask); folders
    // that exist already are fine. 1 at the first failure, else 0. An empty base throws
    // std::invalid_argument.
    static int createDirPath(std::string base, std::vector<std::string> parts);
};
