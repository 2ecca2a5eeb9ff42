// HDMI preamble and command chunks: preambles parsed from hand-made bytes, command payloads
// packed to hand-worked bytes and read back, and payloads cut short or holding unknown codes.
#include <gtest/gtest.h>

#include <vector>

#include "decoder/frontend/internal/HDMIFrame.h"
#include "decoder/frontend/SyncSearch.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A byte buffer owning exactly the given bytes (ASan sees any read past them).
struct Held {
    // A failed fill is only reported by EXPECT_TRUE, so the constructor still returns and the test
    // runs on with whatever the buffer then holds.
    CKTLDecRawFrameBuffer buf;
    explicit Held(const Bytes& b) {
        buf.m_bOwnBuffer = true;
        EXPECT_TRUE(buf.FillFrameRawBuffer(b.data(), unsigned(b.size())));
    }
};

// The 16 bytes are laid out as sync word in bytes 0 to 3, length in bytes 6 and 7 (0x04, 0x10 give
// 0x0410) and the five stream bytes in 8 to 12. Nothing is asserted about bytes 4 and 5.
TEST(HDMIPreamble, ParsesLengthAndStreamBytes) {
    Held h({0xF8, 0x72, 0x4E, 0x1F, 0xAA, 0xBB, 0x04, 0x10, 1, 2, 0, 3, 0, 0xCC, 0xDD, 0xEE});
    CKTLDecHDMIHdr hdr;
    ASSERT_TRUE(hdr.ParsePreamble(&h.buf));
    EXPECT_EQ(hdr.nLength, 0x0410u);
    const uint32_t want[5] = {1, 2, 0, 3, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(hdr.nStreamByte[i], want[i]) << i;
    // Counts the stream bytes that are not zero: 1, 2 and 3 here. The zero between 2 and 3
    // matters, since a count that stopped at the first zero would give 2.
    EXPECT_EQ(hdr.nNumChunks, 3u);
    // The last three bytes are 0xCC, 0xDD and 0xEE, yet the reserved fields must read 0: what the
    // stream carries there is not passed on.
    for (uint32_t r : hdr.nReserved)
        EXPECT_EQ(r, 0u);
}

// A chunk starts with its id and payload size, each a big-endian 16-bit field.
TEST(HDMIChunk, IdAndSizeFromTheChunkStart) {
    struct Case {
        std::vector<unsigned char> bytes;
        unsigned id, size;
    };
    // The first row has a byte after the four header bytes, which must not leak into the size:
    // 0x03E8 is 1000. The last row is the largest size that 16 bits hold.
    const Case cases[] = {
        {{0xFE, 0xFE, 0x03, 0xE8, 0x11}, 0xFEFE, 1000},
        {{0xFA, 0xFA, 0x00, 0x06}, 0xFAFA, 6},
        {{0xFD, 0xFD, 0xFF, 0xFF}, 0xFDFD, 65535},
    };
    for (const Case& c : cases) {
        unsigned id = 0, size = 0;
        EXPECT_TRUE(CKTLDecSyncSearch::ParseChunkID(c.bytes.data(), id, size));
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(size, c.size);
    }
    unsigned id = 7, size = 7;
    EXPECT_FALSE(CKTLDecSyncSearch::ParseChunkID(nullptr, id, size));
}

TEST(HDMIPreamble, RefusesOtherSyncAndShortBuffers) {
    CKTLDecHDMIHdr hdr;
    // Parsed first so that the header holds a length of 8 and one chunk; the zeros checked after
    // the refused preamble then show that old values are cleared.
    Held good({0xF8, 0x72, 0x4E, 0x1F, 0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(hdr.ParsePreamble(&good.buf));
    Held swapped({0x72, 0xF8, 0x1F, 0x4E, 0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(hdr.ParsePreamble(&swapped.buf));
    EXPECT_EQ(hdr.nLength, 0u); // cleared
    EXPECT_EQ(hdr.nNumChunks, 0u);
    // 15 bytes with a good sync word, one short of the whole preamble.
    Held shortOne({0xF8, 0x72, 0x4E, 0x1F, 0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(hdr.ParsePreamble(&shortOne.buf));
    EXPECT_FALSE(hdr.ParsePreamble(nullptr));
}

// Returns the packed payload. A failed pack gives the marker DE AD, so it can't be mistaken for a
// successful pack of no bytes, which gives an empty vector.
Bytes Packed(const CKTLDecHDMICmd& cmd) {
    CKTLDecRawFrameBuffer out;
    out.m_bOwnBuffer = true;
    if (!cmd.PackCmdChunk(&out)) return {0xDE, 0xAD};
    return Bytes(out.m_pbBuffer, out.m_pbBuffer + out.m_nSize);
}

TEST(HDMICommands, PackToHandWorkedBytesAndReadBack) {
    CKTLDecHDMICmd cmd;
    EXPECT_EQ(cmd.CalCmdChunkSize(), 0u);
    EXPECT_TRUE(Packed(cmd).empty());
    ASSERT_TRUE(cmd.SetPresentationSelect(1u, 2u));
    ASSERT_TRUE(cmd.SetDesiredActiveReplacementChSetIndex(2, 5));
    ASSERT_TRUE(cmd.SetDesiredActiveReplacementChSetIndex(3, 0));
    ASSERT_TRUE(cmd.SetDesiredActiveReplacementChSetIndex(2, 7)); // replaces group 2's index
    EXPECT_EQ(cmd.GetNumCmd(), 3u);
    // 2 bytes of count, then three commands of a 2-byte code and 4 argument bytes each: 2 + 3 * 6
    // = 20.
    EXPECT_EQ(cmd.CalCmdChunkSize(), 20u);
    // The leading count field holds the number of commands less one, so 0x0002 stands for three.
    // Group 2 keeps its place ahead of group 3 although its index was set again last.
    const Bytes want = {0x00, 0x02, 0xF0, 0x01, 0x00, 0x01, 0x00, 0x02, 0xF0, 0x02,
                        0x00, 0x02, 0x00, 0x07, 0xF0, 0x02, 0x00, 0x03, 0x00, 0x00};
    EXPECT_EQ(Packed(cmd), want);

    Held h(want);
    CKTLDecHDMICmd back;
    back.SetPresentationSelect(3u, 3u); // replaced by the chunk
    ASSERT_TRUE(back.UnpackCmdChunk(&h.buf));
    unsigned ss = 9, pres = 9, index = 9;
    EXPECT_TRUE(back.GetPresentationSelect(ss, pres));
    EXPECT_EQ(ss, 1u);
    EXPECT_EQ(pres, 2u);
    EXPECT_TRUE(back.GetDesiredActiveReplacementChSetIndex(2, index));
    EXPECT_EQ(index, 7u);
    EXPECT_TRUE(back.GetDesiredActiveReplacementChSetIndex(3, index));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(back.GetDesiredActiveReplacementChSetIndex(1, index));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(Packed(back), want);
}

TEST(HDMICommands, ReadingStopsAtUnknownCodesAndTheEndOfThePayload) {
    struct Case {
        Bytes payload;
        bool ok;
        unsigned commands;
    };
    // The count field is one less than the number of commands, so 0x0002 announces three. Running
    // out of payload or meeting an unknown code keeps the commands read so far and still succeeds;
    // a lone byte, too short for the count, or an argument out of range fails the whole chunk.
    const Case cases[] = {
        // A skipped command (F003, 2 bytes) between two that act.
        {{0x00, 0x02, 0xF0, 0x03, 0xAA, 0xBB, 0xF0, 0x01, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x02, 0x00, 0x01,
          0x00, 0x04},
         true,
         2},
        // An unknown code ends the reading.
        {{0x00, 0x02, 0xF0, 0x01, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0xF0, 0x02, 0x00, 0x01, 0x00, 0x04},
         true,
         1},
        // The count promises three commands; the payload ends inside the second's arguments.
        {{0x00, 0x02, 0xF0, 0x01, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x02, 0x00, 0x01}, true, 1},
        // A count larger than anything there.
        {{0xFF, 0xFF, 0xF2, 0x00}, true, 0},
        {{0x00}, false, 0},
        {{}, true, 0},
        // A replacement group outside 1..3, an index above 15: refused.
        {{0x00, 0x00, 0xF0, 0x02, 0x00, 0x04, 0x00, 0x01}, false, 0},
        {{0x00, 0x00, 0xF0, 0x02, 0x00, 0x01, 0x00, 0x10}, false, 0},
    };
    for (const Case& c : cases) {
        Held h(c.payload);
        CKTLDecHDMICmd cmd;
        EXPECT_EQ(cmd.UnpackCmdChunk(&h.buf), c.ok) << c.payload.size();
        // The list is compared only after a successful read; what a refused payload leaves in it
        // is not pinned down here.
        if (c.ok) {
            EXPECT_EQ(cmd.GetNumCmd(), c.commands) << c.payload.size();
        }
    }
}

TEST(HDMICommands, SettersAndListOperations) {
    CKTLDecHDMICmd cmd;
    unsigned ss = 5, pres = 5;
    EXPECT_FALSE(cmd.GetPresentationSelect(ss, pres));
    // A failed get overwrites the caller's 5s with zeros, so the return value is what tells "not
    // set" from a selection of 0, 0.
    EXPECT_EQ(ss, 0u);
    EXPECT_EQ(pres, 0u);
    EXPECT_TRUE(cmd.SetPresentationSelect(0, 1u));
    EXPECT_NE(cmd.FindCmd(KTL_HDMI_CMD_PRESENTATION), nullptr);
    EXPECT_TRUE(cmd.SetPresentationSelect(-1, 0u)); // removes it
    EXPECT_EQ(cmd.FindCmd(KTL_HDMI_CMD_PRESENTATION), nullptr);
    EXPECT_FALSE(cmd.SetDesiredActiveReplacementChSetIndex(0, 1));
    EXPECT_FALSE(cmd.SetDesiredActiveReplacementChSetIndex(4, 1));
    EXPECT_FALSE(cmd.SetDesiredActiveReplacementChSetIndex(1, 16));
    // The three refused calls must not leave a half-made command in the list.
    EXPECT_EQ(cmd.GetNumCmd(), 0u);
    // The secondary-mix flag rides on a replacement-set command that is never packed without
    // its arguments.
    cmd.SetDisableSecMixMetaData(true);
    ASSERT_NE(cmd.FindCmd(KTL_HDMI_CMD_REPLACEMENT_SET), nullptr);
    EXPECT_TRUE(cmd.FindCmd(KTL_HDMI_CMD_REPLACEMENT_SET)->bFlag);
    // The list holds a command, but one with only the flag adds no bytes, not even the count
    // field.
    EXPECT_EQ(cmd.CalCmdChunkSize(), 0u);
    EXPECT_TRUE(Packed(cmd).empty());
    EXPECT_TRUE(cmd.DeleteCmd(KTL_HDMI_CMD_REPLACEMENT_SET));
    EXPECT_FALSE(cmd.DeleteCmd(KTL_HDMI_CMD_REPLACEMENT_SET));
    // Unlike the setters, AddCmd does not look for an existing entry: the same command added twice
    // is listed twice.
    cmd.AddCmd(6);
    cmd.AddCmd(6);
    EXPECT_EQ(cmd.GetNumCmd(), 2u);
    cmd.ClearCmdList();
    EXPECT_EQ(cmd.GetNumCmd(), 0u);
    unsigned char b[4] = {};
    EXPECT_EQ(CKTLDecHDMICmd::WriteBuffer(b, 0x01020304u, 4), 4u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 4);
    unsigned v = 0;
    // Reads big-endian from the second byte: 02 03 04 give 0x020304. Widths above 4 bytes are
    // refused by both helpers below.
    EXPECT_TRUE(CKTLDecHDMICmd::ReadBuffer(b + 1, v, 3));
    EXPECT_EQ(v, 0x020304u);
    EXPECT_EQ(CKTLDecHDMICmd::WriteBuffer(b, 1, 5), 0u);
    EXPECT_FALSE(CKTLDecHDMICmd::ReadBuffer(b, v, 5));
    EXPECT_EQ(CKTLDecHDMICmd::CmdArgBytes(6), 128u);
    EXPECT_EQ(CKTLDecHDMICmd::CmdCode(8), 0xF202u);
    EXPECT_EQ(CKTLDecHDMICmd::CmdArgBytes(9), 0u);
}

} // namespace
