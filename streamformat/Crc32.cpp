#include "streamformat/Crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

// The register update for each top byte: entry i is i shifted into the top of a zero register
// and run through eight steps of the polynomial.
constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : (r << 1);
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();
static_assert(kTable[1] == kPolynomial, "entry 1 of the CRC-32 table is the polynomial");

inline uint32_t Step(uint32_t crc, uint32_t byte) {
    return (crc << 8) ^ kTable[((crc >> 24) ^ byte) & 0xFFu];
}

} // namespace

unsigned KTL_crc32(const unsigned char* p, unsigned n, unsigned crc) {
    uint32_t r = crc;
    if (p != nullptr)
        for (unsigned i = 0; i < n; ++i)
            r = Step(r, p[i]);
    return r;
}

unsigned KTL_crc32(unsigned n, unsigned crc) {
    uint32_t r = crc;
    for (uint32_t rest = n; rest != 0; rest >>= 8)
        r = Step(r, rest & 0xFFu);
    return ~r;
}

unsigned KTL_crc32(const unsigned char* p, unsigned n) {
    return KTL_crc32(n, KTL_crc32(p, n, 0));
}
