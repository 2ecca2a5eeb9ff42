// Down-mix strings of the decoder options: the tokenizer, the "-d"/"-l" token parser and the
// string of a speaker-out mask.
//
// A "-d" token names the down-mix target: "-dN" with N front channels, optionally "/M" with M
// surround channels (for two fronts "t" for Lt Rt, "o" for plain stereo), optionally "/.1" to
// keep the LFE. Every one-character field is a decimal digit on its own; anything else reads 0.
#include <cstdio>
#include <cstring>

#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecReport.h"

namespace {

constexpr size_t kMaxDownMixString = 79; // strings are tokenised in a copy of this many characters

struct DownMixTarget {
    int amode = 9;
    bool ltrt = false;
    int lfe = 0;
};

int DigitOf(char c) {
    return c >= '0' && c <= '9' ? c - '0' : 0;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// One "-d" token (t points at the 'd'); false with the message of the first check it fails.
// Reads no character past the token's terminating zero.
bool ParseTargetToken(const char* t, DownMixTarget& out) {
    out = DownMixTarget{};
    const int n = DigitOf(t[1]);
    int m = 0;
    bool keepLfe = false;
    if (t[1] != '\0' && t[2] == '/' && t[3] != '\0') {
        if (n == 2 && (t[3] == 't' || t[3] == 'T')) out.ltrt = true;
        m = DigitOf(t[3]);
        if (t[4] == '/' && t[5] != '\0' && t[6] != '\0') keepLfe = DigitOf(t[6]) == 1;
    }
    if (n == 0 || (n == 1 && m > 0)) {
        decreport::Say("\n\tInvalid down-mix channel configuration !\n");
        return false;
    }
    if (n < m) {
        decreport::Say("\n\tInvalid down-mix channel configuration.\n");
        return false;
    }
    if (n == 1) {
        out.amode = 0;
    } else if (n == 3) {
        out.amode = 5 + 2 * m;
    } else if (m > 0) {
        out.amode = 4 + 2 * m;
    } else {
        out.amode = out.ltrt ? 4 : 2;
    }
    if (out.amode > 9) {
        decreport::Say("\n\tInvalid channel configuration (AMODE=%d).\n", out.amode);
        return false;
    }
    out.lfe = keepLfe ? 2 : 0;
    return true;
}

// The decimal number at s (digits only; none reads 0).
long NumberAt(const char* s) {
    long v = 0;
    for (; *s >= '0' && *s <= '9' && v < 100000000; ++s)
        v = v * 10 + (*s - '0');
    return v;
}

// Runs f on each token of a bounded copy of s; stops at the first token f refuses.
template <typename F> bool ForEachToken(const char* s, F&& f) {
    if (s == nullptr || *s == '\0') return true;
    char copy[kMaxDownMixString + 1];
    std::strncpy(copy, s, kMaxDownMixString);
    copy[kMaxDownMixString] = '\0';
    for (char* t = gettok(copy); t != nullptr; t = gettok(nullptr))
        if (t[0] == '-' && !f(t + 1)) return false;
    return true;
}

} // namespace

bool CKTLDecConfig::initDownMix(const char* s) {
    return ForEachToken(s, [this](const char* t) {
        if (t[0] == 'd' || t[0] == 'D') {
            DownMixTarget target;
            if (!ParseTargetToken(t, target)) return false;
            nDwnMixAMODE = target.amode;
            bNoDwnMix = 0;
            bLtRtDwnMix = target.ltrt;
            nDwnMixLFE = target.lfe;
            DeriveOutSpkrMaskFromDownMixParams();
            return true;
        }
        if (t[0] == 'l' || t[0] == 'L') {
            const bool mixLfe = NumberAt(t + 1) != 0;
            rLFEMixGain = mixLfe ? 3.16f : 0.0f;
            rDwnMixAttendB = mixLfe ? 6.0f : 3.0f;
            return true;
        }
        return false;
    });
}

bool CKTLDecConfig::ParseDownMixStr(const char* s, int& amode, bool& ltrt, bool& noDwnMix, int& lfe) {
    return ForEachToken(s, [&](const char* t) {
        if (t[0] != 'd' && t[0] != 'D') return false;
        amode = 9;
        ltrt = false;
        noDwnMix = true;
        lfe = 0;
        DownMixTarget target;
        if (!ParseTargetToken(t, target)) return false;
        amode = target.amode;
        ltrt = target.ltrt;
        lfe = target.lfe;
        noDwnMix = false;
        return true;
    });
}

bool KTLDecDeriveDownmixStringFromSpkrOut(unsigned mask, std::string& s) {
    struct Entry {
        unsigned mask;
        const char* string;
    };
    static const Entry kStrings[] = {
        {1, "-d1"},   {2, "-d2"},    {3, "-d3"},    {6, "-d2/2"},
        {7, "-d3/2"}, {18, "-d2/1"}, {19, "-d3/1"}, {0x40000, "-d2/t"},
    };
    constexpr unsigned kLFE1 = 8;
    s.clear();
    for (const Entry& e : kStrings) {
        if (mask == e.mask) s = e.string;
        if (mask == (e.mask | kLFE1))
            s = std::string(e.string) + (std::strchr(e.string, '/') ? "/.1" : "/0/.1");
    }
    return true;
}

char* gettok(char* s) {
    static char* pos = nullptr; // shared by every caller
    if (s != nullptr) pos = s;
    if (pos == nullptr) return nullptr;
    while (IsBlank(*pos))
        ++pos;
    if (*pos == '\0' || *pos == '\n') return nullptr;
    char* start = pos;
    char* end = nullptr;
    if (*pos == '\'' || *pos == '"') {
        const char quote = *pos;
        start = pos + 1;
        end = std::strchr(start, quote);
    } else {
        end = start;
        while (*end != '\0' && !IsBlank(*end) && *end != '\n')
            ++end;
    }
    if (end == nullptr || *end == '\0') {
        pos = start + std::strlen(start); // the token reaches the end of the string
    } else {
        *end = '\0';
        pos = end + 1;
    }
    return start;
}
