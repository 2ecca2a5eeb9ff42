// The asset engine's core frame size: the header of the core frame its lossy engine holds,
// unpacked up to FSIZE by the core frame decoder, gives FSIZE + 1 bytes; a frame whose header
// does not unpack gives false.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/Frame.h"
#include "decoder/engine/DecEngine.h"

namespace {

// Four header words: the sync, then FTYPE (1), SHORT (31), CPF (0), NBLKS, FSIZE and the top
// four bits of AMODE (2), then AMODE's last two bits and SFREQ (13) and zeros.
std::vector<uint32_t> CoreHeaderWords(uint32_t sync, uint32_t nblks, uint32_t fsize) {
    const uint32_t word1 = 1u << 31 | 31u << 26 | nblks << 18 | fsize << 4 | 0u;
    const uint32_t word2 = 2u << 30 | 13u << 26;
    return {sync, word1, word2, 0u};
}

struct FsizeCase {
    const char* name;
    uint32_t sync, nblks, fsize;
    bool ok;
    int bytes;
};

TEST(CoreFsize, UnpacksTheHeldFramesByteCount) {
    const FsizeCase cases[] = {
        {"sixteen blocks of 1024 bytes", 0x7FFE8001u, 15, 1023, true, 1024},
        {"the smallest frame: 6 blocks, 96 bytes", 0x7FFE8001u, 5, 95, true, 96},
        {"the largest frame: 16384 bytes", 0x7FFE8001u, 127, 16383, true, 16384},
        {"five blocks", 0x7FFE8001u, 4, 1023, false, 0},
        {"95 bytes", 0x7FFE8001u, 15, 94, false, 0},
        {"no core sync", 0x7FFE8000u, 15, 1023, false, 0},
    };
    for (const FsizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKTLDecEngine e;
        const std::vector<uint32_t> words = CoreHeaderWords(c.sync, c.nblks, c.fsize);
        e.m_pLossyEngine->SetCoreFrameWords(words.data(), words.size());
        int fsize = -1;
        EXPECT_EQ(e.UnpackCoreFSIZE(fsize), c.ok);
        EXPECT_EQ(fsize, c.bytes);
    }
}

TEST(CoreFsize, WithoutAFrameOrWithWordsShortOfTheHeader) {
    CKTLDecEngine e;
    int fsize = -1;
    EXPECT_FALSE(e.UnpackCoreFSIZE(fsize));
    EXPECT_EQ(fsize, 0);
    // The sync alone: the header's fields lie past the frame's words.
    const uint32_t sync = 0x7FFE8001u;
    e.m_pLossyEngine->SetCoreFrameWords(&sync, 1);
    fsize = -1;
    EXPECT_FALSE(e.UnpackCoreFSIZE(fsize));
    EXPECT_EQ(fsize, 0);
}

TEST(CoreFsize, LeavesTheDecodersHeaderAsItWas) {
    CKTLDecEngine e;
    CFrame& f = e.m_pLossyEngine->CoreFrameDecoder();
    f.m_Hdr.nFrameBytes = 2012;
    f.m_Hdr.nNumBlocks = 16;
    const std::vector<uint32_t> words = CoreHeaderWords(0x7FFE8001u, 7, 511);
    e.m_pLossyEngine->SetCoreFrameWords(words.data(), words.size());
    int fsize = 0;
    ASSERT_TRUE(e.UnpackCoreFSIZE(fsize));
    EXPECT_EQ(fsize, 512);
    EXPECT_EQ(f.m_Hdr.nFrameBytes, 2012);
    EXPECT_EQ(f.m_Hdr.nNumBlocks, 16);
    EXPECT_EQ(f.m_FrameBuffer.FrameWords(), nullptr);
}

} // namespace
