// A substream header that declares a large frame in an input that ends soon after it: the search
// must find the input short before it takes the frame's bytes. The program counts the largest
// single allocation made while the search runs (its own operator new), so the test sees whether
// the declared size was allocated; it is no timing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "decoder/frontend/StreamInput.h"
#include "decoder/frontend/SyncSearch.h"
#include "testsupport/stream_maker.h"

namespace {

std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};

void* Allocate(size_t n) {
    if (g_watch.load() && n > g_largest.load()) g_largest.store(n);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

} // namespace

// Every plain form is replaced, the non-throwing ones too, so that whatever form the standard
// library takes memory with (a sort's temporary buffer uses the non-throwing one) is returned
// to the same allocator; this program holds the other decoder tests as well.
void* operator new(size_t n) {
    return Allocate(n);
}
void* operator new[](size_t n) {
    return Allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace streammaker;

// The largest allocation while the search reads every frame of bytes from memory; `frames`
// gets the number of frames read and `last` the status that ended the reading.
size_t LargestAllocationWhileReading(const Bytes& bytes, unsigned& frames, KTLDecFrameStatus& last) {
    CKTLDecLLInput input;
    EXPECT_TRUE(input.OpenMemory(bytes.data(), bytes.size()));
    CKTLDecSyncSearch search(input);
    CKTLDecFrame frame;
    frame.subStreams.reserve(4);
    frames = 0;
    testing::internal::CaptureStdout();
    g_largest.store(0);
    g_watch.store(true);
    for (last = search.NextFrame(frame, false); last == KTLDEC_FRAME_OK && frames < 10;
         last = search.NextFrame(frame, false))
        ++frames;
    g_watch.store(false);
    testing::internal::GetCapturedStdout();
    return g_largest.load();
}

TEST(SubStreamProbe, ADeclaredFrameBeyondTheInputIsNeverAllocated) {
    // A lossless frame of 600,000 bytes declared (a valid header, its CRC right) of which only
    // the header and 200 bytes are there.
    const Bytes whole = LosslessFrame(600000, 1);
    ASSERT_GT(whole.size(), 600000u);
    Bytes cut(whole.begin(), whole.begin() + long(whole.size() - 600000 + 200));
    unsigned frames = 0;
    KTLDecFrameStatus last = KTLDEC_FRAME_ERROR;
    const size_t largest = LargestAllocationWhileReading(cut, frames, last);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(last, KTLDEC_FRAME_END);
    EXPECT_LT(largest, size_t(65536));

    // The same frame whole is read, and its bytes are taken (the count sees the allocation).
    const Bytes two = Concat({whole, LosslessFrame(600000, 2)});
    const size_t taken = LargestAllocationWhileReading(two, frames, last);
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(last, KTLDEC_FRAME_END);
    EXPECT_GE(taken, whole.size());
}

} // namespace
