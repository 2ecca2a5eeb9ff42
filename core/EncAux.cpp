// The AUX and Rev2 AUX blocks of the core frame and the DYNRNG codes.
#include "core/internal/EncAux.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/CoreFrameHeader.h"
#include "core/CoreReport.h"
#include "streamformat/CmpCh.h"

namespace coreenc {

namespace {

const char* const kRunTimeError = "RunTimeError";

[[noreturn]] void Fail(const char* what, int value, int limit) {
    corereport::Say("\nCEncoder::%s: %d against %d bits.\n", what, value, limit);
    corereport::Flush();
    corereport::Fail(kRunTimeError);
}

// A block built apart from the stream, most significant bit first. Both blocks start on a
// multiple of the alignment unit (a whole byte), so the block's bytes are the stream's bytes.
class BlockWriter {
  public:
    // A value that does not fit its field is refused, never cut to its low bits.
    void Field(int value, int bits) {
        if (value < 0 || value >= (1 << bits)) Fail("PackAUX(): value outside its field", value, bits);
        Put(static_cast<uint32_t>(value), bits);
    }
    void Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_nBits % 8 == 0) m_Bytes.push_back(0);
            if ((value >> i) & 1u)
                m_Bytes.back() = static_cast<unsigned char>(m_Bytes.back() | (0x80u >> (m_nBits % 8)));
            ++m_nBits;
        }
    }
    void AlignTo(int unit) {
        while (m_nBits % unit != 0)
            Put(0, 1);
    }
    int Bits() const { return m_nBits; }
    const std::vector<unsigned char>& Bytes() const { return m_Bytes; }
    // The last three whole bytes (zeros before the block), as a register of bytes.
    uint32_t LastThreeBytes() const {
        uint32_t r = 0;
        const size_t n = m_Bytes.size();
        for (size_t i = n >= 3 ? n - 3 : 0; i < n; ++i)
            r = (r << 8) | m_Bytes[i];
        return r;
    }
    // CRC-16 of the bytes after the 4-byte sync, appended.
    void PutCrcAfterSync() {
        AlignTo(8);
        const int crc = crc16(m_Bytes.data() + 4, static_cast<int>(m_Bytes.size()) - 4);
        Put(static_cast<uint32_t>(crc), 16);
    }
    void PackInto(CCmpCh& packer) const {
        for (unsigned char b : m_Bytes)
            packer.Pack1Word(8, b);
    }

  private:
    std::vector<unsigned char> m_Bytes;
    int m_nBits = 0;
};

void PackZeros(CCmpCh& packer, int bits) {
    while (bits > 0) {
        const int n = std::min(bits, 8);
        packer.Pack1Word(n, 0);
        bits -= n;
    }
}

} // namespace

CCoreAux::CCoreAux(EncAuxSettings settings) : m_Settings(std::move(settings)) {}

int CCoreAux::CalAUXFSize() {
    const int A = m_Settings.nAlignBits;
    m_bAuxPresent = m_Settings.bTimeStamps;
    const int a = m_Settings.bTimeStamps ? A + 79 : A + 32;
    if (m_Settings.bDynamicDownmix) {
        m_bAuxPresent = true;
        m_nAuxSize = a + 9 * static_cast<int>(m_Settings.nDownmixCodes.size()) + 27;
    } else {
        m_nAuxSize = m_Settings.bTimeStamps ? a + 24 : 0;
    }
    return m_nAuxSize;
}

int CCoreAux::PackAUX(CCmpCh& packer) {
    if (!m_bAuxPresent) return 0;
    const int A = m_Settings.nAlignBits;
    // The reservation holds the alignment (at most A - 1 bits) and the block from its sync on;
    // AUXCT counts the block's bytes, which a reader finds after aligning to A.
    const int bytes = (m_nAuxSize - A + 1) / 8;
    if (bytes < 1 || bytes > 63) Fail("PackAUX(): AUX block size", m_nAuxSize, A);
    packer.Pack1Word(6, static_cast<unsigned>(bytes));
    const int used = packer.BitsUsed();
    PackZeros(packer, (A - used % A) % A);

    BlockWriter w;
    w.Put(kCoreAuxSyncWord, 32);
    w.Put(m_Settings.bTimeStamps ? 1 : 0, 1);
    if (m_Settings.bTimeStamps) {
        w.AlignTo(4);
        w.Put(((m_nTimeStampHigh << 4) | (m_nTimeStampLow >> 28)) & 0xFFu, 8);
        w.Put(0xB, 4);
        w.Put(m_nTimeStampLow & 0x0FFFFFFFu, 28);
        w.Put(0xB, 4);
    }
    w.Put(m_Settings.bDynamicDownmix ? 1 : 0, 1);
    if (m_Settings.bDynamicDownmix) {
        w.Field(m_Settings.nDownmixType, 3);
        for (int code : m_Settings.nDownmixCodes)
            w.Field(code, 9);
    }
    w.PutCrcAfterSync();
    if (w.Bits() > 8 * bytes) Fail("PackAUX(): AUX block exceeds its reserved size", w.Bits(), 8 * bytes);
    w.PackInto(packer);
    PackZeros(packer, 8 * bytes - w.Bits());
    packer.PackLastWord();
    return packer.BitsUsed();
}

int CCoreAux::CalRev2AUXFSize(int subframes, int subsubframes) {
    m_bRev2Present = false;
    int a = 40;
    if (m_Settings.bEmbeddedScale) {
        m_bRev2Present = true;
        a = 48;
    }
    const bool broadcastMedia = m_Settings.nMediaType == 3;
    m_bBroadcast = false;
    m_bDialNorm = false;
    if (broadcastMedia) {
        m_bDialNorm = m_nFrameDialNorm != m_Settings.nDialNorm;
        if (m_bDRC || m_bDialNorm) m_bBroadcast = m_bRev2Present = true;
    }
    int bits = 0;
    if (m_bBroadcast) {
        bits = (a - (m_bDRC ? 0 : 4) + 14) / 8 * 8;
        if (m_bDRC) bits += 8 * subframes * subsubframes;
        if (m_bDialNorm) bits += 5;
    } else {
        // The broadcast flag bit is written on broadcast media only.
        bits = a + (broadcastMedia ? 1 : 0);
    }
    m_nRev2Size = m_bRev2Present ? (bits + 7) / 8 * 8 + 16 : 0;
    return m_nRev2Size;
}

void CCoreAux::PackRev2AUX(CCmpCh& packer, int subframes, int subsubframes) {
    if (!m_bRev2Present) return;
    packer.PackLastWord();
    packer.nAlignBits = m_Settings.nAlignBits;
    packer.Align32();

    BlockWriter w;
    w.Put(kCoreRev2AuxSync, 32);
    w.Field(m_nRev2Size / 8 - 5, 7);
    w.Put(m_Settings.bEmbeddedScale ? 1 : 0, 1);
    if (m_Settings.bEmbeddedScale) w.Field(m_Settings.nEmbeddedScale, 8);
    if (m_Settings.nMediaType == 3) {
        w.Put(m_bBroadcast ? 1 : 0, 1);
        if (m_bBroadcast) {
            w.Put(m_bDRC ? 1 : 0, 1);
            w.Put(m_bDialNorm ? 1 : 0, 1);
            if (m_bDRC) w.Put(1, 4);
            w.AlignTo(8);
            if (m_bDRC) {
                // The bytes never complete the core sync with the bytes before them: a byte
                // that would is sent as (v & 1) ^ 0xFF, and a last byte that completes 0x7FFE
                // (which the bytes after it could continue) likewise.
                uint32_t reg = w.LastThreeBytes();
                const int count = subframes * subsubframes;
                for (int i = 0; i < count; ++i) {
                    uint32_t v = DRCByte(i / subsubframes, i % subsubframes);
                    reg = (reg << 8) | v;
                    if (reg == kCoreSyncWord || (i == count - 1 && (reg & 0xFFFFu) == 0x7FFEu)) {
                        v = (v & 1u) ^ 0xFFu;
                        reg = (reg & ~0xFFu) | v;
                    }
                    w.Put(v, 8);
                }
            }
            if (m_bDialNorm) w.Field(m_nFrameDialNorm, 5);
        }
    }
    w.PutCrcAfterSync();
    if (w.Bits() != m_nRev2Size)
        Fail("PackRev2AUX(): Rev2 AUX block does not fill its size", w.Bits(), m_nRev2Size);
    w.PackInto(packer);
    packer.PackLastWord();
}

int CCoreAux::SetDynRange(int i, int code) {
    if (i < 0 || i >= kDynRangeSlots) return 0;
    m_nDynRange[i] = code;
    return 1;
}

int CCoreAux::DynRange(int subframe) const {
    return m_nDynRange[std::clamp(subframe, 0, kDynRangeSlots - 1)];
}

void CCoreAux::SetDRCByte(int subframe, int subsubframe, uint8_t value) {
    if (subframe >= 0 && subframe < kDynRangeSlots && subsubframe >= 0 && subsubframe < kMaxDRCSubsubframes)
        m_nDRC[subframe][subsubframe] = value;
}

int CCoreAux::DRCByte(int subframe, int subsubframe) const {
    return m_nDRC[std::min(subframe, kDynRangeSlots - 1)][std::min(subsubframe, kMaxDRCSubsubframes - 1)];
}

} // namespace coreenc
