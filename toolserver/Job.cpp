// The file jobs' shared frame: trace records, output rules and the free-space query.
#include "toolserver/internal/Job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/ToolReport.h"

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

// The journal of temporary outputs (empty: none kept), and the lock of its appends.
std::mutex journalLock;
std::string journalPath;

// True when the name has the form of a temporary output: ".<name>.XXXXXX.ktlhd".
bool TemporaryName(const std::string& name) {
    constexpr size_t kTail = 13; // ".XXXXXX.ktlhd"
    if (name.size() < 2 + kTail || name[0] != '.') return false;
    const std::string tail = name.substr(name.size() - kTail);
    if (tail[0] != '.' || tail.substr(7) != ".ktlhd") return false;
    for (size_t i = 1; i < 7; ++i) {
        const char c = tail[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

} // namespace

void JournalTemporary(const std::string& temp) {
    std::lock_guard<std::mutex> hold(journalLock);
    if (journalPath.empty()) return;
    std::ofstream out(journalPath, std::ios::app);
    out << temp << '\n';
}

int RemoveStaleTemporaries(const std::string& journal) {
    int removed = 0;
    {
        std::ifstream in(journal);
        std::string line;
        while (std::getline(in, line)) {
            struct stat st;
            // Only a regular file of the temporary form that this program wrote: a file a
            // user has since put under that name is not the program's own.
            if (!TemporaryName(Base(line)) || lstat(line.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (remove(line.c_str()) == 0) ++removed;
        }
    }
    std::lock_guard<std::mutex> hold(journalLock);
    journalPath = journal;
    std::ofstream(journal, std::ios::trunc);
    return removed;
}

Job::Job() : runFlag(&running) {}

void TDEBUG(const std::string& piece) {
    FILE* f = fopen("DebugIF.txt", "a");
    if (!f) return;
    fprintf(f, "%s ", piece.c_str());
    fclose(f);
}

void TraceRecord(const char* keyword, std::initializer_list<std::string> params) {
    TDEBUG(keyword);
    for (const std::string& p : params)
        TDEBUG(p);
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

FreeSpaceQuery SetFreeSpaceQuery(FreeSpaceQuery query) {
    return freeSpaceQuery.exchange(query);
}

int JobOutput::Create(const std::string& path, const std::vector<std::string>& others) {
    Discard();
    final = StripQuotes(path);
    // The output is a container: a name the tools would refuse to open is refused here.
    const std::string base = Base(final);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos) {
        ToolReport().Say("Open save file error: the output's name has no extension \n");
        return kToolNoExtension;
    }
    const std::string ext = base.substr(dot);
    if (ext != ".ktlhd" && ext != ".KTLHD" && ext != ".cpt" && ext != ".CPT") {
        ToolReport().Say("Open save file error: the output's extension is not .ktlhd or .cpt \n");
        return kToolBadExtension;
    }
    for (const std::string& in : others) {
        if (NameOneFile(final, StripQuotes(in))) {
            ToolReport().Say("Open save file error: the output names an input or another output \n");
            return kToolOutputNamesInput;
        }
    }
    struct stat st;
    if (stat(final.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        ToolReport().Say("Open save file error: the output is not a regular file \n");
        return kToolOutputNotAFile;
    }
    const size_t slash = final.find_last_of('/');
    const std::string name = slash == std::string::npos ? final : final.substr(slash + 1);
    std::string tmpl = (slash == std::string::npos ? std::string() : final.substr(0, slash + 1)) + "." +
                       name + ".XXXXXX.ktlhd";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = mkstemps(buf.data(), 6);
    if (fd < 0) {
        ToolReport().Say("Open save file error: %s \n", strerror(errno));
        return kToolOutputNotCreated;
    }
    // mkstemps makes the file private; an output is readable as any new file would be.
    fchmod(fd, 0644);
    close(fd);
    temp = buf.data();
    JournalTemporary(temp);
    return kToolOK;
}

int JobOutput::Commit() {
    if (temp.empty()) return kToolOutputNotCreated;
    // The bytes reach the disk before the name does: a crash never leaves a short output.
    const int fd = open(temp.c_str(), O_RDONLY);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!synced) {
        ToolReport().Say("Open save file error: %s \n", strerror(errno));
        Discard();
        return errno == ENOSPC || errno == EDQUOT ? kToolOutOfSpace : kToolOutputNotCreated;
    }
    if (rename(temp.c_str(), final.c_str()) != 0) {
        ToolReport().Say("Open save file error: %s \n", strerror(errno));
        Discard();
        return kToolOutputNotCreated;
    }
    // The folder's entry too.
    const int dir = open(Folder(final).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    temp.clear();
    return kToolOK;
}

void JobOutput::Discard() {
    if (!temp.empty()) remove(temp.c_str());
    temp.clear();
}
