// The encoded-file output module: music-disc files byte by byte against hand-worked headers,
// the container layout with its header rewritten at offset 0 and the appendix after the stream,
// and the module's refusals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "graph/KtlEncFileOut.h"
#include "graph/KtlHDEncoder.h"
#include "graph/ModuleFactory.h"
#include "testsupport/pcm_test_util.h"

using graphtest::readFile;
using graphtest::TempDir;

namespace {

// Stands in for the encoder module: hands out a header that changes between its first and its
// later requests (same length), an appendix, and records the MD5 request.
class FakeEncoder : public KtlHDEncoder {
  public:
    int32_t getHeader(KtlDataBuffer& out) override {
        const std::string& h = headerCalls++ == 0 ? kHeaderFirst : kHeaderFinal;
        out.pData = reinterpret_cast<const uint8_t*>(h.data());
        out.nLength = uint32_t(h.size());
        return 0;
    }
    int32_t getAppendix(KtlDataBuffer& out) override {
        ++appendixCalls;
        out.pData = reinterpret_cast<const uint8_t*>(kAppendix.data());
        out.nLength = uint32_t(kAppendix.size());
        return 0;
    }
    int32_t getMD5(const std::string& path, char* text) override {
        md5Path = path;
        // What the file holds when the proof is asked for (it must be closed and complete).
        md5Bytes = readFile(path);
        std::snprintf(text, 33, "%s", "0123456789abcdef0123456789abcdef");
        return md5Result;
    }

    const std::string kHeaderFirst = "KTLHDR-1";
    const std::string kHeaderFinal = "KTLHDR-2";
    const std::string kAppendix = "APPENDIX";
    int headerCalls = 0;
    int appendixCalls = 0;
    int32_t md5Result = 0;
    std::string md5Path;
    std::vector<uint8_t> md5Bytes;
};

// One encoded block of bytes as the encoder module hands it on.
struct ByteBlock {
    explicit ByteBlock(std::vector<uint8_t> b) : bytes(std::move(b)), block(1) {
        block.chBufs[0].pData = bytes.data();
        block.chBufs[0].nValid = uint32_t(bytes.size());
        block.chBufs[0].nCapacity = uint32_t(bytes.size());
        block.size = uint32_t(bytes.size());
        block.metadata = &meta;
    }
    std::vector<uint8_t> bytes;
    KtlAudioMetadata meta;
    KtlAudioData block;
};

// The 44-byte header of a music-disc file, worked out field by field: 2 channels of 16-bit PCM
// at 44100 Hz (byte rate 176400 = 0x0002B110, block alignment 4).
std::vector<uint8_t> discHeader(uint32_t dataSize) {
    graphtest::Bytes h;
    h.str("RIFF").le32(dataSize + 36).str("WAVEfmt ");
    for (uint8_t b : {16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0, 4, 0, 16, 0})
        h.u8(b);
    h.str("data").le32(dataSize);
    return h.v;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t((i * 37 + 11) & 0xFF);
    return v;
}

// The names in a folder, sorted.
std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The init record of a container output named `name` in `dir`, whose earlier file of the same
// name holds `earlier`.
KtlEncFileOutInit containerOverEarlier(FakeEncoder& enc, const TempDir& dir, const char* name,
                                       const std::vector<uint8_t>& earlier) {
    KtlEncFileOutInit init;
    init.encoder = &enc;
    init.outputBase = dir.file(name);
    init.outputMode = KtlHDEncoder::MODE_KTLHD;
    EXPECT_TRUE(graphtest::writeFile(init.outputBase + ".ktlhd", earlier));
    return init;
}

// A file-size limit on this process until lift() or the end of the scope: writes past it fail
// as on a full disk (the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &before_) != 0) return;
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        active_ = true;
        struct rlimit limited = before_;
        limited.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() { lift(); }
    bool set() const { return set_; }
    void lift() {
        if (!active_) return;
        setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, previous_);
        active_ = false;
    }

  private:
    struct rlimit before_ {};
    void (*previous_)(int) = nullptr;
    bool active_ = false;
    bool set_ = false;
};

KtlEncFileOut* create(KtlEncFileOutInit& init) {
    KtlModule* m = nullptr;
    EXPECT_EQ(moduleObjCreate(KTL_MODULE_ENCFILEOUT, m, &init, nullptr), 0);
    return static_cast<KtlEncFileOut*>(m);
}

TEST(EncFileOut, MusicDiscFilesCarryTheWavHeaderAndTheStream) {
    // 10,000 stream bytes in two blocks (odd first block: its last byte stays in place).
    const std::vector<uint8_t> stream = pattern(10000);
    const struct {
        uint32_t swap;
        const char* ext;
    } cases[] = {{1, ".wav"}, {0, ".ktl"}};
    for (const auto& c : cases) {
        TempDir dir;
        KtlEncFileOutInit init;
        init.outputBase = dir.file("Disc");
        init.outputMode = KtlHDEncoder::MODE_MUSIC_DISC;
        init.byteSwap = c.swap;
        KtlEncFileOut* out = create(init);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->getOutputPath(), init.outputBase + c.ext);
        ByteBlock a({stream.begin(), stream.begin() + 4001});
        ByteBlock b({stream.begin() + 4001, stream.end()});
        EXPECT_EQ((*out)(&a.block), nullptr);
        EXPECT_EQ((*out)(&b.block), nullptr);
        EXPECT_EQ((*out)(nullptr), nullptr);

        std::vector<uint8_t> expected = discHeader(10000);
        std::vector<uint8_t> body = stream;
        if (c.swap != 0) {
            // Pairs swapped within each block; the odd last byte of the first block stays.
            for (size_t i = 0; i + 1 < 4001; i += 2)
                std::swap(body[i], body[i + 1]);
            for (size_t i = 4001; i + 1 < 10000; i += 2)
                std::swap(body[i], body[i + 1]);
        }
        expected.insert(expected.end(), body.begin(), body.end());
        const std::vector<uint8_t> file = readFile(init.outputBase + c.ext);
        EXPECT_EQ(file.size(), 10044u) << c.ext;
        EXPECT_EQ(file, expected) << c.ext;
        EXPECT_STREQ(out->getMD5Text(), "Not available for KTL Music Disc encodes");

        // A second end of the stream finds the file finished and writes nothing.
        EXPECT_EQ((*out)(nullptr), nullptr);
        EXPECT_EQ(readFile(init.outputBase + c.ext), expected);
        moduleObjDestroy(out);
    }
}

TEST(EncFileOut, SwapKeepsAnOddLastByte) {
    std::vector<uint8_t> b = {1, 2, 3, 4, 5};
    KtlEncFileOut::warpData(b.data(), 5);
    EXPECT_EQ(b, (std::vector<uint8_t>{2, 1, 4, 3, 5}));
}

TEST(EncFileOut, ContainerHeaderIsRewrittenAtOffsetZeroAndTheAppendixFollowsTheStream) {
    TempDir dir;
    FakeEncoder enc;
    KtlEncFileOutInit init;
    init.encoder = &enc;
    init.outputBase = dir.file("Feature");
    init.outputMode = KtlHDEncoder::MODE_KTLHD;
    KtlEncFileOut* out = create(init);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getOutputPath(), init.outputBase + ".ktlhd");
    ByteBlock a(pattern(100));
    ByteBlock empty({});
    EXPECT_EQ((*out)(&a.block), nullptr);
    EXPECT_EQ((*out)(&empty.block), nullptr); // a block of size 0 writes nothing
    EXPECT_EQ((*out)(nullptr), nullptr);

    std::vector<uint8_t> expected(enc.kHeaderFinal.begin(), enc.kHeaderFinal.end());
    expected.insert(expected.end(), a.bytes.begin(), a.bytes.end());
    expected.insert(expected.end(), enc.kAppendix.begin(), enc.kAppendix.end());
    EXPECT_EQ(readFile(init.outputBase + ".ktlhd"), expected);
    EXPECT_EQ(enc.headerCalls, 2);
    EXPECT_EQ(enc.appendixCalls, 1);
    // The proof reads the finished, closed file.
    EXPECT_EQ(enc.md5Path, init.outputBase + ".ktlhd");
    EXPECT_EQ(enc.md5Bytes, expected);
    EXPECT_STREQ(out->getMD5Text(), "0123456789abcdef0123456789abcdef");
    moduleObjDestroy(out);
}

TEST(EncFileOut, FailedProofIsThrownAndDeleteRemovesTheFile) {
    TempDir dir;
    FakeEncoder enc;
    enc.md5Result = KtlHDEncoder::ERR_MD5;
    KtlEncFileOutInit init;
    init.encoder = &enc;
    init.outputBase = dir.file("Trailer");
    init.outputMode = KtlHDEncoder::MODE_DVD;
    KtlEncFileOut* out = create(init);
    ASSERT_NE(out, nullptr);
    ByteBlock a(pattern(64));
    (*out)(&a.block);
    try {
        (*out)(nullptr);
        ADD_FAILURE() << "no error thrown";
    } catch (KtlError e) {
        EXPECT_EQ(e, 8035);
    }
    // The file was finished before the proof; the job deletes it on revert.
    EXPECT_FALSE(readFile(init.outputBase + ".cpt").empty());
    EXPECT_EQ(out->deleteFile(), 0);
    EXPECT_TRUE(readFile(init.outputBase + ".cpt").empty());
    EXPECT_EQ(access((init.outputBase + ".cpt").c_str(), F_OK), -1);
    EXPECT_EQ(out->deleteFile(), KtlEncFileOut::ERR_DELETE);
    moduleObjDestroy(out);
}

// A re-encode to the name of an earlier output: the earlier file stays whole until the new one
// is complete (a job killed or failing in between must not leave it cut or mixed), and a
// finished encode leaves nothing in the folder but its output.
TEST(EncFileOut, AnEarlierOutputStaysWholeUntilTheNewFileIsComplete) {
    const std::vector<uint8_t> earlier = pattern(300);
    for (const bool finishIt : {true, false}) {
        TempDir dir;
        FakeEncoder enc;
        KtlEncFileOutInit init = containerOverEarlier(enc, dir, "Reel", earlier);
        const std::string path = init.outputBase + ".ktlhd";
        KtlEncFileOut* out = create(init);
        ASSERT_NE(out, nullptr);
        ByteBlock a(pattern(40));
        EXPECT_EQ((*out)(&a.block), nullptr);
        // Under way: the earlier output is untouched, the new bytes go to one file beside it.
        EXPECT_EQ(readFile(path), earlier);
        const std::vector<std::string> during = listFolder(dir.path());
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during[0], "Reel.ktlhd");
        EXPECT_EQ(during[1].rfind("Reel.ktlhd.", 0), 0u) << during[1];
        if (finishIt) {
            EXPECT_EQ((*out)(nullptr), nullptr);
            std::vector<uint8_t> expected(enc.kHeaderFinal.begin(), enc.kHeaderFinal.end());
            expected.insert(expected.end(), a.bytes.begin(), a.bytes.end());
            expected.insert(expected.end(), enc.kAppendix.begin(), enc.kAppendix.end());
            EXPECT_EQ(readFile(path), expected);
            EXPECT_EQ(enc.md5Path, path);
            EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"Reel.ktlhd"});
            // Reverting a finished output deletes the output itself.
            EXPECT_EQ(out->deleteFile(), 0);
            EXPECT_TRUE(listFolder(dir.path()).empty());
        } else {
            // Reverted before the end: the new file goes, the earlier output stays as it was; a
            // second revert finds nothing of its own to delete and never touches the earlier file.
            EXPECT_EQ(out->deleteFile(), 0);
            EXPECT_EQ(out->deleteFile(), KtlEncFileOut::ERR_DELETE);
            EXPECT_EQ(readFile(path), earlier);
            EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"Reel.ktlhd"});
        }
        moduleObjDestroy(out);
        EXPECT_EQ(listFolder(dir.path()).size(), finishIt ? 0u : 1u);
    }
}

// A module torn down before the end of the stream (the job stopped without a revert) leaves no
// unfinished file behind; the output gets the permissions of a newly created file.
TEST(EncFileOut, UnfinishedFileGoesWithTheModuleAndTheOutputHasNewFilePermissions) {
    TempDir dir;
    KtlEncFileOutInit init;
    init.outputBase = dir.file("Disc");
    init.outputMode = KtlHDEncoder::MODE_MUSIC_DISC;
    KtlEncFileOut* out = create(init);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(listFolder(dir.path()).size(), 1u);
    moduleObjDestroy(out);
    EXPECT_TRUE(listFolder(dir.path()).empty());

    const mode_t previous = umask(027);
    out = create(init);
    umask(previous);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ((*out)(nullptr), nullptr);
    struct stat st {};
    ASSERT_EQ(stat((init.outputBase + ".ktl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(init.outputBase + ".ktl"), discHeader(0));
    moduleObjDestroy(out);
}

// A disk that fills up during the encode (here: a file-size limit of 64 KiB, which makes writes
// past it fail as a full disk does) fails the encode with "disk may be full"; the revert leaves
// the earlier output of that name as it was and nothing else.
TEST(EncFileOut, FullDiskFailsTheEncodeAndKeepsTheEarlierOutput) {
    TempDir dir;
    FakeEncoder enc;
    const std::vector<uint8_t> earlier = pattern(1000);
    KtlEncFileOutInit init = containerOverEarlier(enc, dir, "Full", earlier);
    const std::string path = init.outputBase + ".ktlhd";

    FileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(limit.set());
    KtlEncFileOut* out = create(init);
    int32_t error = 0;
    if (out != nullptr) {
        ByteBlock block(pattern(16 * 1024));
        try {
            for (int i = 0; i < 8; ++i)
                (*out)(&block.block);
            (*out)(nullptr);
        } catch (KtlError e) {
            error = e;
        }
    }
    limit.lift();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(error, KtlEncFileOut::ERR_WRITE);
    EXPECT_TRUE(enc.md5Path.empty());
    EXPECT_EQ(out->deleteFile(), 0);
    EXPECT_EQ(readFile(path), earlier);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"Full.ktlhd"});
    moduleObjDestroy(out);
}

// Blocks whose bytes pass through the module's writer thread in chunks (several megabytes, in
// blocks of sizes that put chunk edges inside blocks) land in the file in order, all of them in
// place before the closing part and before the proof is asked for.
TEST(EncFileOut, ManyLargeBlocksLandInOrderBeforeTheClosingPart) {
    TempDir dir;
    FakeEncoder enc;
    KtlEncFileOutInit init = containerOverEarlier(enc, dir, "Large", pattern(10));
    KtlEncFileOut* out = create(init);
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> expected(enc.kHeaderFinal.begin(), enc.kHeaderFinal.end());
    for (size_t i = 0; i < 40; ++i) {
        std::vector<uint8_t> bytes = pattern(100000 + i * 7919);
        for (size_t k = 0; k < bytes.size(); k += 97)
            bytes[k] = uint8_t(i);
        ByteBlock b(bytes);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        ASSERT_EQ((*out)(&b.block), nullptr);
    }
    expected.insert(expected.end(), enc.kAppendix.begin(), enc.kAppendix.end());
    EXPECT_EQ((*out)(nullptr), nullptr);
    EXPECT_EQ(enc.md5Bytes, expected);
    EXPECT_EQ(readFile(init.outputBase + ".ktlhd"), expected);
    // Every byte written counts, the header's first writing too.
    EXPECT_EQ(out->getBytesWritten(), expected.size() + enc.kHeaderFirst.size());
    moduleObjDestroy(out);
}

// A disk that fills up while the writer thread writes: a later block call throws the same
// error as a write on the encode's own thread ("disk may be full"), before the stream ends (the
// writer takes at most a few chunks ahead), and the revert leaves only the earlier output.
TEST(EncFileOut, FullDiskUnderTheWriterThreadFailsABlockCall) {
    TempDir dir;
    FakeEncoder enc;
    const std::vector<uint8_t> earlier = pattern(1000);
    KtlEncFileOutInit init = containerOverEarlier(enc, dir, "Filled", earlier);
    const std::string path = init.outputBase + ".ktlhd";

    FileSizeLimit limit(256 * 1024);
    ASSERT_TRUE(limit.set());
    KtlEncFileOut* out = create(init);
    int32_t blockError = 0;
    int failedAt = -1;
    if (out != nullptr) {
        ByteBlock block(pattern(700 * 1024));
        for (int i = 0; i < 40 && failedAt < 0; ++i) {
            try {
                (*out)(&block.block);
            } catch (KtlError e) {
                blockError = e;
                failedAt = i;
            }
        }
    }
    limit.lift();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(blockError, KtlEncFileOut::ERR_WRITE);
    EXPECT_GE(failedAt, 1);
    EXPECT_TRUE(enc.md5Path.empty());
    EXPECT_EQ(out->deleteFile(), 0);
    EXPECT_EQ(readFile(path), earlier);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"Filled.ktlhd"});
    moduleObjDestroy(out);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"Filled.ktlhd"});
}

TEST(EncFileOut, RefusesAnOutputNameThatIsAFolder) {
    TempDir dir;
    KtlEncFileOut out;
    ASSERT_EQ(out.open(nullptr), 0);
    KtlEncFileOutInit init;
    init.outputBase = dir.file("X");
    init.outputMode = KtlHDEncoder::MODE_MUSIC_DISC;
    ASSERT_EQ(mkdir(dir.file("X.ktl").c_str(), 0755), 0);
    EXPECT_EQ(out.initialize(&init), 12019);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"X.ktl"});
    rmdir(dir.file("X.ktl").c_str());
    out.close();
}

TEST(EncFileOut, RefusesAnUnknownModeAndAFolderItCannotWriteTo) {
    TempDir dir;
    KtlEncFileOut out;
    ASSERT_EQ(out.open(nullptr), 0);
    KtlEncFileOutInit init;
    init.outputBase = dir.file("X");
    init.outputMode = 4;
    EXPECT_EQ(out.initialize(&init), 12018);
    EXPECT_EQ(out.getState(), uint32_t(KtlModule::STATE_OPEN));
    init.outputMode = KtlHDEncoder::MODE_MUSIC_DISC;
    init.outputBase = dir.file("missing/X");
    EXPECT_EQ(out.initialize(&init), 12019);
    EXPECT_EQ(out.initialize(nullptr), 12005);
    EXPECT_EQ(out.assignBus(1, reinterpret_cast<KtlModuleBus*>(&init)), 12013);
    EXPECT_EQ(out.assignBus(2, nullptr), 12014);
    out.close();
}

} // namespace
