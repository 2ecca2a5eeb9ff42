// Packing of the extension-substream header and its asset descriptors, most significant bit
// first through a CCmpCh over 32-bit words, with the header CRC-16.
#include <cstring>

#include "streamformat/SubStrmFrm.h"
#include "streamformat/internal/SubStrmLayout.h"

using namespace ktl_substrm;

bool CKTLAssetHeader::PackAssetHeader(CCmpCh& packer, unsigned W) {
    if (nuAssetDescriptFsize < 1 || nuAssetDescriptFsize > 512) return false;
    const int start = packer.BitsUsed();
    PackSink sink{packer};
    if (!WalkAssetFields(*this, sink, W, true)) return false;
    packer.PackLastWord();
    const int target = int(nuAssetDescriptFsize) * 8;
    int written = packer.BitsUsed() - start;
    if (written > target) return false; // the descriptor does not fit its declared size
    while (written < target) {
        int n = target - written < 8 ? target - written : 8;
        packer.Pack1Word(n, 0);
        written += n;
    }
    return true;
}

bool CKTLSubStrmFrm::PackSubStreamHeader(unsigned headerBytes, unsigned reservedBytes) {
    if (headerBytes < 8 || headerBytes > 4096 || headerBytes % 4 != 0 || reservedBytes > 3) return false;
    const unsigned headerWords = headerBytes / 4;
    // Room for this header and a spare word beyond it.
    if (m_WordBuffer.size() < size_t(m_nWritePos) + headerWords + 1)
        ReallocBuffer(m_nWritePos + headerWords + 1 + 50);
    const size_t clearWords = m_WordBuffer.size() - m_nWritePos;
    std::memset(m_WordBuffer.data() + m_nWritePos, 0, clearWords * sizeof(uint32_t));

    CCmpCh& packer = *m_pPacker;
    packer.pnBuffer = reinterpret_cast<int*>(m_WordBuffer.data() + m_nWritePos);
    packer.nBufSizeWords = int(clearWords);
    packer.nAlignBits = 32;
    packer.ResetBuffer();

    const unsigned W = nuBits4ExSSFsize;
    PackSink sink{packer};
    if (!WalkHeaderPrefix(*this, sink, nuBits4Header, W)) return false;
    for (unsigned i = 0; i < nuNumAssets; ++i)
        if (!pAssetHdr[i]->PackAssetHeader(packer, W)) return false;
    if (!WalkHeaderSuffix(*this, sink)) return false;
    packer.AlignByte();
    for (unsigned i = 0; i < reservedBytes; ++i)
        packer.Pack1Word(8, 0);
    packer.PackLastWord();
    const unsigned crcEnd = unsigned(packer.BitsUsed()) / 8;
    if (crcEnd + 2 != headerBytes) return false;
    const int crc = KTLLLcrc16(packer.pnBuffer, 5, crcEnd, false);
    packer.Pack1Word(16, unsigned(crc) & 0xFFFF);
    packer.PackLastWord();
    if (unsigned(packer.Align32()) != headerBytes) return false;
    m_nBytesUsed += headerBytes;
    return true;
}

void CreateMotRawData(unsigned char* bytes, const uint32_t* words, unsigned count, unsigned wordBits) {
    const unsigned k = wordBits / 8;
    if (k == 0 || bytes == nullptr || words == nullptr) return;
    const unsigned nWords = (count + k - 1) / k;
    if (k == 4) {
        // Whole 32-bit words, byte-reversed: a loop the compiler turns into vector shuffles
        // (a lossless frame of some kilobytes passes through here on the encode's ordered path).
        for (unsigned w = 0; w < nWords; ++w) {
            const uint32_t v = __builtin_bswap32(words[w]);
            std::memcpy(bytes + size_t(w) * 4, &v, 4);
        }
        return;
    }
    for (unsigned w = 0; w < nWords; ++w)
        for (unsigned b = 0; b < k; ++b)
            bytes[w * k + b] = uint8_t(words[w] >> (8 * (k - 1 - b)));
}
