// Member forms of the header dump and the asset mix-configuration and remap queries.
#include "streamformat/AssetMixQuery.h"
#include "streamformat/SubStrmDump.h"
#include "streamformat/SubStrmHdr.h"

// Forwards to the free dump function and returns its result; the stream is neither opened nor
// closed here.
bool CKTLSubStrmHdr::DumpInfo(FILE* file) const {
    return KTLDumpSubStrmHdr(*this, file);
}

bool CKTLAssetHeader::DumpInfo(FILE* file) const {
    return KTLDumpAssetHeader(*this, file);
}

// The pointer type fixes two values per row but carries no row count, so the caller must provide
// enough rows for the query.
bool CKTLAssetHeader::GetMainAudioScaleTable(unsigned config, uint32_t (*table)[2]) const {
    return table != nullptr && CKTLAssetMixQuery::GetMainAudioScaleTable(*this, config, table);
}

bool CKTLAssetHeader::GetMixCoeffTable(unsigned config, unsigned group, unsigned& channels,
                                       uint32_t (*table)[9]) const {
    // The && short-circuits: with a null table the query never runs, the result is false and
    // channels keeps its old value.
    return table != nullptr && CKTLAssetMixQuery::GetMixCoeffTable(*this, config, group, channels, table);
}

// Rows are nine values wide, so table[1][0] lies nine uint32_t after table[0][0]; a null table
// gives false.
bool CKTLAssetHeader::GetSpkrRemapTable(unsigned set, uint32_t (*table)[9]) const {
    return table != nullptr && CKTLAssetMixQuery::GetSpkrRemapTable(*this, set, table);
}

bool CKTLAssetHeader::GetSpkrRemapFromSpkrRemapMask(unsigned layoutMask, unsigned& set) const {
    return CKTLAssetMixQuery::GetSpkrRemapFromSpkrRemapMask(*this, layoutMask, set);
}

// flag, group and config go by reference straight to the query, with no defaults set here, so
// callers should check the result first.
bool CKTLAssetHeader::FindPrmSecMixConfig(unsigned chMask, bool swapSurround, unsigned groupChannels,
                                          bool& flag, unsigned& group, unsigned& config) const {
    return CKTLAssetMixQuery::FindPrmSecMixConfig(*this, chMask, swapSurround, groupChannels, flag, group,
                                                  config);
}

bool CKTLAssetHeader::FindOneToOneMixConfig(unsigned chMask, bool swapSurround, unsigned minSpeakers,
                                            unsigned& config) const {
    return CKTLAssetMixQuery::FindOneToOneMixConfig(*this, chMask, swapSurround, minSpeakers, config);
}
