// Tonal chunk coding of the low-bit-rate encoder.
#include "lbr/internal/LBRENC_Tonal.h"

#include <algorithm>

#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrTables.h"

namespace {

constexpr uint8_t kScaleFactorChunk = 0x0E;
constexpr uint8_t kSingleChunk = 0x10;
constexpr uint8_t kSingleChunkWithScale = 0x16;
// The group is added to the base, so plain group chunks take 0x11 to 0x15 and those with scale
// factors 0x17 to 0x1B, either side of kSingleChunkWithScale.
constexpr uint8_t kGroupChunk = 0x11;          // + group
constexpr uint8_t kGroupChunkWithScale = 0x17; // + group

// A tone leaves the coded data only once none of its channels is present. Until then writeTone
// goes by channelMask, so a dropped channel is still written along with the present ones.
bool hasPresentChannel(const LbrEncTone& tone) {
    for (const LbrEncToneChannel& c : tone.channel)
        if (c.channelState() == kLbrEncTonePresent) return true;
    return false;
}

// Bins get twice as fine with each group, so the larger shift brings every group to one frequency
// scale: bin 100 of group 2 gives 100 >> 5 = 3. Indices past the table's last used entry, 31,
// share its band.
int bandOf(int bin, int group) {
    return lbr_FrequencyToScalefactor[std::min(bin >> (group + 3), 31)];
}

int32_t roundUpToBytes(int32_t bits) {
    return (bits + 7) / 8 * 8;
}

// Slot advances of m slots: eight-slot symbols (1) while m >= 8, then one-slot symbols (0).
int advance(const LbrEncTonalCoder& coder, int table, int32_t m, LbrChunkPool& pool) {
    // For m = 19 this writes two eight-slot symbols, then three one-slot symbols; zero or a
    // negative m writes nothing.
    for (; m > 0; m -= m >= 8 ? 8 : 1)
        if (lbrenc_HuffmanToPool(coder.trees, m >= 8 ? 1 : 0, table, 0, pool) != 0) return -13;
    return 0;
}

// Field order is main channel (only with several coded channels), its amplitude and phase, then a
// carried bit and differences for each other coded channel. Failures are gathered in status and
// reported as -13.
int writeTone(const LbrEncTonalCoder& coder, const LbrEncTone& tone, int group, LbrChunkPool& pool) {
    const int main = tone.mainChannel;
    const LbrEncToneChannel& reference = tone.channel[main];
    int status = 0;
    if (coder.codedChannels > 1)
        status |=
            lbrenc_FixedToPool(static_cast<uint32_t>(main), lbr_BitsForChNum[coder.codedChannels - 1], pool);
    // The scale factor is the band's minimum over carried channels, so the difference is not
    // negative while the main channel is in the tone's mask.
    if (coder.scaleFactors)
        status |= lbrenc_HuffmanToPool(
            coder.trees,
            static_cast<uint32_t>(reference.amplitude - coder.scaleFactor[bandOf(tone.bin, group)]),
            kLbrTonalScalefactor, kLbrDirect, pool);
    else
        status |=
            lbrenc_HuffmanToPool(coder.trees, reference.amplitude, kLbrTonalAmplitude, kLbrDirect, pool);
    status |= lbrenc_FixedToPool(static_cast<uint32_t>(reference.phase()), 3, pool);
    for (int c = 0; c < coder.codedChannels && status == 0; ++c) {
        if (c == main) continue;
        const bool carried = (tone.channelMask >> c) & 1u;
        status |= lbrenc_FixedToPool(carried ? 1 : 0, 1, pool);
        if (!carried) continue;
        // The difference is cast to unsigned, so the main channel must be at least as loud as
        // every other carried channel; a negative value would become a huge symbol.
        status |= lbrenc_HuffmanToPool(coder.trees,
                                       static_cast<uint32_t>(reference.amplitude - tone.channel[c].amplitude),
                                       kLbrTonalAmplitudeDifference, kLbrDirect, pool);
        // Phases wrap modulo 8: reference 1 and channel 6 give (1 - 6) & 7 = 3.
        status |= lbrenc_HuffmanToPool(
            coder.trees, static_cast<uint32_t>((reference.phase() - tone.channel[c].phase()) & 7),
            kLbrTonalPhaseDifference, kLbrDirect, pool);
    }
    return status == 0 ? 0 : -13;
}

// Scale factors (when on) and groups 4 .. 0, each a segment.
int build(LbrEncTonalCoder& coder, LbrChunkPool& pool) {
    if (coder.scaleFactors) {
        // Must run before the groups are coded, since writeTone subtracts these values. It is
        // repeated on each build because dropping tones can raise a band's minimum.
        lbrenc_CalculateTonalScf(coder);
        LbrEncTonalSegment& s = coder.segments[5];
        s.first = pool.count;
        const int32_t bits = pool.bits;
        for (int32_t& v : coder.scaleFactor) {
            // A band without tones has no minimum; the marker is replaced by 0 to go out in the
            // 6-bit field.
            if (v == kLbrEncNoScaleFactor) v = 0;
            if (lbrenc_FixedToPool(static_cast<uint32_t>(v), 6, pool) != 0) return -13;
        }
        s.end = pool.count;
        s.bits = pool.bits - bits;
    }
    for (int g = kLbrEncToneGroups - 1; g >= 0; --g) {
        LbrEncTonalSegment& s = coder.segments[g];
        s.first = pool.count;
        const int32_t bits = pool.bits;
        // Slots double in length with each group, so 16 >> g of them span the same 1024 <<
        // frameClass samples: 16 slots in group 0, one in group 4.
        if (lbrenc_Drop1TonalSize(coder, g, 16 >> g, pool) != 0) return -13;
        s.end = pool.count;
        s.bits = pool.bits - bits;
    }
    return 0;
}

int writeChunk(const LbrEncTonalCoder& coder, const LbrChunkPool& pool, int first, int end, int32_t bits,
               uint8_t id, LbrBitCursor& out) {
    const int32_t bytes = (bits + 7) / 8;
    // The header's length field has 16 bits, and the header goes out before the payload, so the
    // size must be known and checked here.
    if (bytes > 65535) return -13;
    LbrChunk chunk;
    chunk.id = id;
    chunk.length = static_cast<uint16_t>(bytes);
    lbr_WriteChunkHeader(out, chunk);
    if (lbrenc_PoolToStream(coder.trees, pool, first, end, out) != 0) return -13;
    // Pads the last partial byte, so the payload fills the rounded-up length: 13 bits occupy 2
    // bytes.
    lbr_FlushBitStream(out);
    return out.overflow ? -13 : 0;
}

} // namespace

// Only lowers the bands, so the caller must reset them first; lbrenc_CalculateTonalScf does so and
// then folds in all five groups.
void lbrenc_CalculateTonalScfSize(LbrEncTonalCoder& coder, int g, const LbrEncToneLists& lists) {
    for (int32_t t = 0; t < lists.count[g]; ++t) {
        const LbrEncTone& tone = lists.tones[g][t];
        if (!hasPresentChannel(tone)) continue;
        int32_t& band = coder.scaleFactor[bandOf(tone.bin, g)];
        for (int c = 0; c < kLbrEncToneChannels; ++c)
            if ((tone.channelMask >> c) & 1u) band = std::min<int32_t>(band, tone.channel[c].amplitude);
    }
}

void lbrenc_CalculateTonalScf(LbrEncTonalCoder& coder) {
    std::fill(coder.scaleFactor, coder.scaleFactor + 6, kLbrEncNoScaleFactor);
    for (int g = 0; g < kLbrEncToneGroups; ++g)
        lbrenc_CalculateTonalScfSize(coder, g, coder.lists);
}

// Appends one group's tones to the pool as slot advances and bin differences from a shared table.
// Tones must be in position then bin order.
int lbrenc_Drop1TonalSize(LbrEncTonalCoder& coder, int group, int slots, LbrChunkPool& pool) {
    const int table = kLbrTonalFrequencyDifference0 + group;
    const int slotShift = coder.frameClass + 6 + group;
    int32_t lastPos = 0, lastBin = 0;
    for (int32_t t = 0; t < coder.lists.count[group]; ++t) {
        const LbrEncTone& tone = coder.lists.tones[group][t];
        if (!hasPresentChannel(tone)) continue;
        if (tone.position > lastPos) {
            if (advance(coder, table, (tone.position - lastPos) >> slotShift, pool) != 0) return -13;
            // Bin differences restart from 0 at each new position.
            lastBin = 0;
        }
        // The + 1 keeps symbols 0 and 1 for slot advances: bins start at 1 and rise within a
        // position, so the smallest tone symbol is 2.
        if (lbrenc_HuffmanToPool(coder.trees, static_cast<uint32_t>(tone.bin - lastBin + 1), table, 0,
                                 pool) != 0)
            return -13;
        lastBin = tone.bin;
        lastPos = tone.position;
        if (writeTone(coder, tone, group, pool) != 0) return -13;
    }
    // Fills up to the group's slot count even without tones; an empty group 0 costs two eight-slot
    // symbols.
    return advance(coder, table, slots - (lastPos >> slotShift), pool);
}

// Each chunk is padded separately, so five group segments of 9 bits count as 80 bits, while a
// single chunk of 45 bits counts as 48. Chunk headers are not included.
int32_t lbrenc_GetTonalBitsUsed(const LbrEncTonalCoder& coder, const LbrChunkPool& pool) {
    if (!coder.perGroup) return roundUpToBytes(pool.bits);
    int32_t total = 0;
    for (int g = 0; g < kLbrEncToneGroups; ++g)
        total += roundUpToBytes(coder.segments[g].bits);
    if (coder.scaleFactors) total += roundUpToBytes(coder.segments[5].bits);
    return total;
}

// Builds the tonal data, and while it does not stay below the budget, drops the lowest-ranked
// entries and builds again. Returns the pool's bit total, or -13 when a build fails.
int32_t lbrenc_DropTonal(LbrEncTonalCoder& coder, LbrChunkPool& pool, int32_t budgetBits, int32_t toneCount,
                         int32_t head, const LbrEncSortNode* nodes, const LbrEncPriorityEntry* entries) {
    const int32_t savedBits = pool.bits, savedCount = pool.count;
    for (int attempt = 1; attempt <= kLbrEncTonalBuilds; ++attempt) {
        if (build(coder, pool) != 0) return -13;
        const int32_t total = lbrenc_GetTonalBitsUsed(coder, pool);
        if (total < budgetBits) return pool.bits;
        // Tones that fit at the measured bits per tone; at least one goes.
        int32_t keep = 0;
        if (toneCount > 0) {
            const float perTone = static_cast<float>(total) / static_cast<float>(toneCount);
            // With 1200 bits for 60 entries and a budget of 900, an entry costs 20 bits and 45 are
            // kept. The clamp to toneCount - 1 guarantees progress when the total equals the
            // budget.
            keep = static_cast<int32_t>(static_cast<float>(std::max(budgetBits, 0)) / perTone);
            keep = std::clamp(keep, 0, toneCount - 1);
        }
        int32_t node = head;
        for (int32_t rank = 0; rank < toneCount && node >= 0; ++rank, node = nodes[node].next) {
            if (rank < keep) continue;
            const LbrEncPriorityEntry& e = entries[node];
            LbrEncToneChannel& c = coder.lists.tones[e.group][e.tone].channel[e.channel];
            // The low nibble is kept, so the phase survives the change of state.
            c.state = static_cast<uint8_t>((kLbrEncToneDropped << 4) | (c.state & 0x0F));
        }
        // Restoring both counters discards everything this build appended; the next one writes
        // over it.
        pool.bits = savedBits;
        pool.count = savedCount;
        toneCount = keep;
    }
    // No build fitted: the pool is back at its entry state and its entry bit total is returned.
    for (LbrEncTonalSegment& s : coder.segments)
        s.bits = 0;
    return savedBits;
}

// Returns the bytes written, header included, or -13.
int lbrenc_MakeSingleTonalChunk(const LbrEncTonalCoder& coder, const LbrChunkPool& pool, LbrBitCursor& out) {
    const uint32_t start = out.position;
    const int status = writeChunk(coder, pool, 0, pool.count, pool.bits,
                                  coder.scaleFactors ? kSingleChunkWithScale : kSingleChunk, out);
    return status != 0 ? status : static_cast<int>(out.position - start);
}

int lbrenc_MakeMultipleTonalChunks(const LbrEncTonalCoder& coder, const LbrChunkPool& pool,
                                   LbrBitCursor& out) {
    const uint32_t start = out.position;
    if (coder.scaleFactors) {
        const LbrEncTonalSegment& s = coder.segments[5];
        if (writeChunk(coder, pool, s.first, s.end, s.bits, kScaleFactorChunk, out) != 0) return -13;
    }
    // Same order as build, whose segments give each chunk its token range and bit count.
    for (int g = kLbrEncToneGroups - 1; g >= 0; --g) {
        const LbrEncTonalSegment& s = coder.segments[g];
        const uint8_t id =
            static_cast<uint8_t>((coder.scaleFactors ? kGroupChunkWithScale : kGroupChunk) + g);
        if (writeChunk(coder, pool, s.first, s.end, s.bits, id, out) != 0) return -13;
    }
    return static_cast<int>(out.position - start);
}

int lbrenc_MakeTonalChunk(const LbrEncTonalCoder& coder, const LbrChunkPool& pool, LbrBitCursor& out) {
    return coder.perGroup ? lbrenc_MakeMultipleTonalChunks(coder, pool, out)
                          : lbrenc_MakeSingleTonalChunk(coder, pool, out);
}

// The context must point to the LbrEncTonalCoder whose build filled this pool, as its segments
// index into it.
int lbrenc_TonalChunkWriter(void* context, const LbrChunkPool& tonal, LbrBitCursor& out) {
    return lbrenc_MakeTonalChunk(*static_cast<const LbrEncTonalCoder*>(context), tonal, out);
}
