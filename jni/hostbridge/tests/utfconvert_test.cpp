// UTF conversions: the worked cases, each rule for ill-formed input in both modes, full outputs,
// and random and hostile inputs against Python's codecs as an independent reference.
#include "jni/hostbridge/internal/UtfConvert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using U8 = std::vector<unsigned char>;
using U16 = std::vector<unsigned short>;
using U32 = std::vector<unsigned int>;

// One conversion: result, units consumed, output.
template <typename Dst> struct Converted {
    int result;
    size_t consumed;
    std::vector<Dst> out;
};

// Both unit types are deduced from the converter, so this one helper drives all six. room is the
// output space the converter is told about and may be 0.
template <typename Src, typename Dst>
Converted<Dst> run(int (*conv)(const Src**, const Src*, Dst**, Dst*, int), const std::vector<Src>& in,
                   int mode, size_t room) {
    // The cast cuts the pattern to the unit size: 0x5A for bytes, 0x5A5A for 16-bit units. The
    // four extra units lie outside the range given to the converter, so a changed one proves an
    // overrun.
    std::vector<Dst> buf(room + 4, static_cast<Dst>(0x5A5A5A5A)); // sentinels after the room
    const Src* src = in.data();
    Dst* dst = buf.data();
    // The converter gets the addresses of src and dst and moves them. How far each has moved
    // afterwards is the number of units consumed and produced.
    const int r = conv(&src, in.data() + in.size(), &dst, buf.data() + room, mode);
    for (size_t i = room; i < room + 4; ++i)
        EXPECT_EQ(buf[i], static_cast<Dst>(0x5A5A5A5A)) << "written past the end";
    return {r, static_cast<size_t>(src - in.data()), std::vector<Dst>(buf.data(), dst)};
}

template <typename Src, typename Dst>
Converted<Dst> run(int (*conv)(const Src**, const Src*, Dst**, Dst*, int), const std::vector<Src>& in,
                   int mode) {
    // Four output units per input unit is the worst case, a UTF-32 value that takes four UTF-8
    // bytes. Result 2 therefore cannot occur through this overload.
    return run(conv, in, mode, in.size() * 4 + 4);
}

TEST(UtfConvertTest, WorkedCharactersToUtf8) {
    // One character for each UTF-8 length. 0x20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
    // The pair D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    const struct {
        U16 in;
        U8 out;
    } cases[] = {
        {{0x41}, {0x41}},
        {{0xE9}, {0xC3, 0xA9}},
        {{0x20AC}, {0xE2, 0x82, 0xAC}},
        {{0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
    };
    for (const auto& c : cases) {
        for (int mode : {kUtfStrict, kUtfLenient}) {
            auto r = run(ConvertUTF16toUTF8, c.in, mode);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, c.out);
            // Starts from the expected bytes and not from the output above, so an error shared by
            // both directions cannot cancel out.
            auto back = run(ConvertUTF8toUTF16, c.out, mode);
            EXPECT_EQ(back.result, 0);
            EXPECT_EQ(back.out, c.in);
        }
    }
}

TEST(UtfConvertTest, IllFormedUtf8) {
    // Each entry has as many bytes as its lead byte asks for, so the reason for refusal is the
    // content (3) and not a cut-short end (1).
    const U8 cases[] = {
        {0xC0, 0xAF},             // overlong '/'
        {0xC1, 0x81},             // overlong
        {0xE0, 0x80, 0x80},       // overlong NUL
        {0xED, 0xA0, 0x80},       // surrogate D800
        {0xF4, 0x90, 0x80, 0x80}, // above U+10FFFF
        {0xF5, 0x80, 0x80, 0x80}, // lead byte above F4
        {0x80},                   // lone continuation byte
        {0xE2, 0x41, 0x41},       // missing continuation
        {0xF8, 0x88, 0x80, 0x80, 0x80},
        {0xF0, 0x80, 0x80, 0x80}, // overlong four-byte
    };
    for (const U8& in : cases) {
        for (int mode : {kUtfStrict, kUtfLenient}) {
            // The leading 'a' shows that what precedes the bad sequence is converted and kept, and
            // that the source pointer stops right behind it.
            U8 prefixed = {'a'};
            prefixed.insert(prefixed.end(), in.begin(), in.end());
            auto r16 = run(ConvertUTF8toUTF16, prefixed, mode);
            EXPECT_EQ(r16.result, 3);
            EXPECT_EQ(r16.consumed, 1u);
            EXPECT_EQ(r16.out, U16{'a'});
            auto r32 = run(ConvertUTF8toUTF32, prefixed, mode);
            EXPECT_EQ(r32.result, 3);
            EXPECT_EQ(r32.consumed, 1u);
        }
        EXPECT_EQ(isLegalUTF8Sequence(in.data(), in.data() + in.size()), 0);
    }
}

TEST(UtfConvertTest, CutShortUtf8LeavesThePointerOnTheLeadByte) {
    // E2 announces three bytes and only two are there. More input could still complete the
    // character, so the answer is 1 and not 3.
    const U8 in = {'x', 0xE2, 0x82};
    for (int mode : {kUtfStrict, kUtfLenient}) {
        auto r = run(ConvertUTF8toUTF16, in, mode);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.consumed, 1u);
        EXPECT_EQ(r.out, U16{'x'});
        auto r32 = run(ConvertUTF8toUTF32, in, mode);
        EXPECT_EQ(r32.result, 1);
        EXPECT_EQ(r32.consumed, 1u);
    }
    EXPECT_EQ(isLegalUTF8Sequence(in.data() + 1, in.data() + 3), 0);
    // Here the start equals the end. The function has to return 0 without reading a lead byte,
    // since none exists.
    EXPECT_EQ(isLegalUTF8Sequence(in.data() + 3, in.data() + 3), 0);
}

TEST(UtfConvertTest, IsLegalUtf8) {
    // Many entries stand on either side of a limit. E0 A0 80 is U+0800, the lowest value that
    // needs three bytes, and E0 9F BF would be U+07FF in overlong form. ED 9F BF is U+D7FF and the
    // next value is a surrogate. F0 90 80 80 is U+10000, and F4 8F BF BF is U+10FFFF, the last
    // code point.
    const struct {
        U8 bytes;
        int legal;
    } cases[] = {
        {{0x00}, 1},
        {{0x7F}, 1},
        {{0x80}, 0},
        {{0xC2, 0x80}, 1},
        {{0xDF, 0xBF}, 1},
        {{0xC2, 0xC0}, 0},
        {{0xE0, 0xA0, 0x80}, 1},
        {{0xE0, 0x9F, 0xBF}, 0},
        {{0xED, 0x9F, 0xBF}, 1},
        {{0xED, 0xA0, 0x80}, 0},
        {{0xEF, 0xBF, 0xBF}, 1},
        {{0xE1, 0x80, 0xC0}, 0},
        {{0xF0, 0x90, 0x80, 0x80}, 1},
        {{0xF0, 0x8F, 0xBF, 0xBF}, 0},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 1},
        {{0xF4, 0x90, 0x80, 0x80}, 0},
        {{0xF1, 0x80, 0x80, 0x7F}, 0},
        {{0xF5, 0x80, 0x80, 0x80}, 0},
        {{0xC1, 0xBF}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLegalUTF8(c.bytes.data(), static_cast<int>(c.bytes.size())), c.legal) << int(c.bytes[0]);
        EXPECT_EQ(isLegalUTF8Sequence(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.legal);
    }
    // The length argument is checked too: 5 and 0 lie outside 1 to 4 and give 0.
    const unsigned char five[] = {0xF8, 0x88, 0x80, 0x80, 0x80};
    EXPECT_EQ(isLegalUTF8(five, 5), 0);
    EXPECT_EQ(isLegalUTF8(five, 0), 0);
}

TEST(UtfConvertTest, LoneSurrogatesInUtf16) {
    const U16 high = {'a', 0xD800, 'b'};
    auto lenient = run(ConvertUTF16toUTF8, high, kUtfLenient);
    EXPECT_EQ(lenient.result, 0);
    // 0xD800 is encoded like any other three-byte value: D goes into ED, 0x20 into A0 and 0 into
    // 80. The 'b' after it is not taken as the second half of a pair and comes out unchanged.
    EXPECT_EQ(lenient.out, (U8{'a', 0xED, 0xA0, 0x80, 'b'}));
    auto strict = run(ConvertUTF16toUTF8, high, kUtfStrict);
    EXPECT_EQ(strict.result, 3);
    EXPECT_EQ(strict.consumed, 1u);
    EXPECT_EQ(strict.out, U8{'a'});

    // A low surrogate with no high one before it is ill-formed by itself, whatever follows.
    const U16 low = {0xDC00, 'b'};
    EXPECT_EQ(run(ConvertUTF16toUTF8, low, kUtfLenient).out, (U8{0xED, 0xB0, 0x80, 'b'}));
    EXPECT_EQ(run(ConvertUTF16toUTF8, low, kUtfStrict).result, 3);
    EXPECT_EQ(run(ConvertUTF16toUTF32, low, kUtfLenient).out, (U32{0xDC00, 'b'}));
    EXPECT_EQ(run(ConvertUTF16toUTF32, low, kUtfStrict).result, 3);

    // A high surrogate as the last unit is cut short in both modes.
    const U16 last = {'a', 0xDBFF};
    for (int mode : {kUtfStrict, kUtfLenient}) {
        auto r = run(ConvertUTF16toUTF8, last, mode);
        EXPECT_EQ(r.result, 1);
        // The pointer stays on the surrogate, so a caller converting in pieces can start its next
        // piece there.
        EXPECT_EQ(r.consumed, 1u);
        EXPECT_EQ(run(ConvertUTF16toUTF32, last, mode).result, 1);
    }
}

TEST(UtfConvertTest, Utf32Values) {
    // Surrogate values: strict stops; lenient writes U+FFFD in UTF-16 and the value in UTF-8.
    const U32 surrogate = {'a', 0xDABC, 'b'};
    auto s16 = run(ConvertUTF32toUTF16, surrogate, kUtfStrict);
    EXPECT_EQ(s16.result, 3);
    EXPECT_EQ(s16.consumed, 1u);
    // UTF-16 output has no way to show a lone surrogate value as a character, so the lenient mode
    // replaces it. UTF-8 output below keeps the value: 0xDABC becomes ED AA BC.
    EXPECT_EQ(run(ConvertUTF32toUTF16, surrogate, kUtfLenient).out, (U16{'a', 0xFFFD, 'b'}));
    EXPECT_EQ(run(ConvertUTF32toUTF8, surrogate, kUtfStrict).result, 3);
    auto l8 = run(ConvertUTF32toUTF8, surrogate, kUtfLenient);
    EXPECT_EQ(l8.result, 0);
    EXPECT_EQ(l8.out, (U8{'a', 0xED, 0xAA, 0xBC, 'b'}));

    // Above U+10FFFF: strict UTF-16 skips it with 3 and goes on; lenient writes U+FFFD.
    const U32 big = {'a', 0x110000, 'b'};
    auto b16 = run(ConvertUTF32toUTF16, big, kUtfStrict);
    EXPECT_EQ(b16.result, 3);
    // All three units are consumed although the result is 3. For such a value the source pointer
    // does not mark the bad unit, and only the result tells that one was dropped.
    EXPECT_EQ(b16.consumed, 3u);
    EXPECT_EQ(b16.out, (U16{'a', 'b'}));
    auto b16l = run(ConvertUTF32toUTF16, big, kUtfLenient);
    EXPECT_EQ(b16l.result, 0);
    EXPECT_EQ(b16l.out, (U16{'a', 0xFFFD, 'b'}));
    // To UTF-8: U+FFFD written, 3 recorded, conversion goes on, in both modes.
    for (int mode : {kUtfStrict, kUtfLenient}) {
        auto b8 = run(ConvertUTF32toUTF8, big, mode);
        // The 3 is kept to the end: converting the 'b' afterwards does not reset it to 0. The
        // bytes EF BF BD are U+FFFD.
        EXPECT_EQ(b8.result, 3);
        EXPECT_EQ(b8.consumed, 3u);
        EXPECT_EQ(b8.out, (U8{'a', 0xEF, 0xBF, 0xBD, 'b'}));
    }
    // Supplementary characters need a pair.
    EXPECT_EQ(run(ConvertUTF32toUTF16, U32{0x10FFFF, 0x10000}, kUtfStrict).out,
              (U16{0xDBFF, 0xDFFF, 0xD800, 0xDC00}));
    // The largest pair: both halves carry 0x3FF, and 0x10000 + 0xFFC00 + 0x3FF is 0x10FFFF.
    EXPECT_EQ(run(ConvertUTF16toUTF32, U16{0xDBFF, 0xDFFF}, kUtfStrict).out, U32{0x10FFFF});
    EXPECT_EQ(run(ConvertUTF8toUTF32, U8{0xF4, 0x8F, 0xBF, 0xBF}, kUtfStrict).out, U32{0x10FFFF});
}

TEST(UtfConvertTest, FullOutputLeavesTheCharacterUnconverted) {
    const U16 in = {'a', 0x20AC, 0xD83D, 0xDE00}; // 1 + 3 + 4 bytes
    // With room 3, 'a' leaves two bytes and the next character needs three, so only one unit is
    // consumed. With room 7, three bytes are left for a character of four, and the output is the
    // same as with room 4. The spare bytes stay unused.
    const struct {
        size_t room, consumed;
        U8 out;
    } cases[] = {
        {0, 0, {}},
        {1, 1, {'a'}},
        {3, 1, {'a'}},
        {4, 2, {'a', 0xE2, 0x82, 0xAC}},
        {7, 2, {'a', 0xE2, 0x82, 0xAC}},
    };
    for (const auto& c : cases) {
        auto r = run(ConvertUTF16toUTF8, in, kUtfStrict, c.room);
        EXPECT_EQ(r.result, 2) << c.room;
        EXPECT_EQ(r.consumed, c.consumed) << c.room;
        EXPECT_EQ(r.out, c.out) << c.room;
    }
    // An exact fit is a success: 2 is returned only when a character is left that does not fit.
    EXPECT_EQ(run(ConvertUTF16toUTF8, in, kUtfStrict, 8).result, 0);
    // After 'a' one unit is free, but U+1F600 needs two. Half a pair must not be written.
    auto pair = run(ConvertUTF32toUTF16, U32{'a', 0x1F600}, kUtfStrict, 2);
    EXPECT_EQ(pair.result, 2);
    EXPECT_EQ(pair.consumed, 1u);
    EXPECT_EQ(pair.out, U16{'a'});
}

TEST(UtfConvertTest, TerminatedWrappers) {
    const U16 abcd = {'a', 'b', 'c', 'd'};
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Four letters would fill the buffer and leave no place for the terminator, so the result is 2
    // and the text is emptied rather than cut to "abc".
    EXPECT_EQ(UTF16ToUTF8(abcd.data(), 4, buf, 4), 2);
    EXPECT_EQ(buf[0], 0);
    // The source has no terminator: the count alone decides how much is read, here three of the
    // four units.
    EXPECT_EQ(UTF16ToUTF8(abcd.data(), 3, buf, 4), 0);
    EXPECT_EQ(std::string(buf), "abc");
    EXPECT_EQ(UTF16ToUTF8(abcd.data(), 0, buf, 4), 0);
    EXPECT_EQ(buf[0], 0);
    // The call before left a 0 here. Without this reset, the check for an untouched buffer could
    // not tell a write from no write.
    buf[0] = 'x';
    EXPECT_EQ(UTF16ToUTF8(abcd.data(), 4, buf, 0), 2);
    EXPECT_EQ(buf[0], 'x');
    // Lenient: a lone surrogate passes as its three-byte form; a cut-short pair fails.
    const U16 lone = {0xD800, 'z'};
    char wide[8];
    // Takes five bytes: three for the surrogate, one for 'z' and the terminator.
    EXPECT_EQ(UTF16ToUTF8(lone.data(), 2, wide, 8), 0);
    EXPECT_EQ(std::string(wide), "\xED\xA0\x80z");
    // With a count of 1 the same surrogate is the last unit, so it is cut short instead of lone,
    // and the text from the previous call is wiped.
    EXPECT_EQ(UTF16ToUTF8(lone.data(), 1, wide, 8), 1);
    EXPECT_EQ(wide[0], 0);

    // The first three bytes are complete text, and the last two begin a three-byte character. The
    // count passed below selects a good or a cut-short input from the same array.
    const U8 text = {'h', 0xC3, 0xA9, 0xE2, 0x82};
    unsigned short units[4] = {9, 9, 9, 9};
    EXPECT_EQ(UTF8ToUTF16(text.data(), 3, units, 4), 0);
    EXPECT_EQ(units[0], 'h');
    EXPECT_EQ(units[1], 0xE9);
    EXPECT_EQ(units[2], 0);
    EXPECT_EQ(UTF8ToUTF16(text.data(), 5, units, 4), 1);
    EXPECT_EQ(units[0], 0);
    // Two characters and the terminator need three units, one more than the buffer is given.
    EXPECT_EQ(UTF8ToUTF16(text.data(), 3, units, 2), 2);
    EXPECT_EQ(units[0], 0);
}

// ---- Against Python's codecs ----

// One case for the reference: source form, target form, mode, input units.
struct RefCase {
    // The forms are given as bit widths 8, 16 and 32, and code below computes with them: form / 4
    // is the number of hex digits in a unit.
    int from, to;
    // 's' for strict or 'l' for lenient, written as is into the reference script's input.
    char mode;
    std::vector<unsigned int> units;
};
struct RefAnswer {
    // True only for a conversion without any error. The other two fields are filled for failed
    // cases as well, up to the point of failure.
    bool ok;
    size_t consumed;
    std::vector<unsigned int> out;
};

std::string hexUnits(int form, const std::vector<unsigned int>& units) {
    // An empty input would leave the last field of the line blank, so "-" stands for it. The
    // parser for the answers knows the same mark.
    if (units.empty()) return "-";
    std::string s;
    char buf[16];
    for (unsigned int u : units) {
        // Each unit has a fixed width, so no separator is needed: {0xC0, 0xAF} in form 8 gives
        // "c0af". The longest unit has 8 digits and fits the buffer.
        std::snprintf(buf, sizeof buf, "%0*x", form / 4, u);
        s += buf;
    }
    return s;
}

// Writes one line per case, runs the script once over all of them and reads one line per answer.
// Answers carry no number, so they belong to their cases by position alone.
std::vector<RefAnswer> pythonReference(const std::vector<RefCase>& cases) {
    // Must be writable arrays, because mkstemp puts the real name in place of the X letters.
    char inPath[] = "/tmp/ktl_utf_in_XXXXXX";
    char outPath[] = "/tmp/ktl_utf_out_XXXXXX";
    const int inFd = mkstemp(inPath);
    const int outFd = mkstemp(outPath);
    EXPECT_GE(inFd, 0);
    EXPECT_GE(outFd, 0);
    // The descriptors are not needed. mkstemp serves to create files with unique names, which are
    // opened again by name.
    close(inFd);
    close(outFd);
    {
        // The inner block closes this stream, so that all lines are on disk before the script
        // starts.
        std::ofstream in(inPath);
        for (const RefCase& c : cases)
            in << c.from << ' ' << c.to << ' ' << c.mode << ' ' << hexUnits(c.from, c.units) << '\n';
    }
    const std::string cmd = std::string("python3 ") +
                            KTL_SOURCE_DIR "/jni/hostbridge/tests/utf_reference.py <" + inPath + " >" +
                            outPath;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<RefAnswer> answers;
    std::ifstream out(outPath);
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream ls(line);
        int ok = 0;
        RefAnswer a{};
        std::string hex;
        ls >> ok >> a.consumed >> hex;
        a.ok = ok == 1;
        answers.push_back(a);
        answers.back().out.clear();
        // The answer just added has the same position as its case. The target form of that case
        // tells how many digits make up one output unit: "e282ac" is three units in form 8.
        const int form = cases[answers.size() - 1].to;
        if (hex != "-")
            for (size_t i = 0; i < hex.size(); i += form / 4)
                answers.back().out.push_back(
                    static_cast<unsigned int>(std::stoul(hex.substr(i, form / 4), nullptr, 16)));
    }
    std::remove(inPath);
    std::remove(outPath);
    return answers;
}

// Random text in one form: valid characters of every length mixed with hostile units.
std::vector<unsigned int> randomUnits(std::mt19937& rng, int form, bool hostile) {
    std::vector<unsigned int> u;
    // A length of 0 is possible, so empty input is among the cases.
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    auto pick = [&](unsigned int lo, unsigned int hi) {
        return std::uniform_int_distribution<unsigned int>(lo, hi)(rng);
    };
    for (int i = 0; i < n; ++i) {
        // Kinds 0 to 4 are valid characters, one kind for each length or side of the surrogate
        // gap. Kinds 5 to 7 exist only for hostile input, so about three in eight of its picks are
        // bad units.
        const int kind = std::uniform_int_distribution<int>(0, hostile ? 7 : 4)(rng);
        unsigned int cp = kind == 0   ? pick(0, 0x7F)
                          : kind == 1 ? pick(0x80, 0x7FF)
                          : kind == 2 ? pick(0x800, 0xD7FF)
                          : kind == 3 ? pick(0xE000, 0xFFFF)
                                      : pick(0x10000, 0x10FFFF);
        // UTF-32 gets surrogates only and no value above U+10FFFF. Those values have their own
        // checks in the Utf32Values test.
        if (kind >= 5) {
            // Hostile: arbitrary units of the form (surrogates in UTF-16/32, any byte in UTF-8).
            u.push_back(form == 8    ? pick(0x80, 0xFF)
                        : form == 16 ? pick(0xD800, 0xDFFF)
                                     : pick(0xD800, 0xDFFF));
            continue;
        }
        if (form == 32) {
            u.push_back(cp);
        } else if (form == 16) {
            if (cp >= 0x10000) {
                // For U+1F600 the offset is 0xF600: its top ten bits 0x3D give D83D, and its low
                // ten bits 0x200 give DE00.
                u.push_back(0xD800 + ((cp - 0x10000) >> 10));
                u.push_back(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                u.push_back(cp);
            }
        } else {
            // UTF-8 by the plain bit layout of the encoding form.
            if (cp < 0x80) {
                u.push_back(cp);
            } else if (cp < 0x800) {
                // U+00E9 splits into 3 and 0x29, giving C3 A9.
                u.insert(u.end(), {0xC0 | (cp >> 6), 0x80 | (cp & 0x3F)});
            } else if (cp < 0x10000) {
                u.insert(u.end(), {0xE0 | (cp >> 12), 0x80 | ((cp >> 6) & 0x3F), 0x80 | (cp & 0x3F)});
            } else {
                u.insert(u.end(), {0xF0 | (cp >> 18), 0x80 | ((cp >> 12) & 0x3F), 0x80 | ((cp >> 6) & 0x3F),
                                   0x80 | (cp & 0x3F)});
            }
        }
    }
    // Hostile inputs may also be cut short at the end.
    if (hostile && !u.empty() && std::uniform_int_distribution<int>(0, 3)(rng) == 0) u.pop_back();
    return u;
}

// Each unit must already fit T, as units made for that form do. A larger value would be cut
// without notice.
template <typename T> std::vector<T> narrow(const std::vector<unsigned int>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// Our conversion of one case: result, consumed, output as 32-bit units.
RefAnswer ours(const RefCase& c, int* pResult) {
    const int mode = c.mode == 's' ? kUtfStrict : kUtfLenient;
    // Generic because run returns a different type for each output width. Widening them all to
    // 32-bit units lets one comparison serve every pair of forms.
    auto widen = [](auto r, int* res) {
        *res = r.result;
        // Result 3 counts as not ok even if the converter went on past the bad value.
        return RefAnswer{r.result == 0, r.consumed, std::vector<unsigned int>(r.out.begin(), r.out.end())};
    };
    // Makes one number from the pair: 8 to 16 is 816 and 32 to 8 is 3208. The default branch is
    // left for 3216.
    const int key = c.from * 100 + c.to;
    switch (key) {
    case 816:
        return widen(run(ConvertUTF8toUTF16, narrow<unsigned char>(c.units), mode), pResult);
    case 832:
        return widen(run(ConvertUTF8toUTF32, narrow<unsigned char>(c.units), mode), pResult);
    case 1608:
        return widen(run(ConvertUTF16toUTF8, narrow<unsigned short>(c.units), mode), pResult);
    case 1632:
        return widen(run(ConvertUTF16toUTF32, narrow<unsigned short>(c.units), mode), pResult);
    case 3208:
        return widen(run(ConvertUTF32toUTF8, c.units, mode), pResult);
    default:
        return widen(run(ConvertUTF32toUTF16, c.units, mode), pResult);
    }
}

TEST(UtfConvertTest, AgreesWithPythonCodecsOnRandomAndHostileInput) {
    // A fixed seed repeats the same cases on each run with the same standard library, so a failing
    // case number can be looked up again. Adding a draw or a pair changes every case that follows.
    std::mt19937 rng(20260214);
    std::vector<RefCase> cases;
    // There is no lenient row for 32 to 16, because a surrogate is replaced by U+FFFD there and
    // does not pass through.
    const struct {
        int from, to;
        char mode;
    } pairs[] = {
        {8, 16, 's'},  {8, 32, 's'}, {16, 8, 's'},  {16, 32, 's'}, {32, 8, 's'},
        {32, 16, 's'}, {16, 8, 'l'}, {16, 32, 'l'}, {32, 8, 'l'}, // lenient: lone surrogates pass through
    };
    for (const auto& p : pairs) {
        // Even numbers are valid text and odd ones hostile, 200 of each for every row.
        for (int i = 0; i < 400; ++i) {
            RefCase c{p.from, p.to, p.mode, randomUnits(rng, p.from, i % 2 == 1)};
            // A high surrogate as the last UTF-16 unit is cut short for us in both modes; Python's
            // surrogatepass would pass it, so lenient cases end elsewhere.
            if (p.mode == 'l' && p.from == 16 && !c.units.empty() && c.units.back() >= 0xD800 &&
                c.units.back() <= 0xDBFF)
                c.units.push_back('z');
            cases.push_back(c);
        }
    }
    // Hand-picked hostile inputs.
    const std::vector<std::vector<unsigned int>> hostile8 = {
        {0xC0, 0xAF},
        {0xE0, 0x80, 0x80},
        {0xED, 0xA0, 0x80},
        {0xF4, 0x90, 0x80, 0x80},
        {0x41, 0xE2, 0x82},
        {0xFF},
        {0xFE, 0xFF},
        {0xF0, 0x9F, 0x98},
        {0xC2},
        {0x61, 0x80, 0x62},
        {0xEF, 0xBB, 0xBF, 0x41},
    };
    // Each list runs against both targets, always strict. The final one, EF BB BF 41, is
    // well-formed, so not every entry is refused.
    for (const auto& h : hostile8) {
        cases.push_back({8, 16, 's', h});
        cases.push_back({8, 32, 's', h});
    }
    // All cases go through a single Python process, as starting one for each of several thousand
    // would be slow.
    const std::vector<RefAnswer> ref = pythonReference(cases);
    // Has to stop the test on a mismatch, since the loop indexes both lists with the same number.
    ASSERT_EQ(ref.size(), cases.size());
    int invalid = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        // A value no converter returns, so a result that was never set would fail the check for
        // invalid cases.
        int result = -1;
        const RefAnswer mine = ours(cases[i], &result);
        SCOPED_TRACE("case " + std::to_string(i) + ": " + std::to_string(cases[i].from) + "->" +
                     std::to_string(cases[i].to) + cases[i].mode + " " +
                     hexUnits(cases[i].from, cases[i].units));
        EXPECT_EQ(mine.ok, ref[i].ok);
        if (!ref[i].ok) {
            ++invalid;
            // The reference only says that the input is bad, so either reason is accepted. A full
            // output would not be: run leaves enough room.
            EXPECT_TRUE(result == 1 || result == 3) << result;
        }
        // Compared for failed cases too, so both sides have to stop at the same unit with the same
        // text converted before it.
        EXPECT_EQ(mine.consumed, ref[i].consumed);
        EXPECT_EQ(mine.out, ref[i].out);
    }
    // Without a lower limit, a generator that had stopped making bad input would let the test pass
    // while checking valid text only.
    EXPECT_GT(invalid, 300); // the hostile half really is hostile
}

} // namespace
