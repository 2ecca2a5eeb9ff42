// Fuzz target for the lossless frame reader: untrusted bytes decoded as lossless frames.
// Input byte 0 chooses the set-up: bit 0 repairs the common-header and first channel-set-header
// CRCs so that mutations reach the fields behind them; bit 1 attaches a one-to-one asset;
// bits 2-3 give the representation type of an asset that is not mapped one to one. The same
// bytes are decoded twice by one engine, as frames follow each other in a stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/CmpCh.h"

namespace {

void PutCrc(std::vector<uint8_t>& b, size_t from, size_t end) {
    const int crc = crc16(b.data() + from, int(end - 2 - from));
    b[end - 2] = uint8_t(crc >> 8);
    b[end - 1] = uint8_t(crc);
}

void RepairCrcs(std::vector<uint8_t>& b) {
    if (b.size() < 8) return;
    const size_t common = size_t(((b[4] & 0x0F) << 4) | (b[5] >> 4)) + 1;
    if (common < 8 || common > b.size()) return;
    PutCrc(b, 4, common);
    // The first channel-set header follows the common header.
    if (common + 2 > b.size()) return;
    const size_t size = ((size_t(b[common]) << 2) | (b[common + 1] >> 6)) + 1;
    if (size >= 4 && common + size <= b.size()) PutCrc(b, common, common + size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> frame(data + 1, data + size);
    if (mode & 1) RepairCrcs(frame);
    std::vector<int> words((frame.size() + 3) / 4, 0);
    for (size_t i = 0; i < frame.size(); ++i)
        words[i / 4] = int(uint32_t(words[i / 4]) | uint32_t(frame[i]) << (24 - 8 * (i % 4)));

    CKTLAssetHeader asset;
    asset.bOne2OneMapChannels2Speakers = (mode & 2) != 0;
    asset.nuRepresentationType = uint8_t((mode >> 2) & 3);
    CDecLossLessEngine e;
    e.m_pAssetHdr = &asset;
    e.Init(false);
    e.SetNumFrmLossLessBytes(int(frame.size()));
    for (int pass = 0; pass < 2; ++pass) {
        if (e.DecodeFrame(words.data())) {
            for (unsigned b = 0; b < e.m_nNumFreqBands; ++b)
                e.AssembleMsbLsbParts(e.m_pnMsbCh[b], 9, b);
            for (int ch = 0; ch < 9; ++ch)
                e.GetScalableLSBs(ch, 0);
        }
        e.m_pnLLFrame = words.data();
        e.UnpackLLFrame(false);
        unsigned rate = 0, storage = 0, resolution = 0, headerSize = 0;
        e.PeekFirstChSetHeader(words.data(), rate, storage, resolution);
        e.PeekFirstChSetHeaderSize(words.data(), headerSize);
    }
    return 0;
}
