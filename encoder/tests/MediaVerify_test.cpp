// Media verification: a written file proved against the digests kept while the bytes were
// handed out; the file's MD5 compared with md5sum's.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "encoder/internal/ConfigType.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/ParseHelpers.h"

using cfgtest::QuietConfig;

namespace {

std::vector<char> Bytes(size_t n, int seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return v;
}

void Put(CBuffer<char>& b, const std::vector<char>& bytes) {
    b.Alloc(static_cast<uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), b.m_pData);
    b.m_nuBytesUsed = static_cast<uint32_t>(bytes.size());
}

// An encode as the frame calls leave it: header, stream (handed out in two calls) and
// appendix with final digests. Without a header the file is a bare stream.
struct Encoded {
    Encoded(bool container)
        : header(container ? Bytes(100, 1) : std::vector<char>()), stream(Bytes(2500001, 2)),
          appendix(container ? Bytes(300, 3) : std::vector<char>()) {
        Config_type& c = *q.cfg;
        c.m_pInfoStream = &info;
        Put(c.m_KTLHDHeaderBuf, header);
        Put(c.m_KTLHDAppendixBuf, appendix);
        c.m_StreamMD5.Update(stream.data(), 1000);
        c.m_StreamMD5.Update(stream.data() + 1000, stream.size() - 1000);
        c.m_StreamMD5.Final();
        c.m_HeaderMD5.Update(header.data(), header.size());
        c.m_HeaderMD5.Final();
        c.m_AppendixMD5.Update(appendix.data(), appendix.size());
        c.m_AppendixMD5.Final();
        c.m_pKTLHDFile->GetStreamChunk()->nStreamSize = container ? stream.size() : 0;
        char name[] = "/tmp/ktlverifyXXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        path = name;
    }
    ~Encoded() { std::remove(path.c_str()); }
    // Writes the file, with one byte changed at `flip` (none when negative) and extra bytes.
    void Write(long flip, size_t extra = 0) {
        std::vector<char> all(header);
        all.insert(all.end(), stream.begin(), stream.end());
        all.insert(all.end(), appendix.begin(), appendix.end());
        all.insert(all.end(), extra, 'x');
        if (flip >= 0) all[static_cast<size_t>(flip)] ^= 0x01;
        std::ofstream(path, std::ios::binary).write(all.data(), static_cast<std::streamsize>(all.size()));
    }
    QuietConfig q;
    std::ostringstream info;
    std::vector<char> header, stream, appendix;
    std::string path;
};

std::string Md5sum(const std::string& path) {
    FILE* p = popen(("md5sum " + path).c_str(), "r");
    char text[33] = {};
    if (p == nullptr || std::fread(text, 1, 32, p) != 32) text[0] = '\0';
    if (p != nullptr) pclose(p);
    return text;
}

} // namespace

TEST(MediaVerify, ContainerFilePassesWithTheFileDigest) {
    Encoded e(true);
    e.Write(-1);
    char md5[33] = "x";
    ASSERT_TRUE(e.q.cfg->VerifyMedia(e.path, md5));
    EXPECT_EQ(std::string(md5), Md5sum(e.path));
    EXPECT_EQ(e.info.str(),
              "\n\nThe recorded file exactly matches the data created in memory by the encoder.\n"
              "The MD5 hash for the file is:\n" +
                  std::string(md5) + " *" + e.path + "\n\n");
}

TEST(MediaVerify, OneChangedByteFails) {
    Encoded e(true);
    const long streamAt = static_cast<long>(e.header.size());
    const long appendixAt = streamAt + static_cast<long>(e.stream.size());
    for (long at : {0L, 99L, streamAt, appendixAt - 1, appendixAt, appendixAt + 299}) {
        SCOPED_TRACE(at);
        e.Write(at);
        char md5[33] = "x";
        EXPECT_FALSE(e.q.cfg->VerifyMedia(e.path, md5));
        EXPECT_EQ(md5[0], '\0');
    }
}

TEST(MediaVerify, ExtraBytesAndShortFiles) {
    Encoded e(true);
    e.Write(-1, 10); // only header, stream and appendix are read
    EXPECT_TRUE(e.q.cfg->VerifyMedia(e.path, nullptr));

    Encoded bare(false); // no container: every byte is stream
    bare.Write(-1);
    EXPECT_TRUE(bare.q.cfg->VerifyMedia(bare.path, nullptr));
    bare.Write(-1, 1);
    EXPECT_FALSE(bare.q.cfg->VerifyMedia(bare.path, nullptr));

    std::ofstream(bare.path, std::ios::binary).write(bare.stream.data(), 1000);
    EXPECT_FALSE(bare.q.cfg->VerifyMedia(bare.path, nullptr));

    char md5[33] = "x";
    EXPECT_FALSE(e.q.cfg->VerifyMedia("/nonexistent/dir/file.ktlhd", md5));
    EXPECT_EQ(md5[0], '\0');
}

// A file that cannot be mapped (here a pipe) is read back through buffers: the same verdicts and
// the same file digest.
TEST(MediaVerify, UnmappableFileIsReadThroughBuffers) {
    Encoded e(true);
    auto viaPipe = [&e](char* md5) {
        FILE* p = popen(("cat " + e.path).c_str(), "r");
        if (p == nullptr) return false;
        const bool ok = e.q.cfg->VerifyMedia(p, md5);
        pclose(p);
        return ok;
    };
    e.Write(-1);
    char md5[33] = "x";
    ASSERT_TRUE(viaPipe(md5));
    EXPECT_EQ(std::string(md5), Md5sum(e.path));
    const long appendixAt = static_cast<long>(e.header.size() + e.stream.size());
    for (long at : {5L, appendixAt - 1, appendixAt + 1}) {
        SCOPED_TRACE(at);
        e.Write(at);
        EXPECT_FALSE(viaPipe(md5));
        EXPECT_EQ(md5[0], '\0');
    }
}
