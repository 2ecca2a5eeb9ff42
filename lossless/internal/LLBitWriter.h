// Bit writer of the lossless frame: one interface over two back ends, so that every section of
// the frame is described once and that one description both sizes and packs the section.
//
// A counting writer (no packer) only adds up bits; a packing writer forwards every field to the
// shared CCmpCh, whose buffer must start at the first word of the frame (byte positions and byte
// alignment are counted from there). Every field value is checked against its width: a value
// that does not fit throws LLFieldOverflow naming the field, so a frame fails loudly instead of
// carrying a wrapped value. The packer's own faults (buffer overrun) throw its "RunTimeError".
#pragma once

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>

class CCmpCh;

class LLFieldOverflow : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LLBitWriter {
  public:
    // packer nullptr: counting only, starting at bit 0 (every section starts byte-aligned).
    explicit LLBitWriter(CCmpCh* packer = nullptr);

    // The low nBits (0..64) of value; throws LLFieldOverflow when value needs more bits.
    void Put(unsigned nBits, uint64_t value, const char* field);
    // n zero bits and a one bit.
    void PutUnary(uint64_t n);
    // Rice code of z with parameter k (0..31): z >> k in unary, then the k low bits of z.
    void PutRice(uint32_t z, unsigned k);
    // Rice codes of the zigzag codes of x[0..count-1], parameter k (0..31), gathered into
    // fields of up to 32 bits.
    void PutRiceRun(const int* x, unsigned count, unsigned k);
    // Zero bits to the next byte boundary.
    void AlignByte();
    // Byte-aligns, then writes the CRC-16 of the bytes from startByte to here.
    void PutCrc16(uint64_t startByte);

    uint64_t Bits() const;
    uint64_t Bytes() const { return (Bits() + 7) / 8; }
    bool Packing() const { return m_pPacker != nullptr; }

  private:
    // PutRiceRun written straight into the packer's words; false (nothing written) when the
    // packer is not in a state this form handles.
    bool PutRiceRunWords(const int* x, unsigned count, unsigned k);

    CCmpCh* m_pPacker; // shared packer, not owned; nullptr when counting
    uint64_t m_nuBits; // bits counted (counting writer only)
};

// Zigzag code of a signed value: 2v for v >= 0, -2v - 1 for v < 0.
inline uint32_t LLZigzag(int32_t v) {
    // 2v, or the complement of 2v (= -2v - 1) for negative v: the sign, spread over every bit,
    // flips the doubled value without a branch on it.
    return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}

// Bits of a magnitude: 0 for 0, else floor(log2 m) + 1.
inline unsigned LLBitLength(uint64_t m) {
    return static_cast<unsigned>(std::bit_width(m));
}

// ceil(log2 v), 0 for v < 2.
inline unsigned LLCeilLog2(uint64_t v) {
    return v < 2 ? 0 : LLBitLength(v - 1);
}
