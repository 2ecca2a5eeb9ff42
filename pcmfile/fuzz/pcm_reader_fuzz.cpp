// Fuzz target over the WAV and AIFF readers: every input is parsed by both readers from memory;
// whatever opens is read to its end in blocks and seeked around.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pcmfile/AiffIO.h"
#include "pcmfile/PCMIO.h"
#include "pcmfile/WaveIO.h"

namespace {

void exercise(PCMIO& io, const uint8_t* data, size_t size) {
    if (io.openReadMemory(data, size) != 0) {
        io.close();
        return;
    }
    constexpr uint32_t kBlock = 64;
    const uint32_t channels = io.getChannelCnt();
    // Above 16 channels a single buffer and the mono read are used, so a header claiming 65535
    // channels cannot demand 65535 buffers.
    const bool full = channels <= 16;
    const uint32_t outChannels = full ? channels : 1;
    std::vector<std::vector<int32_t>> bufs(outChannels, std::vector<int32_t>(kBlock));
    std::vector<int32_t*> ptrs(outChannels);
    for (uint32_t c = 0; c < outChannels; ++c)
        ptrs[c] = bufs[c].data();
    // The last input byte picks the shift, masked to 0..31 to stay below the 32-bit sample width:
    // 0xE5 gives 5.
    const uint32_t shift = size > 0 ? data[size - 1] & 31 : 0;
    uint64_t total = 0;
    // The cap of 65536 blocks, 4194304 frames at most, ends the loop even if a reader keeps
    // returning 0 without progress.
    for (int i = 0; i < 1 << 16; ++i) {
        uint32_t got = 0;
        int32_t rc = full ? io.readSamples(ptrs.data(), kBlock, &got, shift)
                          : io.readSamplesMono(ptrs.data(), kBlock, &got, shift);
        if (got > kBlock) __builtin_trap();
        total += got;
        if (rc != 0) break;
    }
    // Blocks may not add up to more frames than the reader reports; the trap turns a miscount into
    // a crash the fuzzer records.
    if (total > io.getSampleCnt()) __builtin_trap();
    uint64_t ssm = 0;
    io.getSSM(ssm);
    const uint64_t count = io.getSampleCnt();
    io.seekSamples(count / 2);
    uint32_t got = 0;
    io.readSamplesMono(ptrs.data(), kBlock, &got, shift);
    // Targets one past the frame count; result codes are ignored, as refusing is a valid outcome.
    io.seekSamples(count + 1);
    io.readSamplesMono(ptrs.data(), kBlock, &got, shift);
    io.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        WaveIO wav(3028);
        exercise(wav, data, size);
    }
    {
        AiffIO aiff(3028);
        exercise(aiff, data, size);
    }
    return 0;
}
