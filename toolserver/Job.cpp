// The file jobs' shared frame: trace records, output rules and the free-space query.
#include "toolserver/Job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "toolserver/KTLHDio.h"
#include "toolserver/ToolErrors.h"

namespace {

std::atomic<FreeSpaceQuery> freeSpaceQuery{nullptr};

// The folder of a path: the text before its last "/" ("/" itself for a path right under the
// root), or "." for a path without one.
std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether two paths name one file, existing or to be made: one file, or one name in one folder.
bool NameOneFile(const std::string& a, const std::string& b) {
    return sameFile(a, b) || (Base(a) == Base(b) && sameFile(Folder(a), Folder(b)));
}

}  // namespace

Job::Job() : runFlag(&running) {}

void TDEBUG(const std::string& piece) {
    FILE* f = fopen("DebugIF.txt", "a");
    if (!f) return;
    fprintf(f, "%s ", piece.c_str());
    fclose(f);
}

void TraceRecord(const char* keyword, std::initializer_list<std::string> params) {
    TDEBUG(keyword);
    for (const std::string& p : params) TDEBUG(p);
    TDEBUG("\n");
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isSameDiskDrive(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(Folder(a).c_str(), &sa) != 0 || stat(Folder(b).c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev;
}

uint64_t FreeSpace(const std::string& path) {
    const FreeSpaceQuery q = freeSpaceQuery.load();
    return q ? q(path) : KTLHDio::AvailableSize(path);
}

FreeSpaceQuery SetFreeSpaceQuery(FreeSpaceQuery query) { return freeSpaceQuery.exchange(query); }

int JobOutput::Create(const std::string& path, const std::vector<std::string>& others) {
    Discard();
    final = StripQuotes(path);
    for (const std::string& in : others) {
        if (NameOneFile(final, StripQuotes(in))) {
            std::cout << "Open save file error: the output names an input or another output \n";
            return kToolCannotOpen;
        }
    }
    struct stat st;
    if (final.empty() || (stat(final.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
        std::cout << "Open save file error: the output is not a regular file \n";
        return kToolCannotOpen;
    }
    const size_t slash = final.find_last_of('/');
    const std::string name = slash == std::string::npos ? final : final.substr(slash + 1);
    std::string tmpl = (slash == std::string::npos ? std::string() : final.substr(0, slash + 1)) + "." + name + ".XXXXXX.ktlhd";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = mkstemps(buf.data(), 6);
    if (fd < 0) {
        std::cout << "Open save file error: " << strerror(errno) << " \n";
        return kToolCannotOpen;
    }
    // mkstemps makes the file private; an output is readable as any new file would be.
    fchmod(fd, 0644);
    close(fd);
    temp = buf.data();
    return kToolOK;
}

int JobOutput::Commit() {
    if (temp.empty()) return kToolCannotOpen;
    if (rename(temp.c_str(), final.c_str()) != 0) {
        std::cout << "Open save file error: " << strerror(errno) << " \n";
        Discard();
        return kToolCannotOpen;
    }
    temp.clear();
    return kToolOK;
}

void JobOutput::Discard() {
    if (!temp.empty()) remove(temp.c_str());
    temp.clear();
}
