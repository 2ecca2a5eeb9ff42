// KTLEnc_ReadConfigFacts: a configuration file read once by the configuration scanner into a
// throw-away configuration object, and the few facts a caller needs before an encode taken
// from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>

#include "encoder/internal/ConfigType.h"
#include "encoder/KTLEnc.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/cfgFlexLexer.h"

namespace {

// An input stream buffer that owns an open file descriptor and closes it. A read error throws,
// which turns the stream reading it bad, so the configuration scanner sees an input failure.
class FdInBuf : public std::streambuf {
  public:
    explicit FdInBuf(int fd) : fd_(fd) {}
    ~FdInBuf() override { close(fd_); }
    FdInBuf(const FdInBuf&) = delete;
    FdInBuf& operator=(const FdInBuf&) = delete;

  protected:
    int_type underflow() override {
        ssize_t n = 0;
        do {
            n = read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "configuration file read");
        if (n == 0) return traits_type::eof();
        setg(buf_, buf_, buf_ + n);
        return traits_type::to_int_type(buf_[0]);
    }

  private:
    int fd_;
    char buf_[4096];
};

// Line n (from 1) of the file open at fd, read from its start through a descriptor of its own;
// empty when the file has fewer lines or cannot be read.
std::string lineOfFile(int fd, int n) {
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::string();
    FdInBuf buf(own);
    if (lseek(own, 0, SEEK_SET) != 0) return std::string();
    std::istream in(&buf);
    std::string line;
    try {
        for (int k = 0; k < n; ++k)
            if (!std::getline(in, line)) return std::string();
    } catch (const std::exception&) {
        return std::string();
    }
    return line;
}

// Runs the scanner over the whole stream into a configuration of its own and takes the facts
// from what it read. The line at which the scanner gave up, 0 when it read the whole stream.
int scanFacts(std::istream& in, KTLEncConfigFacts& facts) {
    Config_type cfg(nullptr);
    std::ostream discard(nullptr); // characters the scanner echoes from matrix lines
    cfgFlexLexer lexer(&in, &discard);
    lexer.SetConfig(&cfg);
    int stoppedAt = 0;
    try {
        if (lexer.yylex() != 0) stoppedAt = lexer.lineno();
    } catch (const cfgScannerError&) {
        // Used as far as it was read.
        stoppedAt = lexer.lineno();
    }

    // Channel sets in file order: the first one is the first set of the inputs.
    for (const CKTLEncChSetObj* set : cfg.m_ChSetObjs)
        for (const CSampleBin<int>* ch : set->m_Channels)
            facts.chTags.push_back(set->m_sObjName + "." + ch->GetName());
    if (!cfg.m_ChSetObjs.empty()) {
        const CKTLEncChSetObj& first = *cfg.m_ChSetObjs.front();
        facts.chSet0Count = int(first.m_Channels.size());
        facts.chSet0BitWidth = first.m_nBitWidth;
        facts.chSet0SampleRate = first.m_nFsChSet;
    }
    facts.packageList = cfg.m_PackageList;
    // The key value, not the display name: only a MEDIA_TYPE item sets it, no other key.
    facts.mediaType = cfg.Request().m_sMediaTypeKeyValue;
    return stoppedAt;
}

} // namespace

int KTLEnc_ReadConfigFacts(const std::string& path, KTLEncConfigFacts* facts) {
    if (facts == nullptr) return -1;
    *facts = KTLEncConfigFacts{};
    try {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        FdInBuf buf(fd);
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        std::istream in(&buf);
        facts->stoppedAtLine = scanFacts(in, *facts);
        if (facts->stoppedAtLine > 0) facts->stoppedLine = lineOfFile(fd, facts->stoppedAtLine);
        return 0;
    } catch (...) {
        *facts = KTLEncConfigFacts{};
        return -1;
    }
}
