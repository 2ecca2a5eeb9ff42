// The core frame's AUX and Rev2 AUX blocks: their sizes, the bits of the AUX block read back with
// a plain reader (AUXCT, alignment, sync, time stamp, down-mix codes, CRC-16 computed here bit by
// bit, fill), the Rev2 AUX bytes against bytes written out in this test, the guard that keeps the
// dynamic-range bytes from completing the core sync, and the DYNRNG slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal/EncAux.h"
#include "streamformat/CmpCh.h"
#include "testsupport/CoreFrameReader.h"

namespace {

using namespace coreenc;

// A packer of `width`-bit words holding `lead` bits of ones before the block.
struct Stream {
    // The packer gets a raw pointer into this object's own buffer, so a copied Stream would still
    // write to the source's vector; build it in place. Pointer and size are set before ResetBuffer
    // and the first Pack1Word. The lead bits are ones so that they stand out from the zero padding
    // the tests expect after them.
    Stream(int width, int lead) : buffer(4096, 0), packer(width) {
        packer.pnBuffer = buffer.data();
        packer.nBufSizeWords = int(buffer.size());
        packer.ResetBuffer();
        for (int i = 0; i < lead; ++i)
            packer.Pack1Word(1, 1);
    }
    // Bit 0 of the result is the first lead bit, so positions here match BitsUsed() and a reader
    // can start at the lead count.
    std::vector<uint8_t> Bits() {
        return packtest::DataBits(buffer.data(), packer.nWordPtr + 1, packer.nStrmType);
    }
    std::vector<int> buffer;
    CCmpCh packer;
};

// Each value is the least common multiple of the word width and 32: 16 gives 32, 14 gives 224, 24
// gives 96. An aligned sync therefore starts on a word boundary and on a 32-bit boundary at once.
// Widths other than 16 and 14 fall through to 96.
int AlignOf(int width) {
    return width == 16 ? 32 : width == 14 ? 224 : 96;
}

TEST(EncAux, AuxSizes) {
    struct Row {
        bool timeStamps, downmix;
        int codes, extra; // size = A + extra, 0 = no block
    };
    // The sizes are worst cases: A - 1 bits to align, 32 of sync, 2 presence flags, 47 for a time
    // stamp, 3 + 9 per code for a down-mix, up to 7 to the next byte and 16 of CRC. Time stamps
    // alone give A - 1 + 32 + 2 + 47 + 7 + 16 = A + 103; two codes alone give A - 1 + 32 + 2 + 21
    // + 7 + 16 = A + 77.
    const Row rows[] = {{false, false, 0, -1},
                        {true, false, 0, 103},
                        {false, true, 2, 32 + 18 + 27},
                        {true, true, 3, 79 + 27 + 27}};
    for (int A : {32, 96, 224})
        for (const Row& row : rows) {
            EncAuxSettings s;
            s.nAlignBits = A;
            s.bTimeStamps = row.timeStamps;
            s.bDynamicDownmix = row.downmix;
            s.nDownmixCodes.assign(size_t(row.codes), 5);
            CCoreAux aux(s);
            EXPECT_EQ(aux.CalAUXFSize(), row.extra < 0 ? 0 : A + row.extra) << A << " " << row.extra;
            EXPECT_EQ(aux.AuxPresent(), row.extra >= 0);
        }
}

// With nothing to carry, PackAUX returns 0 instead of an end position and writes neither AUXCT nor
// padding, so the 21 lead bits stay the whole stream.
TEST(EncAux, NoAuxBlockPacksNothing) {
    Stream st(16, 21);
    CCoreAux aux{EncAuxSettings{}};
    EXPECT_EQ(aux.CalAUXFSize(), 0);
    EXPECT_EQ(aux.PackAUX(st.packer), 0);
    EXPECT_EQ(st.packer.BitsUsed(), 21);
}

TEST(EncAux, AuxBlockReadsBackFieldByField) {
    struct Row {
        int width, lead;
        bool timeStamps, downmix;
        int auxct; // expected AUXCT
    };
    const Row rows[] = {
        {16, 37, true, false, 13}, // time stamps alone: A + 103 reserved, AUXCT 13
        {16, 64, true, false, 13}, // already aligned: no padding
        {24, 101, true, true, 16}, // A + 133 reserved with three codes
        {14, 55, false, true, 10}, // A + 86 reserved
    };
    for (const Row& row : rows) {
        // Names the failing row, for example 16037 for width 16 and lead 37.
        SCOPED_TRACE(row.width * 1000 + row.lead);
        const int A = AlignOf(row.width);
        EncAuxSettings s;
        s.nAlignBits = A;
        s.bTimeStamps = row.timeStamps;
        s.bDynamicDownmix = row.downmix;
        s.nDownmixType = 5;
        s.nDownmixCodes = {0x1A5, 0x003, 0x100};
        CCoreAux aux(s);
        // The stamp has 36 bits: the low 32 come first in the call, the high 4 second. The
        // differing digits make a swapped or shifted part show up in the reads below.
        aux.SetTimeStamp(0x9ABCDEF1u, 0xCu);
        const int reserved = aux.CalAUXFSize();
        // AUXCT counts the whole bytes of the reservation less its worst alignment.
        ASSERT_EQ((reserved - A + 1) / 8, row.auxct);
        Stream st(row.width, row.lead);
        const int end = aux.PackAUX(st.packer);
        EXPECT_EQ(end, st.packer.BitsUsed());

        const std::vector<uint8_t> bits = st.Bits();
        packtest::BitReader r(bits, size_t(row.lead));
        EXPECT_EQ(int(r.Read(6)), row.auxct);
        // Alignment starts after AUXCT's 6 bits. With lead 37 and A = 32, 43 % 32 = 11, so 21 zero
        // bits follow and the sync starts at bit 64. The outer modulo turns a full A into no
        // padding.
        const int pad = (A - (row.lead + 6) % A) % A;
        EXPECT_EQ(r.Read(pad), 0u);
        const size_t sync = r.Pos();
        EXPECT_EQ(sync % size_t(A), 0u);
        EXPECT_EQ(r.Read(32), 0x9A1105A0u);
        EXPECT_EQ(int(r.Read(1)), row.timeStamps ? 1 : 0);
        if (row.timeStamps) {
            EXPECT_EQ(r.Read(3), 0u);    // to a multiple of 4 bits
            EXPECT_EQ(r.Read(8), 0xC9u); // high part, then the low part's top 4 bits
            EXPECT_EQ(r.Read(4), 0xBu);
            EXPECT_EQ(r.Read(28), 0xABCDEF1u);
            EXPECT_EQ(r.Read(4), 0xBu);
        }
        EXPECT_EQ(int(r.Read(1)), row.downmix ? 1 : 0);
        if (row.downmix) {
            EXPECT_EQ(r.Read(3), 5u);
            EXPECT_EQ(r.Read(9), 0x1A5u);
            EXPECT_EQ(r.Read(9), 0x003u);
            EXPECT_EQ(r.Read(9), 0x100u);
        }
        // A is a multiple of 8, so a byte boundary of the stream is also one counted from the
        // sync. Time stamps alone end at bit 81 of the block and take 7 zero bits to reach 88.
        while (r.Pos() % 8 != 0)
            EXPECT_EQ(r.Read(1), 0u);
        std::vector<uint8_t> bytes;
        // The bytes are taken straight from the bit vector, leaving the reader in front of the
        // CRC. They include the sync, which the start index 4 then keeps out of the checksum.
        for (size_t i = sync; i < r.Pos(); i += 8) {
            uint32_t b = 0;
            for (size_t j = 0; j < 8; ++j)
                b = b << 1 | bits[i + j];
            bytes.push_back(uint8_t(b));
        }
        EXPECT_EQ(int(r.Read(16)), packtest::PlainCrc16(bytes, 4, bytes.size()));
        // AUXCT counts from the sync, not from its own field, so the alignment padding is outside
        // it.
        const size_t blockEnd = sync + size_t(8 * row.auxct);
        ASSERT_LE(r.Pos(), blockEnd);
        // In these four rows the CRC already ends at blockEnd (88 + 16 = 104 = 8 * 13 for time
        // stamps alone), so this loop reads nothing; it would check zero fill if a row left a gap.
        while (r.Pos() < blockEnd)
            EXPECT_EQ(r.Read(1), 0u);
        EXPECT_EQ(end, int(blockEnd));
        EXPECT_LE(end, row.lead + 6 + reserved); // within the reservation and AUXCT's 6 bits
    }
}

// The bytes of a Rev2 AUX block written out: sync, the fields given, CRC-16 after the sync.
std::vector<uint8_t> Rev2Bytes(std::vector<uint8_t> fields) {
    std::vector<uint8_t> b = {0x70, 0x04, 0xC0, 0x70};
    b.insert(b.end(), fields.begin(), fields.end());
    // The CRC is computed before its own two bytes are appended, high byte first.
    const int crc = packtest::PlainCrc16(b, 4, b.size());
    b.push_back(uint8_t(crc >> 8));
    b.push_back(uint8_t(crc & 0xFF));
    return b;
}

// Empty fields mean that no block is expected at all; empty drcBytes mean that no DRC byte is set.
struct Rev2Case {
    const char* what;
    int media;
    bool scale, drc;
    int configuredDialNorm, frameDialNorm, subframes, subsubframes;
    std::vector<std::vector<uint8_t>> drcBytes; // per subframe
    std::vector<uint8_t> fields;                // the block's bytes between sync and CRC
};

TEST(EncAux, Rev2AuxBytesEqualBytesWrittenOut) {
    // In the core sync row the bytes 7F FE 80 end one subframe and 01 starts the next, spelling
    // 0x7FFE8001 across the boundary; that 01 is expected as FE. The closing FE after 7F is
    // expected as FF.
    const Rev2Case cases[] = {
        {"embedded scale on a disc: 64 bits", 7, true, false, 0, 0, 2, 4, {}, {0x07, 0x5A}},
        {"broadcast without anything to carry", 3, false, false, 24, 24, 2, 4, {}, {}},
        {"broadcast, embedded scale only: the broadcast bit 0",
         3,
         true,
         false,
         24,
         24,
         2,
         4,
         {},
         {0x09, 0x5A, 0x00}},
        {"broadcast DRC bytes",
         3,
         false,
         true,
         24,
         24,
         2,
         4,
         {{1, 2, 3, 4}, {5, 6, 7, 8}},
         {0x16, 0xC2, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"broadcast, embedded scale and dialogue normalisation 20",
         3,
         true,
         false,
         24,
         20,
         1,
         4,
         {},
         {0x0B, 0x5A, 0xA0, 0xA0}},
        {"DRC bytes completing the core sync, and a last byte completing 0x7FFE",
         3,
         false,
         true,
         24,
         24,
         2,
         4,
         {{0x01, 0x7F, 0xFE, 0x80}, {0x01, 0x33, 0x7F, 0xFE}},
         {0x16, 0xC2, 0x01, 0x7F, 0xFE, 0x80, 0xFE, 0x33, 0x7F, 0xFF}},
        {"five subframes: the fifth repeats the fourth's bytes",
         3,
         false,
         true,
         24,
         24,
         5,
         3,
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}},
         {0x24, 0xC2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10, 11, 12}},
    };
    for (const Rev2Case& k : cases)
        for (int width : {16, 24, 14}) {
            SCOPED_TRACE(k.what);
            SCOPED_TRACE(width);
            const int A = AlignOf(width);
            EncAuxSettings s;
            s.nAlignBits = A;
            s.nMediaType = k.media;
            s.bEmbeddedScale = k.scale;
            s.nEmbeddedScale = 0x5A;
            s.nDialNorm = k.configuredDialNorm;
            CCoreAux aux(s);
            // The frame's value matters where it differs from the configured one: 20 against 24
            // adds dialogue normalisation, while equal values add nothing.
            aux.SetFrameDialNorm(k.frameDialNorm);
            aux.SetDRC(k.drc);
            for (size_t sf = 0; sf < k.drcBytes.size(); ++sf)
                for (size_t ss = 0; ss < k.drcBytes[sf].size(); ++ss)
                    aux.SetDRCByte(int(sf), int(ss), k.drcBytes[sf][ss]);
            const std::vector<uint8_t> want = k.fields.empty() ? std::vector<uint8_t>{} : Rev2Bytes(k.fields);
            // Unlike CalAUXFSize, this size leaves out alignment: the disc row is 4 + 2 + 2 bytes,
            // 64 bits at each width.
            EXPECT_EQ(aux.CalRev2AUXFSize(k.subframes, k.subsubframes), int(8 * want.size()));
            Stream st(width, 45);
            aux.PackRev2AUX(st.packer, k.subframes, k.subsubframes);
            const std::vector<uint8_t> bits = st.Bits();
            // Without a block not even alignment padding may be written.
            if (want.empty()) {
                EXPECT_EQ(st.packer.BitsUsed(), 45);
                continue;
            }
            // Rounds 45 up to a multiple of A: 64, 96 or 224.
            const size_t start = (45 + size_t(A) - 1) / size_t(A) * size_t(A);
            ASSERT_EQ(st.packer.BitsUsed(), int(start + 8 * want.size()));
            packtest::BitReader r(bits, 45);
            EXPECT_EQ(r.Read(int(start) - 45), 0u);
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_EQ(r.Read(8), want[i]) << i;
        }
}

TEST(EncAux, DynamicRangeSlots) {
    CCoreAux aux{EncAuxSettings{}};
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(aux.DynRange(s), 127);
    // The return value tells whether the code was stored: 1 for these subframes, 0 for the fifth,
    // which has no slot of its own.
    EXPECT_EQ(aux.SetDynRange(2, 40), 1);
    EXPECT_EQ(aux.SetDynRange(3, 41), 1);
    EXPECT_EQ(aux.SetDynRange(4, 99), 0); // stores nothing
    EXPECT_EQ(aux.DynRange(2), 40);
    EXPECT_EQ(aux.DynRange(3), 41);
    EXPECT_EQ(aux.DynRange(4), 41); // a fifth subframe repeats the fourth code
}

TEST(EncAux, ValuesBeyondTheirFieldsAreRefused) {
    EncAuxSettings s;
    s.bDynamicDownmix = true;
    s.nDownmixCodes = {512}; // 9 bits hold 0..511
    CCoreAux aux(s);
    aux.CalAUXFSize();
    Stream st(16, 3);
    // The refusal both prints a message and throws a const char*, so the output is captured around
    // the throw. Reading it ends the capture, which must happen before the next one starts.
    testing::internal::CaptureStdout();
    EXPECT_THROW(aux.PackAUX(st.packer), const char*);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("value outside its field"), std::string::npos);

    EncAuxSettings b;
    b.nMediaType = 3;
    b.nDialNorm = 24;
    CCoreAux broadcast(b);
    broadcast.SetFrameDialNorm(32); // 5 bits hold 0..31
    // Sizing accepts the value 32, and only packing refuses it. A size of 0 would mean no block,
    // and the throw expected below could not come from the field check.
    ASSERT_GT(broadcast.CalRev2AUXFSize(1, 4), 0);
    testing::internal::CaptureStdout();
    // The stream is reused after the first refusal; what that left in it does not matter, as just
    // the throw is checked.
    EXPECT_THROW(broadcast.PackRev2AUX(st.packer, 1, 4), const char*);
    testing::internal::GetCapturedStdout();
}

} // namespace
