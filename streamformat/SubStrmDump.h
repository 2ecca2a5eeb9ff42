// Diagnostic text of an extension-substream header and its asset descriptors, written to a
// caller's open stdio stream for a person to read (nothing parses it back).
#pragma once

#include <cstdint>
#include <cstdio>

#include "streamformat/AssetMixQuery.h"

class CKTLSubStrmHdr;
class CKTLAssetHeader;

// Asset type names by nuAssetTypeDecriptor 0-15.
extern const char* const KTLAssetTypeDescStrA[16];
// Representation type names by nuRepresentationType 0-8.
extern const char* const KTLAssetRepTypeStrA[9];
// Channel names by channel-mask bit 0-27.
extern const char* const pChMaskPrefixA[28];

// Prefix ("\tChannels:" when null), the name of every set speaker-activity bit from bit 0 up,
// a line break. False without a stream.
bool KTLDumpSpkrActChMask(unsigned mask, FILE* file, const char* prefix);

// The header and every descriptor. False without a stream.
bool KTLDumpSubStrmHdr(const CKTLSubStrmHdr& hdr, FILE* file);
// One descriptor. False without a stream.
bool KTLDumpAssetHeader(const CKTLAssetHeader& asset, FILE* file);

// Matrix printers (the matrices of CKTLAssetMixQuery).
void DumpSpkrRemapTable(FILE* file, unsigned layoutMask, const KTLSpkrRemapTable table);
void DumpMainAudioScaleTable(FILE* file, unsigned config, const KTLMainAudioScaleTable table);
void DumpMixingCoeffTable(FILE* file, unsigned config, unsigned group, unsigned channels,
                          const KTLMixCoeffTable table);
