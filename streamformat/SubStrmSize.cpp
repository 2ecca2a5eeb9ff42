// Size calculation of the extension-substream header: descriptor sizes, header size with its
// reserved bytes, and the widths of the size fields.
#include <cstdio>

#include "streamformat/SubStrmFrm.h"
#include "streamformat/internal/SubStrmLayout.h"
#include "streamformat/SfReport.h"

using namespace ktl_substrm;

namespace {

// Bits a size needs when written minus 1 (sizes 0 and 1 count as the smallest width).
unsigned SizeBits(uint64_t size, unsigned smallest) {
    return size < 2 ? smallest : Log2Ceil(size);
}

unsigned MaskWidth(uint32_t mask) {
    unsigned hb = mask == 0 ? 0 : 32u - unsigned(__builtin_clz(mask));
    unsigned w = (hb + 3) / 4 * 4;
    return w < 4 ? 4 : w;
}

} // namespace

unsigned CKTLAssetHeader::DeriveNumBits4SAMask() const {
    if (!bSpkrMaskEnabled) return 16;
    unsigned w = MaskWidth(nuSpkrActivityMask);
    unsigned sets = std::min<unsigned>(nuNumSpkrRemapSets, unsigned(std::max(nuStdSpkrLayoutMask.nCount, 0)));
    for (unsigned s = 0; s < sets; ++s)
        w = std::max(w, MaskWidth(nuStdSpkrLayoutMask.pData[s]));
    return w;
}

unsigned CKTLAssetHeader::GetAssetHeaderFsize(unsigned W, bool inBits) {
    if (bOne2OneMapChannels2Speakers) nuNumBits4SAMask = DeriveNumBits4SAMask();
    if (bExSSLLSyncPresent) nuBitsInitDecDly = uint8_t(BitsInitDecDly(nuInitLLDecDlyFrames));
    CountSink count;
    if (!WalkAssetFields(*this, count, W, false)) return 0;
    uint64_t bits = (count.bits + 7) / 8 * 8;
    return unsigned(inBits ? bits : bits / 8);
}

void CKTLSubStrmHdr::PrepEncAssetHeader() {
    unsigned n = std::min<unsigned>(nuNumAssets, unsigned(pAssetHdr.size()));
    for (unsigned i = 0; i < n; ++i)
        pAssetHdr[i]->nuAssetDescriptFsize = pAssetHdr[i]->GetAssetHeaderFsize(nuBits4ExSSFsize, false);
}

unsigned CKTLSubStrmFrm::GetHeaderFsize(bool inBits, bool withCrc) {
    if (bMixMetadataEnbl) {
        unsigned w = 4;
        unsigned configs =
            std::min<unsigned>(nuNumMixOutConfigs, unsigned(std::max(nuMixOutChMask.nCount, 0)));
        for (unsigned c = 0; c < configs; ++c)
            w = std::max(w, MaskWidth(nuMixOutChMask.pData[c]));
        nuBits4MixOutMask = uint8_t(w);
    }
    const unsigned W = nuBits4ExSSFsize;
    CountSink count;
    if (!WalkHeaderPrefix(*this, count, nuBits4Header, W)) return 0;
    for (unsigned i = 0; i < nuNumAssets; ++i) {
        unsigned bits = pAssetHdr[i]->GetAssetHeaderFsize(W, true);
        if (bits == 0) return 0;
        count.bits += bits;
    }
    if (!WalkHeaderSuffix(*this, count)) return 0;
    uint64_t bits = count.bits;
    if (withCrc) bits = (bits + 7) / 8 * 8 + 16;
    return unsigned(inBits ? bits : (bits + 7) / 8);
}

bool CKTLSubStrmFrm::VerifyBits4ExSSFsize(unsigned extra, unsigned& W) {
    unsigned need = SizeBits(uint64_t(extra) + nuTotalAssetFsize, 16);
    if (need <= 16)
        W = 16;
    else if (need <= 20)
        W = 20;
    else
        return false;
    return true;
}

bool CKTLSubStrmFrm::VerifyBits4HeaderSize(unsigned& size, unsigned& reserved, bool fixed) {
    if (fixed) {
        const unsigned H = nuBits4Header;
        if (H != 8 && H != 12) return false;
        unsigned bits = GetHeaderFsize(true, false);
        if (bits == 0) return false;
        unsigned bytes = (bits + 7) / 8 + 2;
        unsigned rounded = (bytes + 3) / 4 * 4;
        if (rounded > (1u << H)) return false;
        size = rounded;
        reserved = rounded - bytes;
        return true;
    }
    nuBits4Header = 0;
    unsigned base = GetHeaderFsize(true, false);
    if (base == 0) return false;
    for (unsigned H : {8u, 12u}) {
        unsigned bytes = (base + H + 7) / 8 + 2;
        unsigned rounded = (bytes + 3) / 4 * 4;
        if (rounded <= (1u << H)) {
            nuBits4Header = H;
            size = rounded;
            reserved = rounded - bytes;
            return true;
        }
    }
    return false;
}

bool CKTLSubStrmFrm::PrepHeader4Enc() {
    uint64_t total = 0;
    unsigned n = std::min<unsigned>(nuNumAssets, unsigned(pAssetHdr.size()));
    for (unsigned i = 0; i < n; ++i)
        total += pAssetHdr[i]->CalAssetTotalFsize();
    unsigned need = SizeBits(total, 16);
    unsigned W0 = need <= 16 ? 16 : 20;
    bHeaderSizeType = false;
    if (need > 20) return false;
    for (unsigned i = 0; i < n; ++i)
        pAssetHdr[i]->nuAssetDescriptFsize = pAssetHdr[i]->GetAssetHeaderFsize(W0, false);
    return true;
}

void CKTLSubStrmFrm::SetHeaderFSIZE(unsigned bytes) {
    nuExtSSHeaderSize = bytes;
    if (bytes == 0) nuBits4Header = 0;
}

// The 8/16-bit size form is used whenever the header and the frame fit it; a header that does
// not fit 256 bytes (or a frame beyond 65536 bytes) moves to the 12/20-bit form. Only a header
// beyond 4096 bytes, a descriptor beyond 512 bytes or a frame beyond 2^20 bytes fails, with a
// message on standard error.
//
// Moving a header of more than 256 bytes to the 12/20-bit form, rather than refusing it while
// the frame itself would fit 16 bits, is a deliberate choice of this encoder: the wider form is
// legal for every reader (the size type bit tells it both widths), and it keeps large
// presentations with rich metadata encodable.
bool CKTLSubStrmFrm::CalHeaderSize(unsigned& size, unsigned& reserved) {
    SetHeaderFSIZE(0);
    PrepHeader4Enc();
    nuTotalAssetFsize = CalTotalAssetFSize();
    unsigned W = 0;
    if (!VerifyBits4ExSSFsize(0, W)) {
        g_sfReport.SayErr("Extension substream frame too large: %u bytes of assets\n", nuTotalAssetFsize);
        return false;
    }
    unsigned n = std::min<unsigned>(nuNumAssets, unsigned(pAssetHdr.size()));
    static const unsigned forms[2][2] = {{16, 8}, {20, 12}};
    for (const auto& form : forms) {
        if (form[0] < W) continue;
        nuBits4ExSSFsize = form[0];
        nuBits4Header = form[1];
        for (unsigned i = 0; i < n; ++i) {
            unsigned bytes = pAssetHdr[i]->GetAssetHeaderFsize(form[0], false);
            if (bytes == 0) return false;
            if (bytes > 512) {
                g_sfReport.SayErr("Extension substream asset descriptor too large: %u bytes (at most 512)\n",
                                  bytes);
                return false;
            }
        }
        unsigned S = 0, R = 0;
        if (!VerifyBits4HeaderSize(S, R, true)) continue;
        if (SizeBits(uint64_t(nuTotalAssetFsize) + S, 16) > form[0]) continue;
        bHeaderSizeType = form[1] == 12;
        size = S;
        reserved = R;
        return true;
    }
    if (GetHeaderFsize(true, false) != 0)
        g_sfReport.SayErr("Extension substream header too large: %u bytes (at most 4096)\n",
                          GetHeaderFsize(false, true));
    return false;
}

bool CKTLSubStrmFrm::EncodeHeader(unsigned& size) {
    unsigned S = 0, R = 0;
    if (!CalHeaderSize(S, R)) return false;
    SetHeaderFSIZE(S);
    nuExtSSFsize = nuTotalAssetFsize + S;
    PrepEncAssetHeader();
    if (!PackSubStreamHeader(S, R)) return false;
    size = S;
    return true;
}
