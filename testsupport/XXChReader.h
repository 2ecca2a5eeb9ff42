// The tests' reader of an XXCh frame, written from the frame format (not from the packer): the
// frame header with its CRC, then every channel set's header (size, channels, speaker mask, the
// down-mix rows, the coding header, its CRC) and the set's subframes in the extension form,
// each set ending on a byte. Every size field is checked against where the walk really is and
// every CRC is recomputed; a mismatch throws std::runtime_error naming it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/CoreFrameReader.h"

namespace packtest {

struct ReadXXChSet {
    size_t start = 0;        // bit of its first header field
    size_t codingHeader = 0; // bit of its first SUBS field
    int headerBytes = 0, channels = 0, crc = -1;
    uint32_t mask = 0; // speaker mask above bit 6 (shifted back into place)
    int dmixPresent = 0, dmixEmbedded = 0, dmixScale = 0;
    std::vector<uint32_t> dmixMask;          // per channel
    std::vector<std::vector<int>> dmixCodes; // per channel, low mask bit first
    ReadFrame coding;                        // the set's coding header and subframes (channels from 0)
    int bytes = 0;                           // header and data, as walked
};

struct ReadXXCh {
    uint32_t sync = 0;
    int headerBytes = 0, crcFlag = 0, maskBits = 0, sets = 0, crc = 0;
    std::vector<int> setBytes; // from the size fields
    uint32_t coreMask = 0;
    std::vector<ReadXXChSet> set;
    size_t end = 0;
};

inline std::vector<uint8_t> BytesOfBits(const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> bytes(bits.size() / 8, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        for (int b = 0; b < 8; ++b)
            bytes[i] = uint8_t((bytes[i] << 1) | bits[8 * i + size_t(b)]);
    return bytes;
}

inline void Expect(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("XXCh frame: " + what);
}

// Reads the XXCh frame whose sync starts at bit pos (a byte boundary). The core's frame gives
// the subframe count, subsubframes, CPF and ASPF the sets' subframes follow.
inline ReadXXCh ReadXXChFrame(const std::vector<uint8_t>& bits, size_t pos, const ReadFrame& core) {
    Expect(pos % 8 == 0, "sync off a byte");
    const std::vector<uint8_t> bytes = BytesOfBits(bits);
    BitReader r(bits, pos);
    ReadXXCh x;
    x.sync = r.Read(32);
    Expect(x.sync == 0x47004A03u, "sync");
    x.headerBytes = int(r.Read(6)) + 1;
    x.crcFlag = int(r.Read(1));
    x.maskBits = int(r.Read(5)) + 1;
    x.sets = int(r.Read(2)) + 1;
    for (int i = 0; i < x.sets; ++i)
        x.setBytes.push_back(int(r.Read(14)) + 1);
    x.coreMask = r.Read(x.maskBits);
    while (r.Pos() % 8 != 0)
        Expect(r.Read(1) == 0, "header padding");
    const size_t crcAt = r.Pos() / 8;
    x.crc = int(r.Read(16));
    Expect(x.crc == PlainCrc16(bytes, pos / 8 + 4, crcAt), "header CRC");
    Expect(r.Pos() - pos == size_t(8 * x.headerBytes), "header size");
    const int w = x.maskBits;
    for (int i = 0; i < x.sets; ++i) {
        ReadXXChSet s;
        s.start = r.Pos();
        s.headerBytes = int(r.Read(7)) + 1;
        s.channels = int(r.Read(3)) + 1;
        s.mask = w > 6 ? r.Read(w - 6) << 6 : 0;
        s.dmixPresent = int(r.Read(1));
        const int n = s.channels;
        if (s.dmixPresent == 1) {
            s.dmixEmbedded = int(r.Read(1));
            s.dmixScale = int(r.Read(6));
            for (int c = 0; c < n; ++c)
                s.dmixMask.push_back(r.Read(w));
            for (int c = 0; c < n; ++c) {
                std::vector<int> codes;
                for (int b = 0; b < w; ++b)
                    if ((s.dmixMask[size_t(c)] >> b) & 1u) codes.push_back(int(r.Read(7)));
                s.dmixCodes.push_back(codes);
            }
        }
        s.codingHeader = r.Pos();
        ReadFrame& f = s.coding;
        f.cpf = core.cpf;
        f.aspf = core.aspf;
        f.subfs = core.subfs;
        f.pchs = n - 1;
        ReadCodingHeader(r, f, n);
        while (r.Pos() % 8 != 0)
            Expect(r.Read(1) == 0, "set header padding");
        if (x.crcFlag == 1) {
            const size_t at = r.Pos() / 8;
            s.crc = int(r.Read(16));
            Expect(s.crc == PlainCrc16(bytes, s.start / 8, at), "set header CRC of set " + std::to_string(i));
        }
        Expect(r.Pos() - s.start == size_t(8 * s.headerBytes), "set header size of set " + std::to_string(i));
        const int ssc = core.sub.empty() ? 1 : core.sub[0].ssc + 1;
        ReadSubframes(r, f, n, false, ssc);
        while (r.Pos() % 8 != 0)
            Expect(r.Read(1) == 0, "set padding");
        s.bytes = int((r.Pos() - s.start) / 8);
        Expect(s.bytes == x.setBytes[size_t(i)], "size of set " + std::to_string(i));
        x.set.push_back(std::move(s));
    }
    x.end = r.Pos();
    return x;
}

} // namespace packtest
