/*
 * Loads a line-based text file into per-slot lists of points and answers gain lookups from them by
 * linear interpolation. parse takes the process-wide lock when it exists, then parseLocked reads
 * the file in one pass, with small scanners checking each number. A nonzero code tells the kind of
 * failure, and parse then empties the object. GetValue relies on the strictly rising positions
 * that parseLocked enforces. Lookups take no lock, so an object must not be parsed again while
 * another thread queries it.
 */
#include "graph/AutomParse.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The flag below goes up only after pthread_mutex_init succeeds, so parse does not lock a mutex
// that was never set up.
pthread_mutex_t gMutex;
std::atomic<bool> gMutexExists{false};

// Strips trailing blanks, tabs and a CR.
std::string rstrip(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r'))
        --n;
    return s.substr(0, n);
}

size_t skipBlanks(const std::string& s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return i;
}

// Unsigned decimal, no sign; false on overflow or no digits.
bool parseU64(const std::string& s, size_t& i, uint64_t& out) {
    size_t start = i;
    uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        unsigned d = static_cast<unsigned>(s[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the limit to 1844674407370955160 and fails.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        ++i;
    }
    out = v;
    return i > start;
}

// Decimal number: optional sign, digits, optional '.' and digits. No exponent, no inf/nan.
bool parseDecimal(const std::string& s, size_t& i, double& out) {
    size_t start = i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++digits;
    }
    // Digits on both sides of the point count together, so ".5" and "5." pass while "-" and "."
    // fail.
    if (digits == 0 || digits > 40) return false;
    std::string text = s.substr(start, i - start);
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // strtod must consume the whole text; it stops early if the C locale uses another decimal
    // point than '.'.
    return end == text.c_str() + text.size() && std::isfinite(out);
}

} // namespace

AutomParse::AutomParse() = default;
AutomParse::~AutomParse() = default;

int AutomParse::mutexInitialize() {
    if (gMutexExists.load()) return 0;
    int rc = pthread_mutex_init(&gMutex, nullptr);
    if (rc != 0) {
        // pthread functions return their error code instead of setting errno, which perror reads.
        errno = rc;
        perror("pthread_mutex_init_AutomParse");
        return rc;
    }
    gMutexExists.store(true);
    return 0;
}

int AutomParse::mutexUninitialize() {
    // The exchange lets just one of several callers reach the destroy; the others return 0.
    if (!gMutexExists.exchange(false)) return 0;
    return pthread_mutex_destroy(&gMutex);
}

int AutomParse::parse(char* path) {
    // Remembers whether the lock was really taken, so that the unlock below matches it even if the
    // flag changes during the read.
    bool locked = gMutexExists.load() && pthread_mutex_lock(&gMutex) == 0;
    int rc = parseLocked(path);
    if (locked) pthread_mutex_unlock(&gMutex);
    if (rc != 0) {
        // parseLocked can fail with slots already filled, so the partial result is dropped here.
        m_nRateCode = 0;
        m_slots.clear();
    }
    return rc;
}

int AutomParse::parseLocked(const char* path) {
    m_nRateCode = 0;
    m_slots.clear();
    if (path == nullptr) return 1;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return 2;

    int rc = 0;
    bool first = true;
    unsigned points = 0;
    std::string line;
    auto readLine = [&](std::string& out) -> int { // 1 line read, 0 end, -1 too long / NUL
        out.clear();
        int c;
        // Separates a last line without a newline, which still counts as a line, from a plain end
        // of file.
        bool any = false;
        while ((c = std::fgetc(f)) != EOF) {
            any = true;
            if (c == '\n') return 1;
            // 256 characters followed by a newline pass; a 257th fails. Trailing blanks and a CR
            // count, because they are stripped only later.
            if (c == '\0' || out.size() >= kMaxLine) return -1;
            out.push_back(static_cast<char>(c));
        }
        return any ? 1 : 0;
    };

    for (;;) {
        int r = readLine(line);
        if (r < 0) {
            rc = 3;
            break;
        }
        if (r == 0) break;
        std::string s = rstrip(line);
        if (first) {
            if (s != "KTL-AUTOMATION 1") {
                rc = 4;
                break;
            }
            first = false;
            continue;
        }
        size_t i = skipBlanks(s, 0);
        if (i == s.size() || s[i] == '#') continue;
        std::string rest = s.substr(i);
        // The character after the keyword must be a blank or the end, so "rates 3" is not taken as
        // a rate line and fails further down as a point line.
        if (rest.compare(0, 4, "rate") == 0 && (rest.size() == 4 || rest[4] == ' ' || rest[4] == '\t')) {
            if (m_nRateCode != 0 || !m_slots.empty()) {
                rc = 5;
                break;
            }
            size_t j = skipBlanks(rest, 4);
            uint64_t code = 0;
            // Requiring j at the end rejects trailing text such as "3 x". Code 0 is refused
            // because 0 stands for "no rate read yet".
            if (!parseU64(rest, j, code) || j != rest.size() || code < 1 || code > 12) {
                rc = 5;
                break;
            }
            m_nRateCode = static_cast<int>(code);
            continue;
        }
        if (rest == "slot") {
            if (m_nRateCode == 0) {
                rc = 6;
                break;
            }
            // A slot without points shows up only when the next one starts; the last slot is
            // checked after the loop.
            if (!m_slots.empty() && m_slots.back().empty()) {
                rc = 7;
                break;
            }
            if (m_slots.size() >= kMaxSlots) {
                rc = 8;
                break;
            }
            m_slots.emplace_back();
            continue;
        }
        // A point line.
        if (m_slots.empty()) {
            rc = 9;
            break;
        }
        size_t j = 0;
        uint64_t pos = 0;
        double value = 0.0;
        if (!parseU64(rest, j, pos)) {
            rc = 10;
            break;
        }
        // At least one blank must separate the two numbers: in "10 -6" j is 2 and k is 3, while
        // "10-6" leaves k equal to j and fails.
        size_t k = skipBlanks(rest, j);
        if (k == j) {
            rc = 10;
            break;
        }
        if (!parseDecimal(rest, k, value) || k != rest.size()) {
            rc = 10;
            break;
        }
        auto& slot = m_slots.back();
        // Strict order also rejects duplicates, which keeps the divisor in GetValue above zero.
        if (!slot.empty() && pos <= slot.back().pos) {
            rc = 11;
            break;
        }
        // Counts across all slots, not per slot.
        if (++points > kMaxPoints) {
            rc = 12;
            break;
        }
        slot.push_back({pos, value});
    }
    // fgetc returns EOF for a read error as well as for the end, so a truncated read would
    // otherwise pass as a complete file.
    if (rc == 0 && std::ferror(f)) rc = 13;
    std::fclose(f);
    if (rc != 0) return rc;
    // Catches files that end too soon: empty, without a rate, without a slot, or with a last slot
    // that has no points.
    if (first || m_nRateCode == 0 || m_slots.empty() || m_slots.back().empty()) return 14;
    return 0;
}

int AutomParse::GetTimecodeRateCode() {
    return m_nRateCode;
}

unsigned int AutomParse::GetSlotCount() {
    return static_cast<unsigned int>(m_slots.size());
}

float AutomParse::GetValue(unsigned int slot, unsigned long long samplePos) {
    if (slot >= m_slots.size()) return 0.0f;
    const auto& pts = m_slots[slot];
    if (pts.empty()) return 0.0f;
    // These two checks clamp outside the curve and also settle a slot with a single point, so the
    // search below has at least two points.
    if (samplePos <= pts.front().pos) return static_cast<float>(pts.front().value);
    if (samplePos >= pts.back().pos) return static_cast<float>(pts.back().value);
    // First point after samplePos.
    size_t lo = 0, hi = pts.size() - 1;
    // Keeps pts[lo].pos <= samplePos < pts[hi].pos. For points at 0, 100, 200, 300 and samplePos
    // 150, lo and hi go from 0 and 3 to 1 and 3, then to 1 and 2, and the loop stops.
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        if (pts[mid].pos <= samplePos)
            lo = mid;
        else
            hi = mid;
    }
    const Point& a = pts[lo];
    const Point& b = pts[hi];
    // Subtracting as integers first keeps precision at large positions, and neither difference can
    // wrap given the search invariant. Between 0 dB at 100 and -6 dB at 200, position 150 gives t
    // = 0.5 and -3 dB.
    double t = static_cast<double>(samplePos - a.pos) / static_cast<double>(b.pos - a.pos);
    return static_cast<float>(a.value + (b.value - a.value) * t);
}
