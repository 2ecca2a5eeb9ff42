// IEC 61937 burst preambles and S/PDIF burst rates.
#include "decoder/frontend/internal/IECBurst.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Works out how a compressed frame is carried in an S/PDIF burst and builds that burst. A sample
// rate is first mapped to one of three clock families, whose index selects a row in the tables
// here; KTL_ChooseBurstRate then tries that family's link rates against the space a frame's
// duration offers. KTL_IECPreamble makes the burst header and KTL_FillBurst lays out header, frame
// and zero padding.
constexpr unsigned kFamilyMembers[3][6] = {
    {8000, 16000, 32000, 64000, 0, 0},
    {128000, 22050, 44100, 88200, 176400, 0},
    {352800, 12000, 24000, 48000, 96000, 192000},
};
constexpr unsigned kFamilyRates[3][4] = {
    {32000, 64000, 96000, 192000},
    {44100, 88200, 176400, 0},
    {48000, 96000, 192000, 0},
};
constexpr unsigned kFamilyBase[3] = {32000, 44100, 48000};

} // namespace

unsigned KTL_IECFrameSizeCode(unsigned frameSize) {
    switch (frameSize) {
    case 1024:
        return 256;
    case 2048:
        return 512;
    case 4096:
        return 768;
    case 8192:
        return 1024;
    case 16384:
        return 1280;
    default:
        return 0;
    }
}

void KTL_IECPreamble(unsigned char (&out)[kIECPreambleBytes], unsigned payloadBytes, unsigned type,
                     unsigned frameSize) {
    unsigned pc = frameSize;
    switch (type) {
    case 0:
        pc = 11;
        break;
    case 1:
        pc = 268;
        break;
    case 2:
        pc = 525;
        break;
    case 3:
        pc = 17 + KTL_IECFrameSizeCode(frameSize);
        break;
    default:
        break;
    }
    // Pd holds the payload length in bits, kept to 16 bits: 2012 bytes give 16096, written as 3E
    // E0.
    const unsigned pd = (payloadBytes * 8u) & 0xFFFFu;
    const unsigned char bytes[kIECPreambleBytes] = {0xF8,
                                                    0x72,
                                                    0x4E,
                                                    0x1F,
                                                    (unsigned char)(pc >> 8),
                                                    (unsigned char)pc,
                                                    (unsigned char)(pd >> 8),
                                                    (unsigned char)pd};
    std::copy(bytes, bytes + kIECPreambleBytes, out);
}

// High rates are reduced before the lookup: 176400 is halved to 88200 and gives family 1, 192000
// is quartered to 48000 and gives family 2. Zero table entries are padding and must not match a
// rate of 0.
int KTL_BurstFamily(unsigned sampleRate) {
    unsigned base = sampleRate;
    if (sampleRate >= 192000)
        base = sampleRate / 4;
    else if (sampleRate > 96000)
        base = sampleRate / 2;
    for (int f = 0; f < 3; ++f)
        for (unsigned member : kFamilyMembers[f])
            if (member != 0 && member == base) return f;
    return -1;
}

unsigned KTL_BurstBaseRate(int family) {
    return family >= 0 && family < 3 ? kFamilyBase[family] : 0;
}

// Four bytes are carried per link sample: 512 samples at 48000 over a 48000 link leave 2048 bytes.
// Fractions are dropped and large results saturate.
uint32_t KTL_BurstCapacity(const KTLFrameDuration& d, unsigned s) {
    if (!d.Valid()) return 0;
    // samples x s x 4 stays far below 2^64 for any 32-bit sample count and rate.
    const uint64_t bytes = d.samples * uint64_t(s) * 4u / d.rate;
    return uint32_t(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
}

// Rates ascend within a row, so the first that fits is the lowest. With 512 samples at 48000 and
// need 5000, family 2 offers 2048, 4096, then 8192 bytes, and 192000 is taken; dropLast of 1
// removes that rate and gives KTL_BURST_TOO_LARGE.
KTLBurstChoice KTL_ChooseBurstRate(const KTLFrameDuration& d, unsigned sampleRate, uint32_t need,
                                   unsigned dropLast, unsigned& spdifRate, uint32_t& capacity) {
    spdifRate = 0;
    capacity = 0;
    const int f = KTL_BurstFamily(sampleRate);
    if (f < 0) return KTL_BURST_NO_FAMILY;
    const unsigned count = unsigned(std::count_if(std::begin(kFamilyRates[f]), std::end(kFamilyRates[f]),
                                                  [](unsigned r) { return r != 0; }));
    const unsigned allowed = dropLast < count ? count - dropLast : 0;
    for (unsigned i = 0; i < allowed; ++i) {
        const uint32_t p = KTL_BurstCapacity(d, kFamilyRates[f][i]);
        if (p >= need) {
            spdifRate = kFamilyRates[f][i];
            capacity = p;
            return KTL_BURST_OK;
        }
    }
    return KTL_BURST_TOO_LARGE;
}

// Finds the smallest code whose 512, 1024, 2048 or 4096 base-rate samples cover the duration. For
// family 2, 1024 samples at 96000 equal 512 at 48000, hence code 0.
int KTL_BurstDurationCode(const KTLFrameDuration& d, int family) {
    const unsigned base = KTL_BurstBaseRate(family);
    if (base == 0 || !d.Valid()) return -1;
    // d <= n / base  <=>  samples x base <= n x rate
    for (int code = 0; code < 4; ++code)
        if (d.samples * base <= (512ull << code) * d.rate) return code;
    return -1;
}

// The burst must hold at least the header plus the frame bytes.
void KTL_FillBurst(std::vector<uint8_t>& out, uint32_t burst, const uint8_t* frame, uint32_t bytes,
                   const uint8_t* preamble) {
    const uint32_t header = preamble != nullptr ? kIECPreambleBytes : 0;
    out.assign(burst, 0);
    if (bytes > 0) std::memcpy(out.data() + header, frame, bytes);
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        std::swap(out[i], out[i + 1]);
    // Copied after the swap, so the preamble keeps the byte order the caller gave it.
    if (preamble != nullptr) std::copy(preamble, preamble + kIECPreambleBytes, out.begin());
}
