// Mix-configuration and remap queries over one asset descriptor.
#include "streamformat/AssetMixQuery.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"
#include "streamformat/SfReport.h"

namespace {

// Speaker-activity groups that the layout matching handles on their own.
constexpr unsigned kGroupLsRs = 0x4;
constexpr unsigned kGroupLsrRsr = 0x40;
constexpr unsigned kGroupLssRss = 0x800;

// The usable count is the smallest of the header's count and the two array lengths, so a count of
// 4 with only 3 masks gives 3. Without an owner it is 0. The queries below compare their
// configuration index with this result, which is what keeps the two accessors that follow inside
// their arrays.
unsigned NumConfigs(const CKTLAssetHeader& a) {
    const CKTLSubStrmHdr* h = a.pOwner;
    if (!h) return 0;
    unsigned n = h->nuNumMixOutConfigs;
    const unsigned masks = h->nuMixOutChMask.nCount > 0 ? static_cast<unsigned>(h->nuMixOutChMask.nCount) : 0;
    const unsigned counts = h->nuNumMixOutCh.nCount > 0 ? static_cast<unsigned>(h->nuNumMixOutCh.nCount) : 0;
    if (n > masks) n = masks;
    if (n > counts) n = counts;
    return n;
}

// Unchecked: the owner must be non-null and c below NumConfigs(a). The same holds for
// ConfigSpeakers.
unsigned ConfigMask(const CKTLAssetHeader& a, unsigned c) {
    return a.pOwner->nuMixOutChMask.pData[c];
}
unsigned ConfigSpeakers(const CKTLAssetHeader& a, unsigned c) {
    return a.pOwner->nuNumMixOutCh.pData[c];
}

// Channel-mask bits of a speaker-activity mask, ascending; false when more than max.
bool ChannelBits(unsigned spkrMask, unsigned max, uint32_t* bits, unsigned& count) {
    unsigned chMask = 0;
    // Callers label rows and columns by single channel bits, so the speaker mask is first expanded
    // to a channel mask. A channel mask of 0x16 gives bits 0x2, 0x4, 0x10 and a count of 3.
    KTLConvertSpkrActChMaskToChMask(spkrMask, chMask);
    count = 0;
    for (unsigned b = 0; b < 32; ++b) {
        if (!(chMask & (1u << b))) continue;
        if (count >= max) return false;
        bits[count++] = 1u << b;
    }
    return true;
}

// An entry past the end of the array reads as 0, so a short array yields an empty layout or no
// speakers instead of a read outside it.
unsigned IntCount(const CKTLintA& a, unsigned i) {
    return (static_cast<int>(i) < a.nCount && a.pData) ? a.pData[i] : 0;
}

// A and A' of an output layout.
void OutputMasks(unsigned chMask, bool swapSurround, unsigned& a, unsigned& aSwap) {
    unsigned spkr = 0;
    ConvertChMaskToSpkrActChMask(chMask, spkr);
    a = spkr;
    aSwap = spkr;
    // aSwap describes the same layout with its surround group replaced by 0x4: 0x803 becomes 0x7,
    // and 0x43 also becomes 0x7. Without swapSurround both masks are equal, so testing either is
    // harmless.
    if (swapSurround) {
        if (spkr & kGroupLssRss)
            aSwap = (spkr & ~kGroupLssRss) | kGroupLsRs;
        else
            aSwap = (spkr & ~kGroupLsrRsr) | kGroupLsRs;
    }
}

// A true result also guarantees a non-null owner.
bool OneToOneMixing(const CKTLAssetHeader& a) {
    return a.bOne2OneMapChannels2Speakers && a.pOwner && a.pOwner->bMixMetadataEnbl && a.bOne2OneMixingFlag;
}

} // namespace

bool CKTLAssetMixQuery::MixCodeToCoeff(unsigned code, uint32_t& coeff) {
    if (code == 0 || code > 61) return false;
    // Code 1 is answered without the table, since its entry would be index 0. Code 2 reads entry 4
    // and code 61 reads entry 240.
    coeff = code == 1 ? 0 : CKTLSubStrmHdr::nDmixCoeffTable[(code - 1) * 4];
    return true;
}

bool CKTLAssetMixQuery::RemapCodeToCoeff(unsigned code, uint32_t& coeff) {
    if (code > 30) return false;
    // Code 0 reads entry 120 and code 30 entry 240, the same last entry that MixCodeToCoeff can
    // reach.
    coeff = CKTLSubStrmHdr::nDmixCoeffTable[code * 4 + 120];
    return true;
}

bool CKTLAssetMixQuery::GetMainAudioScaleTable(const CKTLAssetHeader& asset, unsigned config,
                                               KTLMainAudioScaleTable table) {
    // The size is taken from the type because the array parameter is really a pointer, whose own
    // sizeof would clear only a few bytes.
    std::memset(table, 0, sizeof(KTLMainAudioScaleTable));
    if (config >= NumConfigs(asset)) return false;
    uint32_t bits[kMaxMixOutCh];
    unsigned count = 0;
    if (!ChannelBits(ConfigMask(asset, config), kMaxMixOutCh, bits, count)) return false;
    unsigned rows = ConfigSpeakers(asset, config);
    if (rows > kMaxMixOutCh) return false;
    // Only the first count entries of bits are set, so rows beyond them must not be read.
    if (rows > count) rows = count;
    for (unsigned r = 0; r < rows; ++r) {
        table[r][0] = bits[r];
        unsigned code = 0;
        // Without per-channel scaling the code at index 0 serves every row. A failure here leaves
        // the rows already filled in place, so the table is meaningful only when true is returned.
        if (!asset.GetMainAudioScaleCode(config, asset.bEnblPerChMainAudioScale ? r : 0, code)) return false;
        if (!MixCodeToCoeff(code, table[r][1])) return false;
    }
    return true;
}

bool CKTLAssetMixQuery::GetMixCoeffTable(const CKTLAssetHeader& asset, unsigned config, unsigned group,
                                         unsigned& channels, KTLMixCoeffTable table) {
    std::memset(table, 0, sizeof(KTLMixCoeffTable));
    channels = 0;
    if (!asset.bMixMetadataPresent || config >= NumConfigs(asset)) return false;
    if (group >= asset.GetNumEmbeddedDmixGroups()) return false;
    const unsigned groupCh = asset.GetEmbeddedDmixGroupChs(group);
    if (groupCh > kMaxGroupCh) return false;
    uint32_t bits[kMaxMixOutCh];
    unsigned count = 0;
    if (!ChannelBits(ConfigMask(asset, config), kMaxMixOutCh, bits, count)) return false;
    unsigned outCh = ConfigSpeakers(asset, config);
    if (outCh > kMaxMixOutCh) return false;
    // Labels stop at the shorter of the two counts. A mix-out channel without a mask bit keeps
    // label 0, yet its coefficients are still stored below.
    for (unsigned r = 0; r < count && r < outCh; ++r)
        table[r][0] = bits[r];
    channels = groupCh;
    for (unsigned c = 0; c < groupCh; ++c) {
        unsigned mask = 0;
        // A mask that cannot be read counts as empty, which leaves this input channel's column at
        // zero instead of failing the query.
        if (!asset.GetMixMapMask(config, group, c, mask)) mask = 0;
        unsigned n = 0;
        for (unsigned j = 0; j < outCh; ++j) {
            if (!(mask & (1u << j))) continue;
            unsigned code = 0;
            // Coefficients are stored only for the set mask bits, so n advances per set bit and
            // not per row. With mask 0x5, coefficient 0 goes to row 0 and coefficient 1 to row 2.
            if (!asset.GetMixCoeff(config, group, c, n++, code)) return false;
            if (!MixCodeToCoeff(code, table[j][c + 1])) return false;
        }
    }
    return true;
}

bool CKTLAssetMixQuery::GetSpkrRemapTable(const CKTLAssetHeader& asset, unsigned set,
                                          KTLSpkrRemapTable table) {
    std::memset(table, 0, sizeof(KTLSpkrRemapTable));
    if (set >= asset.nuNumSpkrRemapSets) return false;
    const unsigned speakers = IntCount(asset.nuNumSpeakers, set);
    const unsigned decCh = IntCount(asset.nuNumDecCh4Remap, set);
    if (speakers > kMaxRemapSpeakers || decCh > kMaxRemapDecCh) return false;
    // Sized for the larger of the two uses: the output layout is limited to 8 bits by the table's
    // columns, the asset's own speakers to 24 by its rows.
    uint32_t bits[kMaxRemapDecCh];
    unsigned count = 0;
    if (!ChannelBits(IntCount(asset.nuStdSpkrLayoutMask, set), kMaxRemapSpeakers, bits, count)) return false;
    for (unsigned s = 0; s < count; ++s)
        table[0][s + 1] = bits[s];
    // Reuses bits and count, so the column labels must already have been copied out.
    if (!ChannelBits(asset.nuSpkrActivityMask, kMaxRemapDecCh, bits, count)) return false;
    for (unsigned d = 0; d < count; ++d)
        table[d + 1][0] = bits[d];
    for (unsigned s = 0; s < speakers; ++s) {
        unsigned mask = 0;
        if (!asset.GetRemapDecChMask(set, s, mask)) {
            g_sfReport.Say("\t\t\tUnable to get RemapDecChMask[RemapSet=%d][OutSpkr=%d]!\n",
                           static_cast<int>(set), static_cast<int>(s));
            return false;
        }
        // n indexes the packed codes of this speaker and moves only on set mask bits. With mask
        // 0x6, code 0 belongs to decoded channel 1 (row 2) and code 1 to channel 2 (row 3).
        unsigned n = 0;
        for (unsigned d = 0; d < decCh; ++d) {
            if (!(mask & (1u << d))) continue;
            unsigned code = 0;
            if (!asset.GetSpkrRemapCode(set, s, n, code)) {
                g_sfReport.Say(
                    "\t\t\t\tUnable to get nuSpkrRemapCodes[RemapSet=%d][OutSpkr=%d][CoeffIndex=%d]!\n",
                    static_cast<int>(set), static_cast<int>(s), static_cast<int>(n));
                return false;
            }
            ++n;
            if (!RemapCodeToCoeff(code, table[d + 1][s + 1])) {
                g_sfReport.Say("Error extracting spkr remap code!\n");
                return false;
            }
        }
    }
    return true;
}

bool CKTLAssetMixQuery::GetSpkrRemapFromSpkrRemapMask(const CKTLAssetHeader& asset, unsigned layoutMask,
                                                      unsigned& set) {
    for (unsigned s = 0; s < asset.nuNumSpkrRemapSets; ++s) {
        // The set count and the mask array's length are separate fields, so both limit the search.
        // The first equal mask wins, and set stays untouched when none matches.
        if (static_cast<int>(s) < asset.nuStdSpkrLayoutMask.nCount &&
            asset.nuStdSpkrLayoutMask.pData[s] == layoutMask) {
            set = s;
            return true;
        }
    }
    return false;
}

// Tries ever looser fits in turn: an equal layout, the largest configuration inside the output,
// the smallest one covering it, the smallest inside it regardless of minSpeakers, then any shared
// group. config is written only on success.
bool CKTLAssetMixQuery::FindOneToOneMixConfig(const CKTLAssetHeader& asset, unsigned chMask,
                                              bool swapSurround, unsigned minSpeakers, unsigned& config) {
    const unsigned configs = NumConfigs(asset);
    if (!OneToOneMixing(asset) || configs == 0) return false;
    unsigned a = 0, aSwap = 0;
    OutputMasks(chMask, swapSurround, a, aSwap);

    // Exact match.
    for (unsigned c = 0; c < configs; ++c) {
        const unsigned m = ConfigMask(asset, c);
        if (m == a || m == aSwap) {
            config = c;
            return true;
        }
    }

    // Configurations whose groups all lie in the output layout.
    bool haveBest = false, haveSmallest = false;
    unsigned best = 0, smallest = 0;
    for (unsigned c = 0; c < configs; ++c) {
        const unsigned m = ConfigMask(asset, c);
        unsigned present = a | aSwap;
        // A configuration with 0x800 but not 0x4 also fits an output that has 0x4 but not 0x800.
        // For output 0x7 and configuration 0x803, present becomes 0x807 and the subset test
        // passes.
        if ((m & kGroupLssRss) && !(m & kGroupLsRs) && (a & kGroupLsRs) && !(a & kGroupLssRss))
            present |= kGroupLssRss;
        if (m & ~present) continue;
        const unsigned spk = ConfigSpeakers(asset, c);
        // The strict comparison keeps the earlier configuration when speaker counts tie.
        if (spk >= minSpeakers && (!haveBest || spk > ConfigSpeakers(asset, best))) {
            best = c;
            haveBest = true;
        }
        // Tracked without regard to minSpeakers, as a fallback for when no covering configuration
        // exists either.
        if (!haveSmallest || spk < ConfigSpeakers(asset, smallest)) {
            smallest = c;
            haveSmallest = true;
        }
    }
    if (haveBest) {
        config = best;
        return true;
    }

    // Configurations holding every group of the output layout.
    bool haveSuper = false;
    unsigned super = 0;
    for (unsigned c = 0; c < configs; ++c) {
        const unsigned m = ConfigMask(asset, c);
        unsigned required = a | aSwap;
        const bool cfgAltOnly = (m & kGroupLssRss) && !(m & kGroupLsRs);
        const bool outLsOnly = (a & kGroupLsRs) && !(a & kGroupLssRss);
        const bool outAltOnly = !(a & kGroupLsRs) && (a & (kGroupLssRss | kGroupLsrRsr));
        // The 0x4 group is not demanded when the configuration or the output carries its surrounds
        // in another group only. Output 0x803 with swapping gives a union of 0x807, which is
        // reduced to 0x803 here.
        if ((cfgAltOnly && outLsOnly) || outAltOnly) required &= ~kGroupLsRs;
        if (required & ~m) continue;
        const unsigned spk = ConfigSpeakers(asset, c);
        // The first covering configuration is taken whatever its size; a later one replaces it
        // only if smaller but not below minSpeakers. With a minimum of 6 and sizes 8, 6, 5, the
        // one with 6 is chosen.
        if (!haveSuper || (spk < ConfigSpeakers(asset, super) && spk >= minSpeakers)) {
            super = c;
            haveSuper = true;
        }
    }
    if (haveSuper) {
        config = super;
        return true;
    }
    if (haveSmallest) {
        config = smallest;
        return true;
    }

    // Any overlap.
    bool haveOverlap = false;
    unsigned overlap = 0, shared = 0;
    for (unsigned c = 0; c < configs; ++c) {
        // Counts shared speaker groups, not speakers, and looks at the unswapped layout only.
        const unsigned common = static_cast<unsigned>(std::popcount(ConfigMask(asset, c) & a));
        if (common == 0) continue;
        // A later candidate must have fewer speakers and share at least as many groups as the
        // current one.
        if (!haveOverlap || (ConfigSpeakers(asset, c) < ConfigSpeakers(asset, overlap) && common >= shared)) {
            overlap = c;
            shared = common;
            haveOverlap = true;
        }
    }
    if (haveOverlap) {
        config = overlap;
        return true;
    }
    return false;
}

// One-to-one assets are handed to FindOneToOneMixConfig with groupChannels as the minimum speaker
// count, and group stays 0. Others need a matching layout together with a group of exactly
// groupChannels channels, before falling back to the channel arrangement alone.
bool CKTLAssetMixQuery::FindPrmSecMixConfig(const CKTLAssetHeader& asset, unsigned chMask, bool swapSurround,
                                            unsigned groupChannels, bool& flag, unsigned& group,
                                            unsigned& config) {
    flag = false;
    group = 0;
    if (OneToOneMixing(asset))
        return FindOneToOneMixConfig(asset, chMask, swapSurround, groupChannels, config);
    const unsigned configs = NumConfigs(asset);
    unsigned a = 0, aSwap = 0;
    OutputMasks(chMask, swapSurround, a, aSwap);

    for (unsigned c = 0; c < configs; ++c) {
        const unsigned m = ConfigMask(asset, c);
        unsigned mSwap = m;
        // Mirrors the swap on the configuration's side: 0x803 becomes 0x7 and so matches an output
        // of 0x7 even without swapSurround.
        if ((m & kGroupLssRss) && !(m & kGroupLsRs)) mSwap = (m & ~kGroupLssRss) | kGroupLsRs;
        if (a != m && m != aSwap && a != mSwap) continue;
        for (unsigned g = 0; g < asset.GetNumEmbeddedDmixGroups(); ++g) {
            // A matching layout without a group of the right size does not end the search; later
            // configurations are still tried.
            if (asset.GetEmbeddedDmixGroupChs(g) == groupChannels) {
                config = c;
                group = g;
                return true;
            }
        }
    }

    // Compare the core channel arrangements.
    unsigned assetAmode = 0;
    if (!KTLDeriveAMODEFromChMask(chMask, assetAmode, false)) assetAmode = 0;
    // Pass 0 takes the first configuration whose arrangement value is at least the output's; pass
    // 1 runs only when all lie below and accepts a lower one. An underivable value counts as 0, so
    // an output of 0 accepts the first configuration. group remains 0 on this path.
    for (int pass = 0; pass < 2; ++pass) {
        for (unsigned c = 0; c < configs; ++c) {
            unsigned cfgCh = 0, amode = 0;
            KTLConvertSpkrActChMaskToChMask(ConfigMask(asset, c), cfgCh);
            if (!KTLDeriveAMODEFromChMask(cfgCh, amode, false)) amode = 0;
            if (pass == 0 ? amode >= assetAmode : amode <= assetAmode) {
                config = c;
                return true;
            }
        }
    }
    return false;
}
