// Diagnostic text of an extension-substream header and its asset descriptors.
#include "streamformat/SubStrmDump.h"

#include <cmath>
#include <string>

#include "streamformat/AssetHeader.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmHdr.h"

// Sixteen entries, so that an index masked with 0xF always finds a string.
const char* const KTLAssetTypeDescStrA[16] = {
    "Music",
    "Effects",
    "Dialog",
    "Commentary",
    "Visually Impaired",
    "Hearing Impaired",
    "Isolated Music Object",
    "Music and Effects",
    "Dialog and Commentary",
    "Effects and Commentary",
    "Isolated Music Object and Commentary",
    "Isolated Music Object and Effects",
    "Karaoke",
    "Music, Effects, Dialog",
    "Complete Audio Presentation",
    "unknown",
};

// Has nine entries; the index must be checked against 9 before use, as KTLDumpAssetHeader does.
const char* const KTLAssetRepTypeStrA[9] = {
    "Asset for Mixing/Replacement",
    "Ambisonic",
    "Lt/Rt",
    "Lh/Rh",
    "Ambiophonic",
    "Reserved1",
    "Reserved2",
    "Reserved3",
    "Reserved4",
};

// Indexed by channel-mask bit number, so the order must follow the KTL_CH_ constants.
const char* const pChMaskPrefixA[28] = {
    "C",  "L",  "R",    "Ls", "Rs", "LFE1", "Cs",  "Lsr", "Rsr", "Lss", "Rss", "Lc",  "Rc",  "Lh",
    "Ch", "Rh", "LFE2", "Lw", "Rw", "Oh",   "Lhs", "Rhs", "Chr", "Lhr", "Rhr", "Clf", "Llf", "Rlf",
};

namespace {

const char* TF(bool b) {
    return b ? "true" : "false";
}

// Gives %d the int it requires, whatever integer type the field has. Values above 0x7FFFFFFF come
// out negative.
int I(uint64_t v) {
    return static_cast<int>(v);
}

// Decibels of a Q15 coefficient.
double Q15dB(uint32_t v) {
    // 32768 is 0 dB and 23170 gives about -3.01 dB. Zero would give minus infinity, which is why
    // PrintCell handles it first.
    return 20.0 * std::log10(static_cast<double>(v) / 32768.0);
}

// Name of the channel whose channel-mask bit is stored in a label cell.
const char* LabelName(uint32_t bit) {
    // The cell must hold exactly one bit; zero or a combination of bits matches nothing and yields
    // the question mark.
    for (unsigned b = 0; b < 28; ++b) {
        if (bit == (1u << b)) return pChMaskPrefixA[b];
    }
    return "?";
}

// A zero coefficient means no contribution and has no finite level, so it is written as INF
// instead of being passed to the logarithm.
void PrintCell(FILE* f, uint32_t v) {
    if (v == 0)
        fputs("INF", f);
    else
        fprintf(f, "%f", Q15dB(v));
}

// Reads an entry as 0 when the index is past the count or the array has no data. The dump can thus
// follow counts held elsewhere in the header even if this array is shorter.
unsigned IntAt(const CKTLintA& a, unsigned i) {
    return (static_cast<int>(i) < a.nCount && a.pData) ? a.pData[i] : 0;
}

// Takes the smaller of the declared number of configurations and the number of stored channel
// counts. A null header gives 0, and callers rely on that: their loops over configurations then
// never run and never touch the null owner.
unsigned NumConfigs(const CKTLSubStrmHdr* h) {
    if (!h) return 0;
    unsigned n = h->nuNumMixOutConfigs;
    const unsigned have = h->nuNumMixOutCh.nCount > 0 ? static_cast<unsigned>(h->nuNumMixOutCh.nCount) : 0;
    return n < have ? n : have;
}

// " %f(dB)" for a table index inside the down-mix table, then the line break.
void PrintCodeDb(FILE* f, unsigned index) {
    // The unsigned comparison also rejects the index made from code 0: (0 - 1) * 4 wraps to
    // 4294967292, so only the line break is printed.
    if (index < CKTLSubStrmHdr::nDmixCoeffTableSize)
        fprintf(f, " %f(dB)", Q15dB(CKTLSubStrmHdr::nDmixCoeffTable[index]));
    fputs("\n", f);
}

// Main-audio scale codes and tables of every configuration.
void DumpMainAudioScale(const CKTLAssetHeader& a, FILE* f) {
    // Serves both the mix metadata part and the one-to-one mixing part of the asset dump. All the
    // codes are listed first, then the tables that CKTLAssetMixQuery builds from the same asset.
    fprintf(f, "\t\tbEnblPerChMainAudioScale=%s\n", TF(a.bEnblPerChMainAudioScale));
    const unsigned configs = NumConfigs(a.pOwner);
    for (unsigned c = 0; c < configs; ++c) {
        // With per-channel scaling there is one code per output channel of the configuration;
        // otherwise a single code, at channel 0, covers the configuration.
        const unsigned slots = a.bEnblPerChMainAudioScale ? IntAt(a.pOwner->nuNumMixOutCh, c) : 1;
        for (unsigned ch = 0; ch < slots; ++ch) {
            // Starts at 0, so if the call below leaves it alone the line shows code 0 and no
            // decibel value.
            unsigned code = 0;
            a.GetMainAudioScaleCode(c, ch, code);
            // Codes start at 1 and each stands four table entries after the one before: code 1 is
            // index 0 (-60 dB), code 55 is index 216 (-3 dB), code 61 is index 240 (0 dB). This
            // matches KTLConvertMixCoeffToCode.
            const unsigned index = (code - 1) * 4;
            if (a.bEnblPerChMainAudioScale)
                fprintf(f, "\t\t\tnuMainAudioScaleCode[Config=%d][nCh=%d]= %u(code) %u(Index)", I(c), I(ch),
                        code, index);
            else
                fprintf(f, "\t\t\tnuMainAudioScaleCode[Config=%d][0]= %u(code) %u(Index)", I(c), code, index);
            PrintCodeDb(f, index);
        }
    }
    for (unsigned c = 0; c < configs; ++c) {
        KTLMainAudioScaleTable table;
        CKTLAssetMixQuery::GetMainAudioScaleTable(a, c, table);
        DumpMainAudioScaleTable(f, c, table);
    }
}

// Used for the lossless coding mode and for an XLL component among several, so both print the same
// lines. The delay, buffer and offset fields are shown only when the sync flag says they are
// present.
void DumpLosslessLines(const CKTLAssetHeader& a, FILE* f) {
    fprintf(f, "\t\t\tXLL FSIZE=%d\n", I(a.nuCompFsize[KTL_EXSUBSTREAM_XLL]));
    if (a.bExSSLLSyncPresent) {
        fputs("\t\t\tbExSSLLSyncPresent=true\n", f);
        fprintf(f, "\t\t\tnuBitsInitDecDly=%d\n", I(a.nuBitsInitDecDly));
        fprintf(f, "\t\t\tnuInitLLDecDlyFrames=%d\n", I(a.nuInitLLDecDlyFrames));
        fprintf(f, "\t\t\tnuPeakBRCntrlBuffSzkB=%d\n", I(a.nuPeakBRCntrlBuffSzkB));
        fprintf(f, "\t\t\tnuExSSXLLSyncOffset=%d\n", I(a.nuExSSXLLSyncOffset));
    } else {
        fputs("\t\t\tbExSSLLSyncPresent=false\n", f);
    }
}

// Counterpart of DumpLosslessLines for the low-bit-rate component, likewise shared by its own
// coding mode and the multiple-component case.
void DumpLBRLines(const CKTLAssetHeader& a, FILE* f) {
    fprintf(f, "\t\t\tXLBR FSIZE=%d\n", I(a.nuCompFsize[KTL_EXSUBSTREAM_LBR]));
    if (a.bExSSLBRSyncPresent) {
        fputs("\t\t\tbExSSLBRSyncPresent=true\n", f);
        fprintf(f, "\t\t\tnuExSSLBRSyncDistInFrames=%d\n", I(a.nuExSSLBRSyncDistInFrames));
    } else {
        fputs("\t\t\tbExSSLBRSyncPresent=false\n", f);
    }
}

} // namespace

bool KTLDumpSpkrActChMask(unsigned mask, FILE* file, const char* prefix) {
    return CKTLHDFile::DumpSpkrActChMask(mask, file, prefix);
}

// Row 0 holds the column labels and column 0 the row labels, each a single channel-mask bit, and
// the other cells are Q15 coefficients. A zero label marks an unused row or column, which is left
// out.
void DumpSpkrRemapTable(FILE* f, unsigned layoutMask, const KTLSpkrRemapTable table) {
    if (!f) return;
    fprintf(f, "\nSpeaker Remap=%d\n", I(layoutMask));
    fputs("\t", f);
    bool firstLabel = true;
    for (unsigned s = 1; s < 9; ++s) {
        if (table[0][s] == 0) continue;
        // The tab goes before every label but the first one printed, not before every column but
        // the first, because leading columns may be unused.
        if (!firstLabel) fputs("\t", f);
        fputs(LabelName(table[0][s]), f);
        firstLabel = false;
    }
    fputs("\n", f);
    for (unsigned d = 1; d < 25; ++d) {
        if (table[d][0] == 0) continue;
        fputs(LabelName(table[d][0]), f);
        for (unsigned s = 1; s < 9; ++s) {
            // Skips the same columns as the heading line did, which keeps the values under their
            // labels.
            if (table[0][s] == 0) continue;
            fputs("\t", f);
            PrintCell(f, table[d][s]);
        }
        fputs("\n", f);
    }
    fprintf(f, "\nEnd Speaker Remap=%d\n", I(layoutMask));
}

// Prints up to nine rows, each with its channel label in column 0 and its Q15 scale in column 1;
// rows with a zero label are skipped.
void DumpMainAudioScaleTable(FILE* f, unsigned config, const KTLMainAudioScaleTable table) {
    if (!f) return;
    fprintf(f, "\nMain Audio Scaling for MixOut Config=%d\n", I(config));
    for (unsigned r = 0; r < 9; ++r) {
        if (table[r][0] == 0) continue;
        fputs(LabelName(table[r][0]), f);
        fputs("\t", f);
        PrintCell(f, table[r][1]);
        fputs("\n", f);
    }
    fprintf(f, "\nEnd Main Audio Scaling for MixOut Config=%d\n", I(config));
}

// Rows are labelled in column 0, while the decoded channels in the columns carry no label, so
// their number has to come from the caller.
void DumpMixingCoeffTable(FILE* f, unsigned config, unsigned group, unsigned channels,
                          const KTLMixCoeffTable table) {
    if (!f) return;
    // Channel c is read from column c + 1, so eight channels take columns 1 to 8. A larger count
    // is cut down before it is printed, so the heading agrees with the rows.
    if (channels > 8) channels = 8;
    fprintf(f, "\nMixing Coeff Table for MixOut Config=%d, nEmDMSelected=%d\n", I(config), I(group));
    fprintf(f, "nNumMixDecCh=%d\n", I(channels));
    for (unsigned r = 0; r < 9; ++r) {
        if (table[r][0] == 0) continue;
        fputs(LabelName(table[r][0]), f);
        for (unsigned c = 0; c < channels; ++c) {
            fputs("\t", f);
            PrintCell(f, table[r][c + 1]);
        }
        fputs("\n", f);
    }
    fprintf(f, "\nEnd Mixing Coeff Table for MixOut Config=%d\n", I(config));
}

// Writes the header fields, then the asset sizes, the asset descriptors and the
// backward-compatible core of each presentation. Returns false only for a null stream;
// inconsistent counts are met with zeros or skipped entries rather than an error.
bool KTLDumpSubStrmHdr(const CKTLSubStrmHdr& h, FILE* f) {
    if (!f) return false;
    fputs("Ext Substream Header\n", f);
    fprintf(f, "\tExt Substream Index=%d\n", I(h.nExtSSIndex));
    fprintf(f, "\tnuExtSSHeaderSize=%d\n", I(h.nuExtSSHeaderSize));
    fprintf(f, "\tnuExtSSFSize=%d\n", I(h.nuExtSSFsize));
    fprintf(f, "\tbStaticFieldsPresent=%s\n", TF(h.bStaticFieldsPresent));
    if (h.bStaticFieldsPresent) {
        fprintf(f, "\tnuRefClockCode=%d\n", I(h.nuRefClockCode));
        static const char* const clocks[4] = {
            "\tReference clock=1.0/32000.0\n",
            "\tReference clock=1.0/44100.0\n",
            "\tReference clock=1.0/48000.0\n",
            "\tReference clock=Undefined\n",
        };
        // The mask keeps the index within the four strings, while the line above shows the code as
        // stored.
        fputs(clocks[h.nuRefClockCode & 0x3], f);
        fprintf(f, "\tnuExSSFrameDurationCode=%d\n", I(h.nuExSSFrameDurationCode));
        fprintf(f, "\tExSSFrameDuration=%g (sec)\n", h.ExSSFrameDuration);
        fprintf(f, "\tbTimeStampFlag=%s\n", TF(h.bTimeStampFlag));
        fprintf(f, "\tnuNumAudioPresent=%d\n", I(h.nuNumAudioPresent));
        fprintf(f, "\tnuNumAssets=%d\n", I(h.nuNumAssets));
        // Substream indices are 0-3; a larger index held by a model prints the four there are.
        const unsigned lastSS = h.nExtSSIndex < 4 ? h.nExtSSIndex : 3;
        for (unsigned p = 0; p < h.nuNumAudioPresent; ++p) {
            fprintf(f, "\t\tAudioPresent=%d nuActiveExSSMask=%u\n", I(p), h.GetActiveExSubStrmMask(p));
            // The bound is inclusive, since a presentation may refer to this substream and the
            // ones before it: index 2 prints SSIndex 0, 1 and 2.
            for (unsigned s = 0; s <= lastSS; ++s)
                fprintf(f, "\t\t\tAudioPresent=%d SSIndex=%d nuActiveAssetMask=%d\n", I(p), I(s),
                        I(h.GetActiveAssetMask(p, static_cast<int>(s))));
        }
        fprintf(f, "\tbMixMetadataEnbl=%s\n", TF(h.bMixMetadataEnbl));
        if (h.bMixMetadataEnbl) {
            fprintf(f, "\t\tnuMixMetadataAdjLevel=%d\n", I(h.nuMixMetadataAdjLevel));
            fprintf(f, "\t\tnuBits4MixOutMask=%d\n", I(h.nuBits4MixOutMask));
            fprintf(f, "\t\tnuNumMixOutConfigs=%d\n", I(h.nuNumMixOutConfigs));
            // Follows the declared count, not NumConfigs, so a configuration with no stored entry
            // still gets its lines, with a mask and channel count of 0.
            for (unsigned c = 0; c < h.nuNumMixOutConfigs; ++c) {
                const unsigned mask = IntAt(h.nuMixOutChMask, c);
                fprintf(f, "\t\tOutputMixOutConfig=%d nuMixOutChMask=%u\n", I(c), mask);
                KTLDumpSpkrActChMask(mask, f, "\t\t\tMixOutChs:");
                fprintf(f, "\t\tOutputMixOutConfig=%d nuNumMixOutCh=%u\n", I(c), IntAt(h.nuNumMixOutCh, c));
            }
        }
    }
    // Every declared asset gets a size line, with 0 where none is stored. The descriptor loop that
    // follows also stops at the end of pAssetHdr and passes over null entries.
    for (unsigned i = 0; i < h.nuNumAssets; ++i)
        fprintf(f, "\tAssetIndex=%d nuAssetFsize=%d\n", I(i),
                I(i < h.nuAssetFsize.size() ? h.nuAssetFsize[i] : 0));
    for (unsigned i = 0; i < h.nuNumAssets && i < h.pAssetHdr.size(); ++i) {
        if (h.pAssetHdr[i]) KTLDumpAssetHeader(*h.pAssetHdr[i], f);
    }
    for (unsigned p = 0; p < h.nuNumAudioPresent; ++p) {
        // The vector may be shorter than the number of presentations; a missing flag counts as
        // false, and the two core indices are then not printed.
        const bool bc = p < h.bBcCorePresent.size() && h.bBcCorePresent[p];
        fprintf(f, "\tAudio Present Index = %d bBcCorePresent=%s\n", I(p), TF(bc));
        if (bc)
            fprintf(f, "\t\tAudio Present Index = %d nuBcCoreExtSSIndex=%d nuBcCoreAssetIndex=%d\n", I(p),
                    I(IntAt(h.nuBcCoreExtSSIndex, p)), I(IntAt(h.nuBcCoreAssetIndex, p)));
    }
    return true;
}

// Prints one asset descriptor in the order of the numbered parts below. What appears depends on
// the presence flags of the asset and on two flags of the owning header, and the owner may be
// null. Failed lookups of single codes or masks are written into the text and the dump goes on;
// only a null stream returns false.
bool KTLDumpAssetHeader(const CKTLAssetHeader& a, FILE* f) {
    if (!f) return false;
    const CKTLSubStrmHdr* owner = a.pOwner;
    // Without an owner there is no flag to consult, and the static fields are printed.
    const bool staticFields = owner ? owner->bStaticFieldsPresent : true;
    fprintf(f, "Ext Substream Audio Asset Descriptor Data for asset index=%d\n", I(a.nuAssetIndex));
    fprintf(f, "\tAsset Descriptor FSIZE=%d\n", I(a.nuAssetDescriptFsize));

    // 2. Static fields.
    if (staticFields) {
        if (a.bAssetTypeDescrPresent) {
            fputs("\tbAssetTypeDescrPresent = true\n", f);
            // The mask limits the index to the 16 names, so a value of 16 or more shows the name
            // of its low four bits.
            fprintf(f, "\t\tnuAssetTypeDecriptor = %s\n", KTLAssetTypeDescStrA[a.nuAssetTypeDecriptor & 0xF]);
        } else {
            fputs("\tbAssetTypeDescrPresent = false\n", f);
        }
        if (a.bLanguageDescrPresent) {
            fputs("\tbLanguageDescrPresent = true\n", f);
            fprintf(f, "\t\tLanguageDescriptor = %d\n", I(a.LanguageDescriptor));
        } else {
            fputs("\tbLanguageDescrPresent = false\n", f);
        }
        if (a.bInfoTextPresent) {
            std::string text;
            a.GetInfoTextString(text);
            fputs("\tbInfoTextPresent = true\n", f);
            fprintf(f, "\t\tnuInfoTextByteSize = %d\n", I(a.nuInfoTextByteSize));
            fprintf(f, "\t\tInfoText = %s\n", text.c_str());
        } else {
            fputs("\tbInfoTextPresent = false\n", f);
        }
        fprintf(f, "\tnuBitResolution = %d\n", I(a.nuBitResolution));
        fprintf(f, "\tnuMaxSampleRate = %d\n", I(a.nuMaxSampleRate));
        fprintf(f, "\tnuTotalNumChs = %d\n", I(a.nuTotalNumChs));
    }

    // 3. Channel-to-speaker mapping.
    if (a.bOne2OneMapChannels2Speakers) {
        fputs("\tbOne2OneMapChannels2Speakers = true\n", f);
        fprintf(f, "\t\tbEmbeddedStereoFlag=%s\n", TF(a.bEmbeddedStereoFlag));
        fprintf(f, "\t\tbEmbeddedSixChFlag=%s\n", TF(a.bEmbeddedSixChFlag));
        fprintf(f, "\t\tbSpkrMaskEnabled=%s\n", TF(a.bSpkrMaskEnabled));
        if (a.bSpkrMaskEnabled) {
            fprintf(f, "\t\tnuNumBits4SAMask=%d\n", I(a.nuNumBits4SAMask));
            fprintf(f, "\t\tnuSpkrActivityMask=%u\n", a.nuSpkrActivityMask);
            KTLDumpSpkrActChMask(a.nuSpkrActivityMask, f, "\t\tSpeaker Activity:");
        }
        fprintf(f, "\t\tnuNumSpkrRemapSets=%d\n", I(a.nuNumSpkrRemapSets));
        for (unsigned s = 0; s < a.nuNumSpkrRemapSets; ++s) {
            // These arrays are read through IntAt, so a set missing from one of them shows up as
            // layout 0 or with no speakers or channels.
            const unsigned layout = IntAt(a.nuStdSpkrLayoutMask, s);
            const unsigned speakers = IntAt(a.nuNumSpeakers, s);
            const unsigned decCh = IntAt(a.nuNumDecCh4Remap, s);
            fprintf(f, "\t\t\tnuStdSpkrLayoutMask[RemapSet=%d]=%u\n", I(s), layout);
            KTLDumpSpkrActChMask(layout, f, "\t\t\tStd Spkr layout:");
            fprintf(f, "\t\t\tnuNumSpeakers[RemapSet=%d]=%d\n", I(s), I(speakers));
            fprintf(f, "\t\t\tnuNumDecCh4Remap[RemapSet=%d]=%d\n", I(s), I(decCh));
            for (unsigned spk = 0; spk < speakers; ++spk) {
                unsigned mask = 0;
                // A speaker without a mask has no way to tell which coefficients belong to it, so
                // its coefficient lines are skipped and the next speaker follows.
                if (!a.GetRemapDecChMask(s, spk, mask)) {
                    fprintf(f, "\t\t\tUnable to get RemapDecChMask[RemapSet=%d][OutSpkr=%d]!\n", I(s),
                            I(spk));
                    continue;
                }
                fprintf(f, "\t\t\tRemapDecChMask[RemapSet=%d][OutSpkr=%d]=%u\n", I(s), I(spk), mask);
                // Counts coefficients, not channels: one code is stored for each set bit of the
                // mask. With mask 0x5, channel 0 uses coefficient 0 and channel 2 uses coefficient
                // 1.
                unsigned n = 0;
                // The limit of 32 keeps the shift below within the width of the mask, even if the
                // stored channel count is larger.
                for (unsigned d = 0; d < decCh && d < 32; ++d) {
                    if (!(mask & (1u << d))) continue;
                    unsigned code = 0;
                    if (!a.GetSpkrRemapCode(s, spk, n, code)) {
                        fprintf(f,
                                "\t\t\t\tUnable to get "
                                "nuSpkrRemapCodes[RemapSet=%d][OutSpkr=%d][CoeffIndex=%d]!\n",
                                I(s), I(spk), I(n));
                        // The counter advances after a failed lookup too, so later set bits keep
                        // their own coefficient index.
                        ++n;
                        continue;
                    }
                    // Remap codes cover only the -15 to 0 dB end of the table, which starts at
                    // entry 120. Code 24 gives 216 (-3 dB) and code 30 gives 240 (0 dB), in line
                    // with KTLConvertSpkrRemapCoeffToCode.
                    const unsigned index = code * 4 + 120;
                    // Codes above 30 run past the table. The code line is still printed after this
                    // message, and PrintCodeDb then leaves out the decibel value.
                    if (index >= CKTLSubStrmHdr::nDmixCoeffTableSize)
                        fputs("\nError extracting spkr remap code!\n", f);
                    fprintf(f,
                            "\t\t\t\tnuSpkrRemapCodes[RemapSet=%d][OutSpkr=%d][CoeffIndex=%d]= %u(RemapCode) "
                            "%u(CoeffIndex)",
                            I(s), I(spk), I(n), code, index);
                    PrintCodeDb(f, index);
                    ++n;
                }
            }
        }
        // A second pass, so that the tables follow the code lists of all remap sets instead of
        // being mixed in with them.
        for (unsigned s = 0; s < a.nuNumSpkrRemapSets; ++s) {
            KTLSpkrRemapTable table;
            CKTLAssetMixQuery::GetSpkrRemapTable(a, s, table);
            DumpSpkrRemapTable(f, IntAt(a.nuStdSpkrLayoutMask, s), table);
        }
    } else {
        fputs("\tbOne2OneMapChannels2Speakers = false\n", f);
        // In this branch the two flags are written as fixed text; the asset's own values are not
        // consulted.
        fputs("\t\tbEmbeddedStereoFlag=false\n", f);
        fputs("\t\tbEmbeddedSixChFlag=false\n", f);
        fprintf(f, "\t\tnuRepresentationType=%s\n",
                a.nuRepresentationType < 9 ? KTLAssetRepTypeStrA[a.nuRepresentationType] : "unknown");
    }

    // 4. Dynamic range and dialogue normalisation.
    fprintf(f, "\tbDRCCoefPresent=%s\n", TF(a.bDRCCoefPresent));
    if (a.bDRCCoefPresent) {
        // Set to 0 beforehand so that a defined number is printed even if the call does not store
        // one; the other decibel values below are handled the same way.
        float dB = 0;
        a.GetDRCdB(dB);
        fprintf(f, "\t\tnuDRCCode=%d\n", I(a.nuDRCCode));
        fprintf(f, "\t\trDRCDB=%f\n", static_cast<double>(dB));
    }
    fprintf(f, "\tbDialNormPresent=%s\n", TF(a.bDialNormPresent));
    if (a.bDialNormPresent) {
        float dB = 0;
        a.GetDialNormdB(dB);
        fprintf(f, "\t\tnuDialNormCode=%d\n", I(a.nuDialNormCode));
        fprintf(f, "\t\trDialNormdB=%f\n", static_cast<double>(dB));
    }
    // The stereo down-mix gain is shown only when the asset has both a range-control coefficient
    // and an embedded stereo down-mix.
    if (a.bDRCCoefPresent && a.bEmbeddedStereoFlag) {
        float dB = 0;
        a.GetDRC2ChDMixdB(dB);
        fprintf(f, "\t\tnuDRC2ChDmixCode=%d\n", I(a.nuDRC2ChDmixCode));
        fprintf(f, "\t\trDRC2ChDmixDB=%f\n", static_cast<double>(dB));
    }

    // 5. Mix metadata.
    fprintf(f, "\tbMixMetadataPresent=%s\n", TF(a.bMixMetadataPresent));
    if (a.bMixMetadataPresent) {
        fprintf(f, "\t\tbExternalMixFlag=%s\n", TF(a.bExternalMixFlag));
        fprintf(f, "\t\tnuPostMixGainAdjCode=%d\n", I(a.nuPostMixGainAdjCode));
        // Codes run from 0 to 60, as KTLConvertPostMixGainCoeffToCode produces them; a larger one
        // is reported and no coefficient is looked up.
        if (a.nuPostMixGainAdjCode > 60) {
            fputs("\t\tnuPostMixGainAdjCode>60!!\n", f);
        } else {
            unsigned q20 = 0;
            a.GetPostMixGainCoeff(q20);
            // The coefficient is Q20, so 1048576 is a gain of 1. Code 30 is the 0 dB point and is
            // printed as exactly 0.0 without going through the logarithm.
            const double dB = a.nuPostMixGainAdjCode == 30 ? 0.0 : 20.0 * std::log10(q20 / 1048576.0);
            fprintf(f, "\t\tnuPostMixGainAdj=%d(value) %f(dB)\n", I(q20), dB);
        }
        fprintf(f, "\t\tnuControlMixerDRC=%d\n", I(a.nuControlMixerDRC));
        // Values 0 to 2 go with a percentage limit, any other value with a custom range-control
        // code; only the field that applies is printed.
        if (a.nuControlMixerDRC < 3) {
            fprintf(f, "\t\tnuLimit4EmbededDRC=%d\n", I(a.nuLimit4EmbededDRC));
            // The percentage table is read only for codes below 8; other codes print 0.
            fprintf(f, "\t\tnuLimit4EmbededDRC=%d (percent)\n",
                    I(a.nuLimit4EmbededDRC < 8 ? KTLAsset_naScaleDRCTbl[a.nuLimit4EmbededDRC] : 0));
        } else {
            float dB = 0;
            a.GetCustomDRCdB(dB);
            fprintf(f, "\t\tnuCustomDRCCode=%d\n", I(a.nuCustomDRCCode));
            fprintf(f, "\t\tnuCustomDRCdB=%f(dB)\n", static_cast<double>(dB));
        }
        DumpMainAudioScale(a, f);
        // Zero for a null owner, so the loop below does not run and owner is not dereferenced
        // inside it.
        const unsigned configs = NumConfigs(owner);
        const unsigned groups = a.GetNumEmbeddedDmixGroups();
        for (unsigned c = 0; c < configs; ++c) {
            const unsigned outCh = IntAt(owner->nuNumMixOutCh, c);
            for (unsigned g = 0; g < groups; ++g) {
                // The nesting is configuration, then down-mix group, then channel of that group;
                // each such channel has a mask of the output channels it is mixed into.
                for (unsigned ch = 0; ch < a.GetEmbeddedDmixGroupChs(g); ++ch) {
                    unsigned mask = 0;
                    if (!a.GetMixMapMask(c, g, ch, mask)) {
                        fprintf(f, "\t\t\tUnable to get nuMixMapMask[Config=%d][nEmbedDM=%d][nCh=%d]!\n",
                                I(c), I(g), I(ch));
                        continue;
                    }
                    fprintf(f, "\t\t\tnuMixMapMask[Config=%d][nEmbedDM=%d][nCh=%d]=%u\n", I(c), I(g), I(ch),
                            mask);
                    // As with the remap codes, one coefficient is stored for each set bit. Mask
                    // 0x6 puts coefficient 0 on output channel 1 and coefficient 1 on output
                    // channel 2.
                    unsigned n = 0;
                    for (unsigned j = 0; j < outCh && j < 32; ++j) {
                        if (!(mask & (1u << j))) continue;
                        unsigned code = 0;
                        if (!a.GetMixCoeff(c, g, ch, n, code)) {
                            fprintf(
                                f,
                                "\t\t\tUnable to get nuMixCoeffs[Config=%d][nEmbedDM=%d][nCh=%d][nC=%d]!\n",
                                I(c), I(g), I(ch), I(n));
                            // Keeps the coefficient index in step with the mask bits when one
                            // lookup fails.
                            ++n;
                            continue;
                        }
                        // Same scale as the main-audio codes: 61 gives index 240, which is 0 dB.
                        // Code 0 wraps to an index beyond the table, so its line ends without a
                        // decibel value.
                        const unsigned index = (code - 1) * 4;
                        fprintf(
                            f, "\t\t\tnuMixCoeffs[Config=%d][nEmbedDM=%d][nCh=%d][nC=%d]= %u(code) %u(Index)",
                            I(c), I(g), I(ch), I(n), code, index);
                        PrintCodeDb(f, index);
                        ++n;
                    }
                }
            }
            fputs("\n", f);
        }
        // The tables come in a separate pass after the raw codes, one for each configuration and
        // group. DumpMixingCoeffTable limits the channel count passed to it to eight.
        for (unsigned c = 0; c < configs; ++c) {
            for (unsigned g = 0; g < groups; ++g) {
                KTLMixCoeffTable table;
                unsigned channels = 0;
                CKTLAssetMixQuery::GetMixCoeffTable(a, c, g, channels, table);
                DumpMixingCoeffTable(f, c, g, a.GetEmbeddedDmixGroupChs(g), table);
            }
            fputs("\n", f);
        }
    }

    // 6. Coding mode and components.
    switch (a.nuCodingMode) {
    case KTL_CODING_MODE_LOSSLESS:
        // This mode has a single component, so its lines follow directly without a test of the
        // component types.
        fprintf(f, "\tnuCodingMode=%d (KTL-HD Loss-less w/o CBR components)\n", I(a.nuCodingMode));
        DumpLosslessLines(a, f);
        break;
    case KTL_CODING_MODE_LBR:
        fprintf(f, "\tnuCodingMode=%d (KTL-HD Low bit-rate component)\n", I(a.nuCodingMode));
        DumpLBRLines(a, f);
        break;
    case KTL_CODING_MODE_AUX:
        fprintf(f, "\tnuCodingMode=%d (Auxiliary coding mode)\n", I(a.nuCodingMode));
        break;
    default:
        // Takes every mode value not handled above. Any combination of components may be present,
        // so each type is tested on its own and prints its size, plus its sync data where it has
        // some.
        fprintf(f, "\tnuCodingMode=%d (multiple coding components)\n", I(a.nuCodingMode));
        if (a.IsCompTypeIncluded(KTL_EXSUBSTREAM_CORE)) {
            fputs("\t\tKTL_EXSUBSTREAM_CORE component\n", f);
            fprintf(f, "\t\t\tXCORE FSIZE=%d\n", I(a.nuCompFsize[KTL_EXSUBSTREAM_CORE]));
            if (a.bExSSCoreSyncPresent) {
                fputs("\t\t\tbExSSCoreSyncPresent=true\n", f);
                fprintf(f, "\t\t\tnuExSSCoreSyncDistInFrames=%d\n", I(a.nuExSSCoreSyncDistInFrames));
            } else {
                fputs("\t\t\tbExSSCoreSyncPresent=false\n", f);
            }
        }
        if (a.IsCompTypeIncluded(KTL_EXSUBSTREAM_XBR)) {
            fputs("\t\tKTL_EXSUBSTREAM_XBR component\n", f);
            fprintf(f, "\t\t\tXBR FSIZE=%d\n", I(a.nuCompFsize[KTL_EXSUBSTREAM_XBR]));
        }
        if (a.IsCompTypeIncluded(KTL_EXSUBSTREAM_XXCH)) {
            fputs("\t\tKTL_EXSUBSTREAM_XXCH component\n", f);
            fprintf(f, "\t\t\tXXCH FSIZE=%d\n", I(a.nuCompFsize[KTL_EXSUBSTREAM_XXCH]));
        }
        if (a.IsCompTypeIncluded(KTL_EXSUBSTREAM_X96)) {
            fputs("\t\tKTL_EXSUBSTREAM_X96 component\n", f);
            fprintf(f, "\t\t\tX96 FSIZE=%d\n", I(a.nuCompFsize[KTL_EXSUBSTREAM_X96]));
        }
        if (a.IsCompTypeIncluded(KTL_EXSUBSTREAM_LBR)) {
            fputs("\t\tKTL_EXSUBSTREAM_LBR component\n", f);
            DumpLBRLines(a, f);
        }
        if (a.IsCompTypeIncluded(KTL_EXSUBSTREAM_XLL)) {
            fputs("\t\tKTL_EXSUBSTREAM_XLL component\n", f);
            DumpLosslessLines(a, f);
        }
        // The bits are independent, so several lines may appear. These parts lie in the core
        // substream, and no size is printed for them.
        if (a.nuCoreExtensionMask & KTL_BCCORE_CORE) fputs("\t\tCore w/in core substream\n", f);
        if (a.nuCoreExtensionMask & KTL_BCCORE_XXCH) fputs("\t\tKTL_BCCORE_XXCH\n", f);
        if (a.nuCoreExtensionMask & KTL_BCCORE_X96) fputs("\t\tKTL_BCCORE_X96\n", f);
        if (a.nuCoreExtensionMask & KTL_BCCORE_XCH) fputs("\t\tKTL_BCCORE_XCH\n", f);
        break;
    }

    // 7. One-to-one mixing (carried only for a one-to-one asset without mix metadata in a
    // header with mix metadata enabled).
    if (a.bOne2OneMapChannels2Speakers && owner && owner->bMixMetadataEnbl && !a.bMixMetadataPresent) {
        // The flag is printed even when false; the scale codes follow only when it is set, in the
        // same format as in the mix metadata part. The two parts exclude each other, so the scales
        // appear at most once per asset.
        fprintf(f, "\tbOne2OneMixingFlag=%s\n", TF(a.bOne2OneMixingFlag));
        if (a.bOne2OneMixingFlag) DumpMainAudioScale(a, f);
    }

    // 8.
    fprintf(f, "\tbDecodeAssetInSecondaryDecoder=%s\n", TF(a.bDecodeAssetInSecondaryDecoder));
    // Repeats the asset index of the opening line, so that the end of each descriptor can be
    // matched to its start when a header has several assets.
    fprintf(f, "END *** Ext Substream Audio Asset Descriptor Data for asset index=%d\n", I(a.nuAssetIndex));
    return true;
}
