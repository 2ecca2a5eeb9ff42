// The stream input's origin seek and its two position helpers, over bytes in memory and over a
// raw stream file really written and read back: where each seek lands is checked by the byte
// read there.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "decoder/frontend/StreamInput.h"
#include "testsupport/temp_folder.h"

namespace {

// Byte i of the test input is i + 10.
streammaker::Bytes Ramp(unsigned n) {
    streammaker::Bytes b(n);
    for (unsigned i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i + 10);
    return b;
}

int ByteHere(CKTLDecLLInput& in) {
    unsigned char c = 0;
    return in.KTL_fread(&c, 1, 1) == 1 ? c : -1;
}

void CheckSeeks(CKTLDecLLInput& in) {
    ASSERT_EQ(in.KTL_fseek(5, 0), 0);
    EXPECT_EQ(ByteHere(in), 15);      // now at 6
    ASSERT_EQ(in.KTL_fseek(3, 1), 0); // 6 + 3
    EXPECT_EQ(ByteHere(in), 19);
    ASSERT_EQ(in.KTL_fseek(-8, 1), 0); // 10 - 8
    EXPECT_EQ(ByteHere(in), 12);
    EXPECT_NE(in.KTL_fseek(0, 2), 0);  // no origin 2
    EXPECT_EQ(ByteHere(in), 13);       // and the position stayed at 3
    EXPECT_NE(in.KTL_fseek(40, 0), 0); // past the end of the 32 bytes
    EXPECT_EQ(ByteHere(in), 14);
    long long p = 100;
    EXPECT_EQ(in.KTL_OffsetFPos(&p, -30), -30);
    EXPECT_EQ(p, 70);
    long long a = 0x100000005LL, b = 2;
    EXPECT_EQ(in.KTL_CalFPosDiff(&a, &b), 3); // low 32 bits of 0x100000003
    EXPECT_EQ(in.KTL_CalFPosDiff(&b, &a), -3);
}

TEST(StreamInputPositions, WithoutASourceNothingMoves) {
    CKTLDecLLInput in;
    EXPECT_NE(in.KTL_fseek(0, 0), 0);
    long long p = 100;
    EXPECT_EQ(in.KTL_OffsetFPos(&p, 7), 0);
    EXPECT_EQ(p, 100);
    long long a = 9, b = 2;
    EXPECT_EQ(in.KTL_CalFPosDiff(&a, &b), 0);
}

TEST(StreamInputPositions, FromMemory) {
    const streammaker::Bytes bytes = Ramp(32);
    CKTLDecLLInput in;
    ASSERT_TRUE(in.OpenMemory(bytes.data(), bytes.size()));
    CheckSeeks(in);
}

TEST(StreamInputPositions, FromARawStreamFile) {
    seekstreams::Folder dir;
    ASSERT_TRUE(dir.Write("ramp.ktl", Ramp(32)));
    CKTLDecLLInput in;
    ASSERT_TRUE(in.Open(dir.Path("ramp.ktl").c_str(), 0));
    CheckSeeks(in);
}

} // namespace
