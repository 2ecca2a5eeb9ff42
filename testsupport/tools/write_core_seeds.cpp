// Writes the seed frames of coreframe_fuzz into the folder given as its argument: frames of the
// test writer over the coding paths (linear and block codes, every book, transients, prediction,
// vectors, joint intensity, LFE, one to four subframes) and 5.1 frames carrying an AUX block,
// a Rev2 AUX chunk, XCh data and XXCH data (inside the frame, and after it as an extension-
// substream component), and a stereo frame with X96 at its end. Each file starts with the fuzz
// target's mode byte.
// Run: build/test/testsupport/write_core_seeds core/fuzz/corpus_core core/fuzz/corpus_xbr
// core/fuzz/corpus_x96 With a second folder it also writes the seeds of xbrframe_fuzz there: core frames with
// XBR components (one or two channel sets, transients, ASPF, block and linear codes, 64 bands). With a third
// the seeds of x96component_fuzz: a core frame and an X96 component of one and of two channel sets behind the
// mode byte and the core's byte count.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

namespace {

void WriteSeed(const std::string& dir, int n, uint8_t modes, const std::vector<uint32_t>& words) {
    const std::string path = dir + "/seed" + std::to_string(n);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fputc(modes, f);
    for (size_t i = 0; i + 1 < words.size(); ++i) // the guard word is not written
        for (int b = 3; b >= 0; --b)
            fputc(int((words[i] >> (8 * b)) & 0xFF), f);
    fclose(f);
}

// A seed of xbrframe_fuzz: mode byte, the core frame's byte count (2 bytes), core, XBR.
void WriteXBRSeed(const std::string& dir, int n, uint8_t modes, const std::vector<uint32_t>& core,
                  const std::vector<uint8_t>& xbr) {
    const std::string path = dir + "/xbr" + std::to_string(n);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    const size_t bytes = 4 * (core.size() - 1); // the guard word is not written
    fputc(modes, f);
    fputc(int(bytes >> 8), f);
    fputc(int(bytes & 0xFF), f);
    for (size_t i = 0; i + 1 < core.size(); ++i)
        for (int b = 3; b >= 0; --b)
            fputc(int((core[i] >> (8 * b)) & 0xFF), f);
    fwrite(xbr.data(), 1, xbr.size(), f);
    fclose(f);
}

// XBR data for every channel of h: sets of the given channel counts, bands per channel, random
// allocations below 27 with codes in their range.
XBRFields SeedXBR(const HeaderFields& h, const std::vector<SubframeFields>& subs, Lcg& g,
                  const std::vector<int>& setChannels, int bands, bool transient) {
    XBRFields x;
    x.transient = transient;
    for (int n : setChannels) {
        XBRSetFields set;
        set.channels = n;
        set.bandWidthCode = 2;
        for (int c = 0; c < n; ++c)
            set.bands[c] = bands;
        x.sets.push_back(set);
        x.data.emplace_back();
        for (const SubframeFields& s : subs) {
            XBRSubframeFields f;
            for (int c = 0; c < n; ++c) {
                f.allocWidthCode[c] = 3;
                f.scaleBits[c] = 6;
                for (int b = 0; b < bands; ++b) {
                    const int a = g.Next(0, 26);
                    f.alloc[c][b] = a;
                    f.scale[c][b][0] = g.Next(0, 62);
                    f.scale[c][b][1] = g.Next(0, 62);
                    const int top = a == 0   ? 0
                                    : a <= 7 ? (kXBRBlockLevels[a - 1] - 1) / 2
                                             : (1 << (a - 4)) - 1;
                    for (int i = 0; i < 8 * (s.ssc + 1); ++i)
                        f.codes[c][b][i] = g.Next(-top, top);
                }
            }
            x.data.back().push_back(f);
        }
    }
    (void)h;
    return x;
}

// X96: a stereo core of 3 subsubframes; every kind of X96 band, prediction and joint intensity
// in the core frame (seed n of coreDir); with x96Dir the same data as a component of one set and
// of two sets (its seeds 0 and 1). False when a component seed cannot be written.
bool WriteX96Seeds(Lcg g, const std::string& coreDir, int n, const char* x96Dir) {
    HeaderFields s = Header(2, 20, 16);
    s.nblks = 23;
    s.extAudio = 1;
    s.extAudioId = 2;
    const SubframeFields core = RandomSubframe(s, g, 2, 8);
    X96SetFields xs;
    xs.channels = 2;
    xs.start = 2;
    xs.nsubs[0] = 60;
    xs.nsubs[1] = 44;
    xs.joinx[1] = 1;
    for (int c = 0; c < 2; ++c) {
        xs.shuff[c] = 1 + c;
        xs.bhuff[c] = 2 + 5 * c;
        for (int q = 1; q <= 10; ++q)
            xs.sel[c][q - 1] = (q + c) % (BooksOfIndex(q) + 1);
    }
    X96SubframeFields d;
    d.joinShuff[1] = 5;
    for (int c = 0; c < 2; ++c) {
        int scale = 30;
        for (int b = xs.start; b < xs.nsubs[c]; ++b) {
            d.v[c][b] = g.Next(0, 7);
            scale = std::clamp(scale + g.Next(-2, 2), 0, 63);
            d.scale[c][b] = scale;
            d.vq[c][b][0] = g.Next(0, 1023);
            d.vq[c][b][1] = g.Next(0, 1023);
            d.pmode[c][b] = b % 7 == 0 && d.v[c][b] >= 2 ? 1 : 0;
            d.pvq[c][b] = g.Next(0, 4095);
            const int a = d.v[c][b] - 1;
            if (a >= 1) {
                const bool linear = xs.sel[c][a - 1] == BooksOfIndex(a);
                for (int i = 0; i < 24; ++i)
                    d.audio[c][b][i] = g.Next(-MaxLevel(a, linear), MaxLevel(a, linear));
            }
        }
    }
    for (int b = xs.nsubs[1]; b < xs.nsubs[0]; ++b)
        d.joint[1][b] = g.Next(0, 63);
    WriteSeed(coreDir, n, 0, BuildFrameWithChunks(s, {core}, {X96CoreBytes(s, 7, xs, {d}, {3})}));
    if (x96Dir != nullptr) {
        s.extAudio = 0;
        const std::vector<uint32_t> coreWords = BuildFrame(s, {core});
        const size_t coreBytes = 4 * (coreWords.size() - 1);
        X96SetFields left = xs, right = xs;
        left.channels = right.channels = 1;
        left.joinx[1] = right.joinx[1] = 0;
        right.first = 1;
        const std::vector<std::vector<uint8_t>> components = {
            X96ComponentBytes(7, true, {xs}, {X96SetBytes(s, 7, true, xs, {d}, {3})}),
            X96ComponentBytes(
                6, false, {left, right},
                {X96SetBytes(s, 6, false, left, {d}, {3}), X96SetBytes(s, 6, false, right, {d}, {3})})};
        for (size_t k = 0; k < components.size(); ++k) {
            std::vector<uint32_t> words = coreWords;
            words.pop_back();
            std::vector<uint8_t> bytes = {uint8_t(coreBytes >> 8), uint8_t(coreBytes)};
            for (uint32_t w : words)
                for (int b = 3; b >= 0; --b)
                    bytes.push_back(uint8_t(w >> (8 * b)));
            bytes.insert(bytes.end(), components[k].begin(), components[k].end());
            const std::string path = std::string(x96Dir) + "/seed" + std::to_string(k);
            FILE* f = fopen(path.c_str(), "wb");
            if (f == nullptr) return false;
            fputc(k == 0 ? 0 : 8, f);
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: write_core_seeds DIR [XBRDIR [X96DIR]]\n");
        return 2;
    }
    int n = 0;
    for (int variant = 0; variant < 8; ++variant) {
        Lcg g{uint32_t(variant + 1)};
        const int channels = 1 + variant % 5;
        HeaderFields h = Header(channels, 8 + variant, 6 + variant);
        const int subframes = 1 + variant % 4;
        const int ssc = variant % 4 == 3 ? 0 : 1;
        h.nblks = 8 * (ssc + 1) * subframes - 1;
        h.lff = variant % 3 == 0 ? 2 : 0;
        h.sumf = variant % 2;
        if (variant >= 4)
            for (int c = 0; c < channels; ++c) {
                h.bhuff[c] = c % 5;
                h.shuff[c] = c % 5;
                for (int q = 1; q <= 10; ++q)
                    h.sel[c][q - 1] = (variant + q) % BooksOfIndex(q);
            }
        if (channels > 1 && variant % 2 == 1) {
            h.subs[1] = h.subs[0] - 2;
            h.vqsub[1] = h.subs[1] + 1;
            h.joinx[1] = 1;
        }
        std::vector<SubframeFields> subs;
        for (int i = 0; i < subframes; ++i) {
            subs.push_back(RandomSubframe(h, g, ssc, 12));
            subs.back().pmode[0][1] = 1;
            subs.back().pvq[0][1] = g.Next(0, 4095);
            for (int j = 0; j < 16; ++j)
                subs.back().lfe[j] = g.Next(-120, 120);
            subs.back().lfeScale = 80;
            if (h.joinx[1] == 1)
                for (int b = h.subs[1] + 2; b < h.subs[0] + 2; ++b)
                    subs.back().joint[1][b] = g.Next(-9, 9);
        }
        WriteSeed(argv[1], n++, uint8_t(variant * 5), BuildFrame(h, subs));
    }
    // 5.1 frames with auxiliary data: an AUX block (time code, stereo down-mix codes) decoded
    // with a stereo down-mix, a Rev2 AUX chunk with broadcast metadata, an XCh header at the end.
    Lcg g{99};
    HeaderFields h = FivePointOneHeader(12, 10, 15);
    h.auxf = 1;
    std::vector<SubframeFields> subs;
    for (int i = 0; i < 2; ++i) {
        subs.push_back(RandomSubframe(h, g, 0, 10));
        for (int j = 0; j < 16; ++j)
            subs.back().lfe[j] = g.Next(-120, 120);
        subs.back().lfeScale = 80;
    }
    AuxFields a{true, 0x5A, 0x1234567, true, 1, {}};
    for (int i = 0; i < 12; ++i)
        a.codes.push_back((i % 2 ? 0x100 : 0) | (200 + 3 * i));
    WriteSeed(argv[1], n++, 64, BuildFrameWithChunks(h, subs, {AuxChunk(a)}));
    Rev2Fields r;
    r.es = true;
    r.code = 216;
    r.bcast = r.drc = r.dialnorm = true;
    for (int i = 0; i < 2; ++i)
        r.drcCodes.push_back(40 + i);
    r.dialnormCode = 20;
    WriteSeed(argv[1], n++, 128, BuildFrameWithChunks(h, subs, {AuxChunk(a), Rev2Chunk(r)}));
    h.auxf = 0;
    h.extAudio = 1;
    h.pcmr = 5; // ES
    HeaderFields x = h;
    for (int c = 5; c < 7; ++c) {
        x.subs[c] = 10;
        x.vqsub[c] = 8;
    }
    std::vector<uint8_t> xch = XChHeaderBytes(x, 100, 2, 2);
    xch.resize(100, 0);
    WriteSeed(argv[1], n++, 4, BuildFrameEndingWith(h, subs, xch));
    const Lcg afterXCh = g;
    // XXCH: a two-channel set with embedded down-mix codes at the end of the core frame, and a
    // three-set XXCH after the frame (an extension-substream component for the fuzz target).
    HeaderFields xx = h;
    xx.pchs = 7;
    xx.extAudio = 1;
    xx.extAudioId = 6;
    xx.pcmr = 6;
    for (int c = 5; c < 8; ++c) {
        xx.subs[c] = 9;
        xx.vqsub[c] = 7;
    }
    std::vector<SubframeFields> xsubs;
    for (int i = 0; i < 2; ++i) {
        xsubs.push_back(RandomSubframe(xx, g, 0, 10));
        for (int j = 0; j < 16; ++j)
            xsubs.back().lfe[j] = g.Next(-120, 120);
        xsubs.back().lfeScale = 80;
    }
    xx.pchs = 4;
    XXChFields data;
    XXChSetFields set;
    set.dmix = set.embedded = true;
    set.esCode = 57;
    set.target[0] = 8;
    set.coefCode[0][3] = 0x40 | 50;
    set.target[1] = 16;
    set.coefCode[1][4] = 0x40 | 50;
    data.sets = {set};
    WriteSeed(argv[1], n++, 4, BuildFrameEndingWith(xx, xsubs, XXChBytes(xx, data, xsubs)));
    XXChSetFields one;
    one.channels = 1;
    one.chMask = 0x200;
    one.first = 7;
    data.sets = {set, one, one};
    xx.extAudio = 0;
    std::vector<uint32_t> frame = BuildFrame(xx, xsubs);
    frame.pop_back(); // the guard word
    for (uint32_t w : WordsOfBytesWithGuard(XXChBytes(xx, data, xsubs)))
        frame.push_back(w);
    WriteSeed(argv[1], n++, 0, frame);
    // X96 draws from the generator as the XCh seed left it.
    if (!WriteX96Seeds(afterXCh, argv[1], n++, argc == 4 ? argv[3] : nullptr)) return 1;
    if (argc < 3) return 0;
    // XBR seeds: stereo with transients over two subframes, three channels with ASPF in
    // 512-sample calls, 5.1 in two sets (the second skipped for the LFE), 64 bands, and 64
    // bands over a core frame carrying X96 (the residuals then land on the X96 bands).
    struct XbrSeed {
        int channels, ssc, subframes, aspf, lff;
        std::vector<int> sets;
        int bands;
        uint8_t modes;
        bool x96 = false;
    };
    const XbrSeed seeds[] = {{2, 1, 2, 0, 0, {2}, 24, 0},    {3, 3, 1, 1, 0, {2, 1}, 32, 2},
                             {5, 1, 1, 0, 2, {5, 3}, 20, 1}, {2, 0, 1, 0, 0, {2}, 64, 4},
                             {1, 2, 1, 0, 0, {1}, 10, 8},    {2, 1, 1, 0, 0, {2}, 64, 0, true}};
    int m = 0;
    for (const XbrSeed& k : seeds) {
        Lcg gx{uint32_t(200 + m)};
        HeaderFields hx = Header(k.channels, 20, 18);
        hx.aspf = k.aspf;
        hx.lff = k.lff;
        hx.nblks = 8 * (k.ssc + 1) * k.subframes - 1;
        std::vector<SubframeFields> cs;
        for (int i = 0; i < k.subframes; ++i) {
            cs.push_back(RandomSubframe(hx, gx, k.ssc, 12));
            for (int j = 0; j < 16; ++j)
                cs.back().lfe[j] = gx.Next(-120, 120);
            cs.back().lfeScale = 80;
        }
        const XBRFields x = SeedXBR(hx, cs, gx, k.sets, k.bands, k.ssc > 0);
        std::vector<uint32_t> coreWords = BuildFrame(hx, cs);
        if (k.x96) {
            HeaderFields hc = hx;
            hc.extAudio = 1;
            hc.extAudioId = 2;
            X96SetFields xs;
            xs.channels = k.channels;
            xs.start = 2;
            for (int c = 0; c < k.channels; ++c)
                xs.nsubs[c] = 64;
            const X96SubframeFields xd = RandomX96(xs, 7, gx, k.ssc + 1);
            coreWords = BuildFrameWithChunks(hc, cs, {X96CoreBytes(hc, 7, xs, {xd}, {k.ssc + 1})});
        }
        WriteXBRSeed(argv[2], m++, k.modes, coreWords, XBRBytes(hx, cs, x));
    }
    return 0;
}
