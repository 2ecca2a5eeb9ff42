// A model of its own for peak-bit-rate-controlled output, used by the tests that rebuild
// frames or write controlled files: it reads every output frame's extension-substream header
// back (size, lossless component, XLL sync fields), rebuilds the source frames' lossless bytes
// from the slots and feeds a decoder buffer with them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/DecFrameBuffer.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/stream_maker.h"
#include "testsupport/temp_folder.h"

namespace pbrmodel {

using streammaker::Bytes;

struct Rebuilt {
    Bytes ext;         // the extension substream of the output frame
    bool sync = false; // its XLL sync fields
    unsigned delay = 0, bufferKB = 0, syncOffset = 0;
    Bytes xll; // its lossless bytes
};

// Reads an output frame (one extension substream of one asset) back.
inline bool ReadBack(const Bytes& ext, Rebuilt& r) {
    r.ext = ext;
    CKTLDecFrameBuffer reader;
    reader.m_bOwnBuffer = true;
    if (!reader.FillFrameBuffer(ext.data(), unsigned(ext.size()), 1)) return false;
    reader.ResetReader();
    CKTLSubStrmHdr hdr;
    if (!hdr.UnpackSubStreamHeader(&reader) || hdr.nuExtSSFsize != ext.size() || hdr.nuNumAssets != 1)
        return false;
    const CKTLAssetHeader* a = hdr.GetAssetHdrByIndex(0);
    unsigned offset = 0;
    if (a == nullptr || !hdr.GetAssetCompNavOffset(0, KTL_EXSUBSTREAM_XLL, offset)) return false;
    const unsigned size = a->GetCompFsize(KTL_EXSUBSTREAM_XLL);
    if (offset + size > ext.size()) return false;
    a->GetCompSync(KTL_EXSUBSTREAM_XLL, r.sync, r.delay, r.bufferKB, r.syncOffset);
    r.xll.assign(ext.begin() + offset, ext.begin() + offset + size);
    return true;
}

// Splits `count` extension substreams laid back to back from `at` into frames, each by the
// frame size its own header gives.
inline bool SplitFrames(const Bytes& file, size_t at, unsigned count, std::vector<Rebuilt>& out) {
    out.clear();
    for (unsigned n = 0; n < count; ++n) {
        if (at + 16 > file.size()) return false;
        CKTLDecFrameBuffer reader;
        reader.m_bOwnBuffer = true;
        const unsigned avail = unsigned(std::min<size_t>(file.size() - at, 1 << 16));
        if (!reader.FillFrameBuffer(file.data() + at, avail, 1)) return false;
        reader.ResetReader();
        CKTLSubStrmHdr hdr;
        if (!hdr.UnpackSubStreamHeader(&reader) || hdr.nuExtSSFsize == 0 ||
            at + hdr.nuExtSSFsize > file.size())
            return false;
        Rebuilt r;
        if (!ReadBack(Bytes(file.begin() + at, file.begin() + at + hdr.nuExtSSFsize), r)) return false;
        out.push_back(r);
        at += hdr.nuExtSSFsize;
    }
    return true;
}

// The model: the lossless bytes of the output, in order, are the source frames' bytes in order;
// a sync points at the first byte of a source frame j, which decodes `delay` frames later (at
// the end of period j); frames without sync start no source frame; every sync carries the
// buffer size bufferKB. A decoder buffer fed each output frame and emptied of source frame n at
// the end of period n never runs dry and never holds more than bufferKB. Gives the frames in
// which a source frame starts: firstSlot[j] is the output frame where source frame j starts;
// moved counts the slots that carry parts of more than one source frame.
inline void ExpectSourceRebuilt(const std::vector<Rebuilt>& out, const std::vector<Bytes>& srcXll,
                                unsigned bufferKB, std::vector<size_t>& firstSlot, int& moved) {
    std::vector<size_t> starts; // where each source frame starts in the concatenation
    Bytes all;
    for (const Bytes& x : srcXll) {
        starts.push_back(all.size());
        all.insert(all.end(), x.begin(), x.end());
    }
    firstSlot.assign(srcXll.size(), size_t(-1));
    Bytes carried;
    size_t nextStart = 0; // the next source frame expected to start
    moved = 0;
    for (size_t n = 0; n < out.size(); ++n) {
        const Rebuilt& r = out[n];
        if (r.sync) {
            EXPECT_EQ(r.bufferKB, bufferKB) << n; // carried with the sync fields only
        }
        const size_t begin = carried.size(), end = begin + r.xll.size();
        carried.insert(carried.end(), r.xll.begin(), r.xll.end());
        size_t startsHere = 0;
        while (nextStart < starts.size() && starts[nextStart] < end) {
            if (startsHere == 0) {
                ASSERT_TRUE(r.sync) << "frame " << n;
                EXPECT_EQ(begin + r.syncOffset, starts[nextStart]) << n;
                EXPECT_EQ(n + r.delay, nextStart) << n;
            }
            firstSlot[nextStart] = n;
            ++startsHere;
            ++nextStart;
        }
        if (startsHere == 0) {
            EXPECT_FALSE(r.sync) << n;
        }
        moved += startsHere > 1 || (r.sync && r.syncOffset > 0);
    }
    EXPECT_EQ(carried, all);

    int64_t held = 0, fed = 0, due = 0;
    for (size_t n = 0; n < out.size() && n < srcXll.size(); ++n) {
        held += int64_t(out[n].xll.size());
        fed += int64_t(out[n].xll.size());
        EXPECT_LE(held, int64_t(bufferKB) * 1024) << n;
        due += int64_t(srcXll[n].size());
        ASSERT_GE(fed, due) << "buffer ran dry at " << n;
        held -= int64_t(srcXll[n].size());
    }
}

// Runs generate (a controlled-file writer of the source "song.ktlhd" in dir, over handle h, which
// it frees) while another thread aborts it once its temporary output appears: the writer fails,
// stops before frame `frames`, and only the source is left in dir.
inline void ExpectAbortLeavesOnlyTheSource(seekstreams::Folder& dir, void* h,
                                           const std::function<int()>& generate, int frames) {
    seekstreams::StopOnFile watch(dir.Path(""), "songPBRCtrl.ktlhd.",
                                  [h] { return KTLDEC_SW_PBR_AbortGenPBRCtrlEncFile_C_(h) == 1; });
    testing::internal::CaptureStdout();
    const int ok = generate();
    const bool sent = watch.Join();
    testing::internal::GetCapturedStdout();
    const int stoppedAt = KTLDEC_SW_PBR_GetCurPBRCtrlFrame_C_(h);
    KTLDEC_SW_FREE_C_(h);
    ASSERT_TRUE(sent);
    EXPECT_EQ(ok, 0);
    EXPECT_LT(stoppedAt, frames);
    EXPECT_EQ(dir.List(), "song.ktlhd\n");
}

} // namespace pbrmodel
