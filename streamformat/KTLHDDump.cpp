// Readable text description of a .ktlhd container, chunk by chunk.
#include <cstdio>
#include <string>

#include "streamformat/KTLHDFile.h"

namespace {

// Prints the values held by a container's chunks as readable text to a stream the caller supplies.
// CKTLHDFile::DumpInfo walks the chunks and calls each one's own DumpInfo, using the mode bits to
// decide which optional chunks appear. The chunk methods return false for a null stream before
// printing and leave the chunk's fields unchanged. Speaker masks from the core and presentation
// chunks go through one shared helper, which uses this table: the index is the bit number in the
// mask, so the order of the labels must follow the bits.
const char* const kSpkrActLabels[16] = {
    " Ctr",
    " L R",
    " LS RS",
    " LFE",
    " Cs",
    " HiLeft HiRight",
    " LSrrdRear RSrrdRear",
    " HiCtr",
    " TopCtrSrrd",
    " LCtr RCtr",
    " LWide RWide",
    " LSideSrrd RSideSrrd",
    " LFE2",
    " HiSideLeft HiSideRight",
    " HiRearCtr",
    " HiRearLeft HiRearRight",
};

} // namespace

// Turns a speaker mask into one line of labels, lowest bit first. Each label brings its own
// leading space, so no separator logic is needed: mask 0xF gives " Ctr L R LS RS LFE", and mask 0
// gives the prefix alone. A label may name a pair of speakers, so the number of set bits is not
// the channel count.
bool CKTLHDFile::DumpSpkrActChMask(unsigned mask, FILE* out, const char* prefix) {
    if (!out) return false;
    fputs(prefix ? prefix : "\tChannels:", out);
    // The bound equals the length of the label table. Bits 16 and up of the mask are ignored, not
    // reported.
    for (unsigned b = 0; b < 16; ++b) {
        if (mask & (1u << b)) fputs(kSpkrActLabels[b], out);
    }
    fputs("\n", out);
    return true;
}

// Header and stream are printed without a mode check, while the other chunks depend on their mode
// bit or on the presentation count. A chunk object exists even when its mode is off, so the bit,
// not the pointer, decides whether its values belong to the container.
bool CKTLHDFile::DumpInfo(FILE* out) {
    m_header->DumpInfo(out);
    if (GetMode(KTLHD_MODE_CORESS)) m_core->DumpInfo(out);
    if (GetMode(KTLHD_MODE_EXTSS)) m_ext->DumpInfo(out);
    // NumPresentations limits the count to the size of the m_pres array, so a larger count in the
    // header cannot run the index past its end.
    for (unsigned i = 0; i < NumPresentations(); ++i)
        m_pres[i]->DumpInfo(out);
    m_stream->DumpInfo(out);
    // From here the order is the one in which the appendix writer emits these chunks, so the text
    // follows the layout of a written file.
    if (GetMode(KTLHD_MODE_NAVI)) m_nav->DumpInfo(out);
    if (GetMode(KTLHD_MODE_TIMECODE)) m_timecode->DumpInfo(out);
    if (GetMode(KTLHD_MODE_BUILDVER)) m_buildVer->DumpInfo(out);
    if (GetMode(KTLHD_MODE_FILEINFO)) m_fileInfo->DumpInfo(out);
    if (GetMode(KTLHD_MODE_BLACKOUT)) m_blackout->DumpInfo(out);
    if (GetMode(KTLHD_MODE_BRANCHPT)) m_branch->DumpInfo(out);
    if (GetMode(KTLHD_MODE_ASSET_MD)) m_asset->DumpInfo(out);
    return true;
}

bool CKTLHDMetaHdr::DumpInfo(FILE* out) {
    if (!out) return false;
    fprintf(out, "KTLHD Header Chunk\n");
    fprintf(out, "\tKTLHD Header Verison %u\n", nVersion);
    static const char* const clocks[4] = {
        "\tTimeCode reference clock=1.0/32000.0\n",
        "\tTimeCode reference clock=1.0/44100.0\n",
        "\tTimeCode reference clock=1.0/48000.0\n",
        "\tTimeCode reference clock=Undefined\n",
    };
    // The mask keeps the index within the four entries whatever the 16-bit field holds. Code 5,
    // for example, selects entry 1, the 44100 line.
    fputs(clocks[nTCClockCode & 0x3], out);
    static const char* const rates[8] = {
        "Not Indicated", "23.976", "24", "25", "29.97 Drop", "29.97", "30 Drop", "30",
    };
    // The names cover codes 0 to 7. Codes from 8 up, which the field can also hold, print as
    // "Undefined" and do not index the table.
    fprintf(out, "\tTimeCode Frame Rate=%s\n", nFrameRateCode < 8 ? rates[nFrameRateCode] : "Undefined");
    // The flags are tested one by one, so several lines can appear. With flags 0x18 both the core
    // and the extension substream lines are printed.
    if (nMetaDataFlags & kVBR) fputs("\tVBR mask enabled\n", out);
    if (nMetaDataFlags & kPBRScheduled) fputs("\tPBR Scheduled mask enabled\n", out);
    if (nMetaDataFlags & kVBRNavTable) fputs("\tVBR Navigation Table mask enabled\n", out);
    if (nMetaDataFlags & kCoreSubStream) fputs("\tCore Substream mask enabled\n", out);
    if (nMetaDataFlags & kExtSubStream) fputs("\tExtension Substream mask enabled\n", out);
    fprintf(out, "\tNum of Audio Presentations=%d\n", static_cast<int>(nNumAudioPresentations));
    fputs("End KTLHD Header Chunk\n\n", out);
    return true;
}

bool CKTLHDCoreSSMetaHdr::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Core SubStream Chunk\n", out);
    fprintf(out, "\tCore Sample Rate=%d\n", static_cast<int>(nSampleRate));
    fprintf(out, "\tCore Encode BitRate=%d\n", static_cast<int>(nBitRate));
    fprintf(out, "\tCore ChMask=%d\n", static_cast<int>(nSpkrActChMask));
    CKTLHDFile::DumpSpkrActChMask(nSpkrActChMask, out, "\tCore Channels:");
    fprintf(out, "\tCore Frame Payload(Bytes)=%d\n", static_cast<int>(nFramePayload));
    fputs("End Core SubStream Chunk\n\n", out);
    return true;
}

bool CKTLHDExtSSMetaHdr::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Ext SubStream Chunk\n", out);
    // An average rate of 0 is left out here, whereas a zero peak rate or buffer size below is
    // shown as "n/a".
    if (nAvgBitRate != 0) fprintf(out, "\tAvg BitRate=%d\n", static_cast<int>(nAvgBitRate));
    // The two layouts hold different fields: peak rate and buffer size with VBR, the frame payload
    // without it. Printing a field of the other layout would show a value the chunk does not
    // carry.
    if (IsVBR()) {
        fputs("\tExt contains VBR component.\n", out);
        if (nPeakBitRate != 0)
            fprintf(out, "\tPBR=%d\n", static_cast<int>(nPeakBitRate));
        else
            fputs("\tPBR=n/a\n", out);
        if (nPBRBufSize != 0)
            fprintf(out, "\tPBRBuffer=%d\n", static_cast<int>(nPBRBufSize));
        else
            fputs("\tPBRBuffer=n/a\n", out);
    } else {
        fputs("\tExt contains only CBR components.\n", out);
        fprintf(out, "\tExt Frame Payload(Bytes)=%d\n", static_cast<int>(nFramePayload));
    }
    fputs("End Ext SubStream Chunk\n\n", out);
    return true;
}

bool CKTLHDAudioPresMetaHdr::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Audio Presentation Chunk\n", out);
    fprintf(out, "\tAudio Presentation Index =%d\n", static_cast<int>(nIndex));
    fprintf(out, "\tMax SampleRate=%d\n", static_cast<int>(nMaxSampleRate));
    fprintf(out, "\tTotal Number of Frames=%d\n", static_cast<int>(nNumFrames));
    fprintf(out, "\tTotal Number of samples per frame=%d\n", static_cast<int>(nSamplesPerFrame));
    // The source sample count has 40 bits in the file, more than an int holds. The cast makes the
    // argument match %llu on platforms where uint64_t is a different type.
    fprintf(out, "\tTotal Number of samples in original(@ Max SampleRate)=%llu\n",
            static_cast<unsigned long long>(nNumSourceSamples));
    fprintf(out, "\tChannel Mask=%d\n", static_cast<int>(nSpkrActChMask));
    CKTLHDFile::DumpSpkrActChMask(nSpkrActChMask, out, "\tChannels:");
    fprintf(out, "\tCodec delay in samples=%d\n", static_cast<int>(nCodecDelay));
    // The core fields need both bits. Mask 0x1 prints the designation alone, 0x3 adds rate, bit
    // rate and channels, and 0x2 without 0x1 prints nothing here.
    if (nMetaDataMask & kBcCoreDesignated) {
        fputs("\tBackward Compatible Core Designated\n", out);
        if (nMetaDataMask & kBcCoreFields) {
            fprintf(out, "\tBackward Compatible Core SampleRate=%d\n", static_cast<int>(nBcCoreSampleRate));
            fprintf(out, "\tBackward Compatible Core BitRate=%d\n", static_cast<int>(nBcCoreBitRate));
            fprintf(out, "\tBackward Compatible Core ChMask=%d\n", static_cast<int>(nBcCoreSpkrActChMask));
            CKTLHDFile::DumpSpkrActChMask(nBcCoreSpkrActChMask, out, "\tBackward Compatible Core Channels:");
        }
    }
    // The trim percentage has meaning with the lossless bit, so it is shown under that bit and not
    // as a plain 0 otherwise.
    if (nMetaDataMask & kLosslessVBR) {
        fprintf(out, "\tLSB Trim percentage=%d\n", static_cast<int>(nLSBTrimPercent));
        fputs("\tVBR Encoding\n", out);
    }
    if (nMetaDataMask & kLBR) fputs("\tLBR Encoding\n", out);
    fputs("End Audio Presentation Chunk\n\n", out);
    return true;
}

bool CKTLHDStreamChunk::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Stream Data Chunk\n", out);
    // This is the stream length without the 16-byte chunk head, printed in 64 bits because streams
    // can pass 4 GiB.
    fprintf(out, "Encoded Stream Size=%llu bytes\n", static_cast<unsigned long long>(nStreamSize));
    fputs("End Stream Data Chunk\n\n", out);
    return true;
}

bool CKTLHDNavTable::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Navigation Table Chunk\n", out);
    fprintf(out, "\tNum of Entries=%d\n", static_cast<int>(nEntries));
    fprintf(out, "\tFrame Interval=%d\n", static_cast<int>(nFrameInterval));
    fprintf(out, "\tBytes Per Entry=%d\n", static_cast<int>(nBytesPerEntry));
    fputs("\tSkipping printing of Navigation entries.\n", out);
    fputs("End Navigation Table Chunk\n\n", out);
    return true;
}

bool CKTLHDTimeCodeHdr::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Time code Chunk\n", out);
    fprintf(out, "\tTime code clock =%d\n", static_cast<int>(nClock));
    fprintf(out, "\tTimeCode Frame Rate=%s\n", sRate.c_str());
    fprintf(out, "\tStart TimeCode=%s\n", sStart.c_str());
    // Declared outside the try block so that it still exists after a throw. When GetEndTimeCode
    // throws, the assignment does not take place and the text stays empty.
    std::string end;
    try {
        // The end timecode is no field of the chunk. It is worked out on each dump from the start
        // timecode and the first presentation, so it follows later changes to either.
        end = GetEndTimeCode(true);
    } catch (...) {
        // A rate the timecode arithmetic cannot convert at (such as "not indicated") leaves
        // the end timecode empty.
    }
    fprintf(out, "\tEnd TimeCode=%s\n", end.c_str());
    fprintf(out, "\tReference TimeCode=%s\n", sReference.c_str());
    fputs("End Time code Chunk\n\n", out);
    return true;
}

bool CKTLHDBuildVerHdr::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Build Ver Chunk\n", out);
    // Printing through c_str() stops at the first NUL, so a terminator kept inside the string
    // would not reach the output.
    fprintf(out, "%s\n", sBuildText.c_str());
    fputs("End Build Ver Chunk\n\n", out);
    return true;
}

bool CKTLHDFileInfoHdr::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin File Info Chunk\n", out);
    // The file stores this text without a NUL; std::string supplies the one that %s relies on. A
    // NUL inside the text would end the printed line early.
    fprintf(out, "%s\n", sFileInfo.c_str());
    fputs("End File Info Chunk\n\n", out);
    return true;
}

bool CKTLHDBlackoutHdr::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Blackout Chunk\n", out);
    fprintf(out, "Size: %d\n", static_cast<int>(nLength));
    fputs("End Blackout Chunk\n\n", out);
    return true;
}

// Writes nothing, since no content is kept to describe. The result just tells whether a stream was
// given, in line with the other chunks.
bool CKTLHDAlderSumHdr::DumpInfo(FILE* out) {
    return out != nullptr;
}

bool CKTLHDBranchTable::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Branch Table Chunk\n", out);
    fprintf(out, "\tNum of Entries=%d\n", static_cast<int>(nEntries));
    fprintf(out, "\tBytes Per Entry=%d\n", static_cast<int>(nBytesPerEntry));
    fputs("\tSkipping printing of Branch entries.\n", out);
    fputs("End Branch Table Chunk\n\n", out);
    return true;
}

bool CKTLHDAssetTable::DumpInfo(FILE* out) {
    if (!out) return false;
    fputs("Begin Asset Table Chunk\n", out);
    fprintf(out, "\tNum of Assets=%d\n", static_cast<int>(nNumNames));
    fputs("\tAsset Names:\n", out);
    for (size_t i = 0; i < names.size(); ++i)
        fprintf(out, "\tIndex=%d\t%s\n", static_cast<int>(i), names[i].c_str());
    fprintf(out, "\tBytes Per Frm Offset Entry=%d\n", static_cast<int>(nFrmOffsetBytes));
    fprintf(out, "\tActive Asset Bitwidth=%d\n", static_cast<int>(nActiveIndexBits));
    fprintf(out, "\tBytes Per Active Asset Entry=%d\n", static_cast<int>(nActiveListBytes));
    fprintf(out, "\tNum of Frame Entries=%d\n", static_cast<int>(nNumEntries));
    // frameOffsets and activeLists are parallel: entry k of both describes the same frame. Code
    // that adds to one must add to the other, or the lookup below leaves the second list.
    for (size_t k = 0; k < frameOffsets.size(); ++k) {
        fprintf(out, "\t\tFrame Offset=%d\n", static_cast<int>(frameOffsets[k]));
        const CKTLHDAssetActiveList& list = activeLists[k];
        // A frame without active assets prints its offset alone, with no empty index line.
        if (list.nCount > 0) {
            fputs("\t\tActive Asset Index=", out);
            // The second condition stops at kMaxActive even when nCount claims more entries.
            for (uint32_t j = 0; j < list.nCount && j < CKTLHDAssetActiveList::kMaxActive; ++j)
                fprintf(out, "%d ", static_cast<int>(list.nIndex[j]));
            fputs("\n", out);
        }
    }
    fputs("End Asset Table Chunk\n\n", out);
    return true;
}
