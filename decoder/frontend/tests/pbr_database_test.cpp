// The PBR database: layout worked by hand, whole-image CRC of 0, position widths, refusals of
// damaged or foreign databases, and a schedule from a database equal to one from every frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "streamformat/Crc32.h"
#include "testsupport/seek_streams.h"

namespace {

using namespace streammaker;

// Checks the binary form in which an analysed stream's frame records are stored and read back.
// Each test writes a container to a temporary file, lets Analysed open and analyse it, takes the
// serialised bytes from Database() and hands them, intact or altered, to
// ReadPBRDataBaseFromBuffer. Altered copies are made with PutBE, and Resealed renews the CRC where
// a later check is the one under test. Analysed owns the decoder handle, so the buffer reached
// through In() is used while that object lives, and ok has to be checked before that buffer is
// touched.
struct Analysed {
    void* h = nullptr;
    explicit Analysed(const std::string& path) {
        h = KTLDEC_SW_ALLOCATE_C_();
        // The test framework allows one stdout capture at a time, so this one is closed before the
        // constructor ends; the tests open their own captures later.
        testing::internal::CaptureStdout();
        // The read runs only if the init succeeded, because && stops at the first failure; ok is
        // then false.
        ok = In().KTLInitPBRBuffer(path.c_str(), 0, 0, false, false) &&
             In().KTLReadDataPBRBuffer(0, false, false, false);
        testing::internal::GetCapturedStdout();
    }
    ~Analysed() { KTLDEC_SW_FREE_C_(h); }
    CKTLDecLLInputApps& In() { return KTLDecStreamFromHandle(h)->Input(); }
    std::vector<unsigned char> Database() {
        unsigned size = 0;
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this function must
        // return a vector. Callers check the size themselves.
        EXPECT_TRUE(In().KTLPBR_Get_PBR_DBase_Size(size));
        std::vector<unsigned char> db(size);
        EXPECT_TRUE(In().KTLPBR_Get_PBR_DBase_Data(db.data(), size));
        return db;
    }
    bool ok = false;
};

// Writes the low n bytes of v, most significant first. With v = 14060 and n = 8 the last two
// shifts are 8 and 0, giving 0x36 and 0xEC. There is no bounds check: at + n must lie within b,
// and n must not exceed 8.
void PutBE(std::vector<unsigned char>& b, size_t at, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        b[at + i] = uint8_t(v >> (8 * (n - 1 - i)));
}

// Sets the total size and recomputes the CRC, so that only the other checks can refuse.
std::vector<unsigned char> Resealed(std::vector<unsigned char> db, size_t total) {
    // The database is taken by value, so the caller's copy stays intact. A smaller total cuts
    // bytes off the end, a larger one adds zeros.
    db.resize(total);
    // The total must be in place before the CRC is computed, because the CRC covers it too.
    PutBE(db, 16, total, 8);
    // The CRC takes the last four bytes and covers everything before them.
    PutBE(db, total - 4, KTL_crc32(db.data(), unsigned(total - 4), 0), 4);
    return db;
}

TEST(PBRDataBase, LayoutOfAThousandFramesWithTwoBytePositions) {
    // 1000 frames of 36 lossless bytes: the last frame starts between 256 and 65535.
    std::vector<Bytes> frames;
    for (unsigned i = 0; i < 1000; ++i)
        frames.push_back(LosslessFrame(36, i + 1));
    const Bytes stream = Concat(frames);
    TempStream file(Container(stream, 1000, 512, 48000), ".ktlhd");
    // The file is declared before the analysis, so it is destroyed after the handle has been
    // freed.
    Analysed a(file.path());
    ASSERT_TRUE(a.ok);
    const CPBRBuffer& buf = *a.In().pPBRBuffer;
    ASSERT_EQ(buf.records.nNumRecords, 1000);
    // The position of the last frame sets the width of every stored position. Outside 256 to 65535
    // the expected size and the width byte below would both be wrong.
    const int64_t last = buf.records[999].nSubStrmPos;
    ASSERT_GE(last, 256);
    ASSERT_LT(last, 65536);

    const std::vector<unsigned char> db = a.Database();
    // The fixed 60 bytes are the 56-byte head and the 4-byte CRC. An entry has three 4-byte fields
    // and one position, here 14 bytes.
    ASSERT_EQ(db.size(), 14060u); // 60 + 1000 x (12 + 2)
    // The payload length of 24 covers bytes 16 to 39, from the total size to the position width.
    // The tests below patch the total at 16 and the width at 39.
    const std::vector<unsigned char> head = {
        'K',  'T',  'L',  'H',  'D', 'P', 'B',  'R',  // chunk id
        0,    0,    0,    0,    0,   0,   0,    24,   // its payload
        0,    0,    0,    0,    0,   0,   0x36, 0xEC, // whole database: 14060
        0x02, 0x00,                                   // 512 samples per frame
        0x00, 0x00, 0xBB, 0x80,                       // 48000 Hz
        0x00, 0x00, 0x03, 0xE8,                       // 1000 frames
        0,    0,    0,    0,                          // no core substream
        0,                                            // no codec-delay frames
        2,                                            // 2-byte positions
        'P',  'B',  'R',  'D',  'A', 'T', 'A',  0,    // chunk id
        0,    0,    0,    0,    0,   0,   0x36, 0xB0, // 14000 bytes of entries
    };
    EXPECT_EQ(std::vector<unsigned char>(db.begin(), db.begin() + 56), head);
    // The first entry: 288 lossless bits, the frame's other bits, its position, its offset.
    const CPBRData& r0 = buf.records[0];
    // 36 bytes are 288 bits, 0x0120, worked by hand. The other fields come from the analysed
    // record, so for them the test fixes order, width and byte order, not the values.
    const std::vector<unsigned char> entry0 = {0,
                                               0,
                                               0x01,
                                               0x20,
                                               uint8_t(r0.nCBRBits >> 24),
                                               uint8_t(r0.nCBRBits >> 16),
                                               uint8_t(r0.nCBRBits >> 8),
                                               uint8_t(r0.nCBRBits),
                                               uint8_t(r0.nSubStrmPos >> 8),
                                               uint8_t(r0.nSubStrmPos),
                                               0,
                                               0,
                                               uint8_t(r0.nXLLOffset >> 8),
                                               uint8_t(r0.nXLLOffset)};
    EXPECT_EQ(std::vector<unsigned char>(db.begin() + 56, db.begin() + 70), entry0);
    // Running the CRC over the data and its own stored CRC leaves 0, so one pass over the whole
    // image verifies it.
    EXPECT_EQ(KTL_crc32(db.data(), unsigned(db.size()), 0), 0u);

    // Read back without the navigation cross-check (the container has no table).
    CPBRBuffer back;
    ASSERT_TRUE(a.In().ReadPBRDataBaseFromBuffer(&back, db.data(), unsigned(db.size()), false, false));
    ASSERT_EQ(back.records.nNumRecords, 1000);
    EXPECT_EQ(back.nLastFrame, 999);
    // With the checks on, the missing table is named.
    testing::internal::CaptureStdout();
    // The same bytes were accepted just above; only the cross-check flag differs.
    EXPECT_FALSE(a.In().ReadPBRDataBaseFromBuffer(&back, db.data(), unsigned(db.size()), true, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Requires cross correlation with Navi Tbl\n");

    // A changed chunk id is not a database; any other changed byte fails the CRC.
    {
        std::vector<unsigned char> bad = db;
        // Turns the 'H' of the id into 'X'.
        bad[3] ^= 0x10;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(a.In().ReadPBRDataBaseFromBuffer(&back, bad.data(), unsigned(bad.size()), false, false));
        // The CRC is wrong here as well, so the silence shows that the id is checked before the
        // CRC is reported.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // These hit the total size, the second chunk id, the first byte of entry 496 (56 + 496 x 14 =
    // 7000) and the CRC itself.
    for (size_t at : {size_t(17), size_t(40), size_t(7000), db.size() - 1}) {
        std::vector<unsigned char> bad = db;
        bad[at] ^= 0x10;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(a.In().ReadPBRDataBaseFromBuffer(&back, bad.data(), unsigned(bad.size()), false, false))
            << at;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "PBR database error:  CRC check failed.") << at;
    }

    // Position widths from the last frame's position.
    CPBRBuffer& live = *a.In().pPBRBuffer;
    // Values on both sides of a byte boundary: 65535 still fits two bytes, 65536 needs three, and
    // 2^40 has 41 bits and so needs six.
    for (auto [pos, n] :
         {std::pair<int64_t, int>{255, 1}, {300, 2}, {65535, 2}, {65536, 3}, {1ll << 40, 6}}) {
        // This overwrites the analysed records that buf also refers to, so it comes after every
        // comparison with them. Earlier frames keep larger positions than 255, yet one byte is
        // expected: the last record alone decides.
        live.records[999].nSubStrmPos = pos;
        EXPECT_EQ(a.In().CalBytesPerPBRDataEntry(), n) << pos;
    }
}

TEST(PBRDataBase, RoundTripWithChecksGivesTheSameSchedule) {
    TempStream file(seekstreams::MakeContainer(1, 0), ".ktlhd");
    Analysed a(file.path());
    ASSERT_TRUE(a.ok);
    const std::vector<unsigned char> db = a.Database();
    ASSERT_FALSE(db.empty());
    EXPECT_TRUE(a.In().TestPBRDataBase());

    CPBRBuffer& loaded = *a.In().pPBRBuffer;
    CPBRBuffer back;
    back.Init();
    ASSERT_TRUE(a.In().ReadPBRDataBaseFromBuffer(&back, db.data(), unsigned(db.size()), true, false));
    // The counts must agree before the loop, which indexes both buffers by the loaded one's count.
    ASSERT_EQ(back.records.nNumRecords, loaded.records.nNumRecords);
    for (int i = 0; i < loaded.records.nNumRecords; ++i) {
        ASSERT_EQ(back.records[i].nVBRBits, loaded.records[i].nVBRBits) << i;
        ASSERT_EQ(back.records[i].nCBRBits, loaded.records[i].nCBRBits) << i;
        ASSERT_EQ(back.records[i].nSubStrmPos, loaded.records[i].nSubStrmPos) << i;
        ASSERT_EQ(back.records[i].nXLLOffset, loaded.records[i].nXLLOffset) << i;
        // An entry has no duration field; the reader has to derive it from the frame length and
        // sample rate in the head.
        ASSERT_DOUBLE_EQ(back.records[i].rFrameDuration, loaded.records[i].rFrameDuration) << i;
    }
    const int rate = loaded.GetMaxPBRWithFixedBuffer(0, 128, true);
    ASSERT_GT(rate, 0);
    EXPECT_EQ(back.GetMaxPBRWithFixedBuffer(0, 128, true), rate);
    // Both buffers are scheduled with the same arguments. The transmitted bits are not stored in
    // the database, so equal results show that the stored fields are enough to schedule from.
    loaded.ScheduleBuffer(rate * 1000, true, true);
    back.ScheduleBuffer(rate * 1000, true, true);
    EXPECT_EQ(back.nPeakBufferBits, loaded.nPeakBufferBits);
    for (int i = 0; i < loaded.records.nNumRecords; ++i)
        ASSERT_EQ(back.records[i].nXmitBits, loaded.records[i].nXmitBits) << i;

    // Malformed but sealed databases: a position width outside 1..8, entries past the bytes.
    for (unsigned width : {0u, 9u}) {
        std::vector<unsigned char> bad = db;
        bad[39] = uint8_t(width);
        // Same size, new CRC: the refusal has to come from the width, not from a failed CRC.
        bad = Resealed(bad, bad.size());
        EXPECT_FALSE(a.In().ReadPBRDataBaseFromBuffer(&back, bad.data(), unsigned(bad.size()), false, false))
            << width;
    }
    // Total and CRC fit the shortened image, but the entry chunk's length and the frame count
    // still describe the 28 bytes that were cut off.
    const std::vector<unsigned char> shorter = Resealed(db, db.size() - 28);
    EXPECT_FALSE(
        a.In().ReadPBRDataBaseFromBuffer(&back, shorter.data(), unsigned(shorter.size()), false, false));
    // A total larger than the bytes given, or below the fixed 60 bytes.
    std::vector<unsigned char> big = db;
    PutBE(big, 16, db.size() + 4, 8);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(a.In().ReadPBRDataBaseFromBuffer(&back, big.data(), unsigned(big.size()), false, false));
    std::vector<unsigned char> tiny = db;
    // 56 bytes would hold the head but leave no room for the CRC.
    PutBE(tiny, 16, 56, 8);
    EXPECT_FALSE(a.In().ReadPBRDataBaseFromBuffer(&back, tiny.data(), unsigned(tiny.size()), false, false));
    testing::internal::GetCapturedStdout();
}

TEST(PBRDataBase, AnotherStreamsDatabaseIsRefused) {
    // Same length, rate and frame size, other frames: the navigation table does not match.
    TempStream mine(seekstreams::MakeContainer(1, 0), ".ktlhd");
    std::vector<Bytes> frames;
    std::vector<uint64_t> offsets;
    Bytes stream;
    for (unsigned i = 0; i < seekstreams::kFrames; ++i) {
        // Taken before the frame is appended, so it is the byte at which this frame starts.
        offsets.push_back(stream.size());
        // Sizes run from 100 to 149 lossless bytes and repeat every 50 frames.
        const Bytes f = LosslessFrame(100 + i % 50, i + 1);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    TempStream other(seekstreams::ContainerWith(stream, seekstreams::kFrames, 512, 48000, 0,
                                                [&](CKTLHDFile& f) {
                                                    // The table is built from offsets, captured by
                                                    // reference, so the loop above must have filled it
                                                    // first.
                                                    seekstreams::TimecodeAndTable(f, 48000, "01:00:00:00", 1,
                                                                                  offsets);
                                                }),
                     ".ktlhd");
    Analysed theirs(other.path());
    ASSERT_TRUE(theirs.ok);
    const std::vector<unsigned char> db = theirs.Database();
    ASSERT_FALSE(db.empty());
    Analysed a(mine.path());
    ASSERT_TRUE(a.ok);
    CPBRBuffer back;
    testing::internal::CaptureStdout();
    // The database is intact, so its id and CRC pass; it is refused when compared with the
    // navigation table of the stream open in a, as the message shows.
    EXPECT_FALSE(a.In().ReadPBRDataBaseFromBuffer(&back, db.data(), unsigned(db.size()), true, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Navi mis-match\n");
}

} // namespace
