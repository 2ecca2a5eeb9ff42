// Fuzz target for reading extension-substream headers from untrusted bytes: the header-size
// probe, the stateful unpacker (two frames into one header object), and packing again what was
// read. The first input byte selects whether the header CRC is repaired before reading, so
// that mutations reach the fields behind the CRC check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "streamformat/DecFrameBuffer.h"
#include "streamformat/CmpCh.h"
#include "streamformat/SubStrmFrm.h"

namespace {

void RepairCrc(std::vector<uint8_t>& b) {
    if (b.size() < 8) return;
    unsigned size = b[5] & 0x20 ? ((unsigned(b[5] & 0x1F) << 7) | (b[6] >> 1)) + 1
                                : ((unsigned(b[5] & 0x1F) << 3) | (b[6] >> 5)) + 1;
    if (size < 7 || size > b.size()) return;
    int crc = crc16(b.data() + 5, int(size) - 7);
    b[size - 2] = uint8_t(crc >> 8);
    b[size - 1] = uint8_t(crc);
}

bool Read(CKTLSubStrmHdr& h, const std::vector<uint8_t>& b) {
    CKTLDecFrameBuffer r;
    r.m_bOwnBuffer = true;
    if (!r.FillFrameBuffer(b.data(), unsigned(b.size()), 1)) return false;
    unsigned size = 0, index = 0;
    CKTLSubStrmHdr::ExtractSubStreamFsize(&r, size, index);
    return h.UnpackSubStreamHeader(&r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool repair = data[0] & 1;
    std::vector<uint8_t> frame(data + 1, data + size);
    if (repair) RepairCrc(frame);
    CKTLSubStrmHdr h;
    bool first = Read(h, frame);
    // The same bytes again into the same object, as a decoder reads frame after frame.
    bool second = Read(h, frame);
    if (first && second) {
        // What was read packs again into a header that reads back equal (or is refused).
        CKTLSubStrmFrm f;
        f = h;
        unsigned packed = 0;
        if (f.EncodeHeader(packed) && !f.DecodeandVerifyHeader(false)) __builtin_trap();
    }
    return 0;
}
