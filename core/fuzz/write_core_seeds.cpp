// Writes the seed frames of coreframe_fuzz into the folder given as its argument: frames of the
// test writer over the coding paths (linear and block codes, every book, transients, prediction,
// vectors, joint intensity, LFE, one to four subframes) and 5.1 frames carrying an AUX block,
// a Rev2 AUX chunk and XCh data, and a stereo frame with X96 at its end. Each file starts with
// the fuzz target's mode byte. With a second folder it also writes the seeds of x96component_fuzz:
// a core frame and an X96 component of one and of two channel sets behind the mode byte and the
// core's byte count.
// Run: build/test/core/write_core_seeds core/fuzz/corpus_core core/fuzz/corpus_x96
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/tests/CoreFrameFixtures.h"

using namespace coretest;

namespace {

void WriteSeed(const std::string& dir, int n, uint8_t modes, const std::vector<uint32_t>& words)
{
    const std::string path = dir + "/seed" + std::to_string(n);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fputc(modes, f);
    for (size_t i = 0; i + 1 < words.size(); ++i)  // the guard word is not written
        for (int b = 3; b >= 0; --b)
            fputc(int((words[i] >> (8 * b)) & 0xFF), f);
    fclose(f);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: write_core_seeds DIR [X96DIR]\n");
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
            for (int j = 0; j < 16; ++j) subs.back().lfe[j] = g.Next(-120, 120);
            subs.back().lfeScale = 80;
            if (h.joinx[1] == 1)
                for (int b = h.subs[1] + 2; b < h.subs[0] + 2; ++b) subs.back().joint[1][b] = g.Next(-9, 9);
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
        for (int j = 0; j < 16; ++j) subs.back().lfe[j] = g.Next(-120, 120);
        subs.back().lfeScale = 80;
    }
    AuxFields a{true, 0x5A, 0x1234567, true, 1, {}};
    for (int i = 0; i < 12; ++i) a.codes.push_back((i % 2 ? 0x100 : 0) | (200 + 3 * i));
    WriteSeed(argv[1], n++, 64, BuildFrameWithChunks(h, subs, {AuxChunk(a)}));
    Rev2Fields r;
    r.es = true;
    r.code = 216;
    r.bcast = r.drc = r.dialnorm = true;
    for (int i = 0; i < 2; ++i) r.drcCodes.push_back(40 + i);
    r.dialnormCode = 20;
    WriteSeed(argv[1], n++, 128, BuildFrameWithChunks(h, subs, {AuxChunk(a), Rev2Chunk(r)}));
    h.auxf = 0;
    h.extAudio = 1;
    h.pcmr = 5;  // ES
    HeaderFields x = h;
    for (int c = 5; c < 7; ++c) {
        x.subs[c] = 10;
        x.vqsub[c] = 8;
    }
    std::vector<uint8_t> xch = XChHeaderBytes(x, 100, 2, 2);
    xch.resize(100, 0);
    WriteSeed(argv[1], n++, 4, BuildFrameEndingWith(h, subs, xch));

    // X96: a stereo core of 3 subsubframes; every kind of X96 band, prediction and joint
    // intensity in the core frame; the same data as a component of one set, and of two sets.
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
        for (int q = 1; q <= 10; ++q) xs.sel[c][q - 1] = (q + c) % (BooksOfIndex(q) + 1);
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
                for (int i = 0; i < 24; ++i) d.audio[c][b][i] = g.Next(-MaxLevel(a, linear), MaxLevel(a, linear));
            }
        }
    }
    for (int b = xs.nsubs[1]; b < xs.nsubs[0]; ++b) d.joint[1][b] = g.Next(0, 63);
    WriteSeed(argv[1], n++, 0, BuildFrameWithChunks(s, {core}, {X96CoreBytes(s, 7, xs, {d}, {3})}));
    if (argc == 3) {
        s.extAudio = 0;
        const std::vector<uint32_t> coreWords = BuildFrame(s, {core});
        const size_t coreBytes = 4 * (coreWords.size() - 1);
        X96SetFields left = xs, right = xs;
        left.channels = right.channels = 1;
        left.joinx[1] = right.joinx[1] = 0;
        right.first = 1;
        const std::vector<std::vector<uint8_t>> components = {
            X96ComponentBytes(7, true, {xs}, {X96SetBytes(s, 7, true, xs, {d}, {3})}),
            X96ComponentBytes(6, false, {left, right},
                              {X96SetBytes(s, 6, false, left, {d}, {3}), X96SetBytes(s, 6, false, right, {d}, {3})})};
        for (size_t k = 0; k < components.size(); ++k) {
            std::vector<uint32_t> words = coreWords;
            words.pop_back();
            std::vector<uint8_t> bytes = {uint8_t(coreBytes >> 8), uint8_t(coreBytes)};
            for (uint32_t w : words)
                for (int b = 3; b >= 0; --b) bytes.push_back(uint8_t(w >> (8 * b)));
            bytes.insert(bytes.end(), components[k].begin(), components[k].end());
            const std::string path = std::string(argv[2]) + "/seed" + std::to_string(k);
            FILE* f = fopen(path.c_str(), "wb");
            if (f == nullptr)
                return 1;
            fputc(k == 0 ? 0 : 8, f);
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
    }
    return 0;
}
