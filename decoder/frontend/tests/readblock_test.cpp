// The block-read cache: reads served from the block, reloads at the block's edge, the end of the
// file, the container limit and positions beyond 4 GiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "decoder/frontend/internal/ReadBlockBuffer.h"

namespace {

constexpr long long kBlock = 262144;

// Byte i of every test file is this function of its position, so any read can be checked.
unsigned char ByteAt(long long pos) {
    return static_cast<unsigned char>((pos * 7 + (pos >> 9)) & 0xFF);
}

class TempFile {
  public:
    explicit TempFile(long long size) {
        char name[] = "/tmp/ktl_readblock_XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        file_ = fdopen(fd, "w+b");
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        for (long long i = 0; i < size; ++i)
            bytes[size_t(i)] = ByteAt(i);
        if (size > 0) fwrite(bytes.data(), 1, bytes.size(), file_);
        fflush(file_);
    }
    ~TempFile() {
        fclose(file_);
        unlink(path_.c_str());
    }
    FILE* get() const { return file_; }

  private:
    std::string path_;
    FILE* file_ = nullptr;
};

void ExpectBytes(const unsigned char* got, long long from, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        ASSERT_EQ(got[i], ByteAt(from + i)) << "byte " << from + i;
}

TEST(ReadBlockBuffer, SmallReadsComeFromTheBlockAndSeekBackCostsNothing) {
    TempFile f(1000);
    CKTLDecReadBlockBuffer cache;
    long long start = 0;
    ASSERT_TRUE(cache.Init(f.get(), &start, false, nullptr));
    EXPECT_EQ(cache.m_nBlockEnd, 1000);
    unsigned char b[8];
    ASSERT_EQ(cache.fread(b, 1, 4), 4u);
    ExpectBytes(b, 0, 4);
    // The file position is moved away; a read inside the block must not touch the file.
    fseek(f.get(), 0, SEEK_END);
    ASSERT_EQ(cache.FileSetDeltaPos(-2), 0);
    ASSERT_EQ(cache.fread(b, 1, 1), 1u);
    ExpectBytes(b, 2, 1);
    long long pos = -1;
    cache.fgetpos(&pos);
    EXPECT_EQ(pos, 3);
}

TEST(ReadBlockBuffer, SeekToTheEndOfAFullBlockKeepsItAndTheNextReadLoadsTheFollowingBlock) {
    TempFile f(kBlock + 100);
    CKTLDecReadBlockBuffer cache;
    long long start = 0;
    ASSERT_TRUE(cache.Init(f.get(), &start, false, nullptr));
    ASSERT_EQ(cache.m_nBlockEnd, kBlock);
    ASSERT_TRUE(cache.FileSetPos(kBlock));
    EXPECT_EQ(cache.m_nBlockStart, 0);
    unsigned char b[4];
    ASSERT_EQ(cache.fread(b, 1, 4), 4u);
    ExpectBytes(b, kBlock, 4);
    EXPECT_EQ(cache.m_nBlockStart, kBlock);
}

TEST(ReadBlockBuffer, ReadCrossingTheEndReturnsTheRestOnlyWhenItLoadsTheFinalBlock) {
    TempFile f(kBlock + 2);
    CKTLDecReadBlockBuffer cache;
    long long start = 0;
    ASSERT_TRUE(cache.Init(f.get(), &start, false, nullptr));
    ASSERT_TRUE(cache.FileSetPos(kBlock));
    unsigned char b[4];
    EXPECT_EQ(cache.fread(b, 1, 4), 2u); // this read loads the final block of 2 bytes
    ExpectBytes(b, kBlock, 2);
    ASSERT_TRUE(cache.FileSetPos(kBlock));
    EXPECT_EQ(cache.fread(b, 1, 4), 0u); // the final block is loaded: no short read any more
}

TEST(ReadBlockBuffer, LimitStopsReadsAtTheEndOfTheStreamData) {
    TempFile f(5000);
    CKTLDecReadBlockBuffer cache;
    long long start = 0, limit = 1000;
    ASSERT_TRUE(cache.Init(f.get(), &start, true, &limit));
    // An empty block at 0 with the cursor at 996: the read itself must reload.
    cache.m_nBlockStart = cache.m_nBlockEnd = 0;
    cache.m_nCurPos = 996;
    unsigned char b[8];
    EXPECT_EQ(cache.fread(b, 1, 8), 4u);
    ExpectBytes(b, 996, 4);
    CKTLDecReadBlockBuffer other;
    ASSERT_TRUE(other.Init(f.get(), &start, true, &limit));
    other.m_nBlockStart = other.m_nBlockEnd = 0;
    other.m_nCurPos = 1000;
    EXPECT_EQ(other.fread(b, 1, 8), 0u);
}

TEST(ReadBlockBuffer, SeekBeyondTheEndOfALoadedLastBlockFailsAndStopsAtTheEnd) {
    TempFile f(300);
    CKTLDecReadBlockBuffer cache;
    long long start = 0;
    ASSERT_TRUE(cache.Init(f.get(), &start, false, nullptr));
    EXPECT_FALSE(cache.FileSetPos(400));
    long long pos = 0;
    cache.fgetpos(&pos);
    EXPECT_EQ(pos, 300);
}

TEST(ReadBlockBuffer, SeekWithAnUnknownOriginFailsAndChangesNothing) {
    TempFile f(300);
    CKTLDecReadBlockBuffer cache;
    long long start = 10;
    ASSERT_TRUE(cache.Init(f.get(), &start, false, nullptr));
    EXPECT_NE(cache.fseek(0, 2), 0);
    long long pos = 0;
    cache.fgetpos(&pos);
    EXPECT_EQ(pos, 10);
}

TEST(ReadBlockBuffer, LargeReadIsServedInBlockPieces) {
    TempFile f(700000);
    CKTLDecReadBlockBuffer cache;
    long long start = 0;
    ASSERT_TRUE(cache.Init(f.get(), &start, false, nullptr));
    std::vector<unsigned char> b(600000);
    ASSERT_EQ(cache.fread(b.data(), 1, 600000), 600000u);
    ExpectBytes(b.data(), 0, 600000);
    EXPECT_EQ(cache.m_nBlockStart, 2 * kBlock); // the third piece came from the third block
}

TEST(ReadBlockBuffer, WithoutAFileNothingIsRead) {
    CKTLDecReadBlockBuffer cache;
    unsigned char b[4];
    EXPECT_EQ(cache.fread(b, 1, 4), 0u);
    EXPECT_NE(cache.fseek(5, 0), 0);
}

// A block loaded a little before the last one's start (a frame that crossed a block's end is
// read again from its start) comes from the bytes kept with the last read, not from the file; one
// loaded farther back, or past what was read, reads the file. The file's bytes are changed after
// the first read to tell the two apart.
TEST(ReadBlockBuffer, ABlockShortlyBeforeTheLastOneComesFromTheKeptBytes) {
    TempFile f(3 * kBlock);
    CKTLDecReadBlockBuffer cache;
    long long start = 0;
    ASSERT_TRUE(cache.Init(f.get(), &start, false, nullptr));
    ASSERT_TRUE(cache.FileSetPos(kBlock + 100)); // outside the first block: the file is read
    EXPECT_EQ(cache.m_nBlockStart, kBlock + 100);
    const std::vector<unsigned char> changed(64, 0x55);
    const auto change = [&](long long at) {
        ASSERT_EQ(fseeko(f.get(), off_t(at), SEEK_SET), 0);
        ASSERT_EQ(fwrite(changed.data(), 1, changed.size(), f.get()), changed.size());
        ASSERT_EQ(fflush(f.get()), 0);
    };
    change(kBlock + 50);
    change(kBlock - 30000);
    unsigned char b[8];
    // 50 bytes before the block: kept, the bytes as first read.
    ASSERT_TRUE(cache.FileSetPos(kBlock + 90));
    ASSERT_TRUE(cache.FileSetPos(kBlock + 50));
    EXPECT_EQ(cache.m_nBlockStart, kBlock + 50);
    EXPECT_EQ(cache.m_nBlockEnd, 2 * kBlock + 50);
    ASSERT_EQ(cache.fread(b, 1, 8), 8u);
    ExpectBytes(b, kBlock + 50, 8);
    // The same 32 KiB before the first read's block, at its limit: kept too.
    ASSERT_TRUE(cache.FileSetPos(kBlock + 100 - 32768));
    ASSERT_EQ(cache.fread(b, 1, 8), 8u);
    ExpectBytes(b, kBlock + 100 - 32768, 8);
    // A byte farther back: the file is read, with its changed bytes.
    ASSERT_TRUE(cache.FileSetPos(kBlock - 30000 - 32768 + 10)); // leaves the block kept above
    ASSERT_TRUE(cache.FileSetPos(kBlock - 30000));
    ASSERT_EQ(cache.fread(b, 1, 8), 8u);
    EXPECT_EQ(b[0], 0x55);
    EXPECT_EQ(b[7], 0x55);
    // Near the end of the file the block ends with it, held or read.
    ASSERT_TRUE(cache.FileSetPos(3 * kBlock - 1000));
    EXPECT_EQ(cache.m_nBlockEnd, 3 * kBlock);
    ASSERT_TRUE(cache.FileSetPos(3 * kBlock - 2000));
    EXPECT_EQ(cache.m_nBlockStart, 3 * kBlock - 2000);
    EXPECT_EQ(cache.m_nBlockEnd, 3 * kBlock);
    ASSERT_EQ(cache.fread(b, 1, 8), 8u);
    ExpectBytes(b, 3 * kBlock - 2000, 8);
}

TEST(ReadBlockBuffer, PositionsBeyondFourGiBWork) {
    char name[] = "/tmp/ktl_readblock_big_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "w+b");
    const long long far = (5LL << 30) + 12345; // 5 GiB and a bit: sparse, no disk used
    const unsigned char marker[6] = {0x7F, 0xFE, 0x80, 0x01, 0xAB, 0xCD};
    ASSERT_EQ(fseeko(file, off_t(far), SEEK_SET), 0);
    ASSERT_EQ(fwrite(marker, 1, 6, file), 6u);
    fflush(file);
    CKTLDecReadBlockBuffer cache;
    long long start = far - 2;
    ASSERT_TRUE(cache.Init(file, &start, false, nullptr));
    unsigned char b[8] = {};
    EXPECT_EQ(cache.fread(b, 1, 8), 8u);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[2], 0x7F);
    EXPECT_EQ(b[7], 0xCD);
    long long pos = 0;
    cache.fgetpos(&pos);
    EXPECT_EQ(pos, far + 6);
    fclose(file);
    unlink(name);
}

} // namespace
