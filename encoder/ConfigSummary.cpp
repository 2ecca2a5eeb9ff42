// Configuration summary: the banner, the core settings and the rest of the encode's summary,
// written once the parameters are derived.
#include <iostream>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/MixConfig.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/EncReport.h"

namespace {
// Each text ends in its own newline, so the caller adds none. Type 2 is split by the encode rate:
// 44100 gives the CD text, while 48000, 88200 and 96000 give the DVD one. Zero, negative values
// and values above 7 take the default text.
const char* ModeText(int mediaType, int encSampleRate) {
    switch (mediaType) {
    case 1:
        return "KTL autopilot\n";
    case 2:
        return encSampleRate == 44100 ? "KTL CD\n" : "KTL DVD\n";
    case 3:
        return "KTL BC\n";
    case 4:
        return "KTL EMD\n";
    case 5:
        return "KTL CSS\n";
    case 6:
        return "KTL DVD-AR\n";
    case 7:
        return "KTL HD9-DVDv\n";
    default:
        return "KTL special configuration\n";
    }
}

// Indexed directly by the AMODE code, so the order must not change: code 2 prints "2/0 as stereo"
// and code 9 prints "3/2". The ten entries match the 0 to 9 range test in DisplayEncoderConfig; a
// new layout has to change both.
const char* const kLayoutTexts[10] = {"1/0",
                                      "2/0 as dual mono",
                                      "2/0 as stereo",
                                      "2/0 as sum-difference",
                                      "2/0 as left right total",
                                      "3/0",
                                      "2/1",
                                      "3/1",
                                      "2/2",
                                      "3/2"};
} // namespace

// Writes to m_pInfoStream itself instead of going through kINFO, so m_sLastMessage keeps the last
// real message. The stream is flushed once, at the end.
void Config_type::DisplayEncoderConfig() {
    std::ostream& out = *m_pInfoStream;
    out << "############################################################\n"
        << "########   KTL Encoder Configuration File\t\t####\n"
        << "########   Using C++ Encoder Libraries Version "
        << "325"
        << "."
        << "49"
        << " \t####\n"
        << "########   Compiled on Oct 14 2010 00:33:20\t\t####\n"
        << "############################################################\n\n";
    out << "Mode                         = " << ModeText(m_nMediaType, m_nEncSampleRate);
    out << "Input PCM Sampling Frequency = " << m_nEncSampleRate << " Hz\n";
    out << "Frame Size                   = " << Plan().m_nFrameSize << " samples\n";
    out << "Channel Layout               = ";
    // The range test protects the table index. Init leaves m_nAMODE at -1, so a summary printed
    // before the layout is settled takes the else branch.
    if (m_nAMODE >= 0 && m_nAMODE <= 9)
        out << kLayoutTexts[m_nAMODE];
    else
        out << "\tInvalid channel layout: AMODE=" << m_nAMODE << "\n";
    // Completes the line begun by the layout text: AMODE 9 with a nonzero LFE code reads "3/2/.1".
    out << (m_nLFE != 0 ? "/.1\n" : " \n");
    out << "Rear channel attenuation     = " << (m_bAttenuateRearCh ? "3 dB\n" : "0 dB\n");
    out << "ES                           = ";
    // Shows the value ValidateES settled on, which may be 0 although a channel set is flagged for
    // ES. The premixed line appears only in the "No" case.
    if (m_nDiscreteES == 1) {
        out << "Yes\n";
    } else {
        out << "No\n";
        if (Request().m_bPreMixedES) out << "\nInput Files Premixed for ES = Yes\n";
    }
    if (m_nExtendedChannels > 0) out << "Num of extended channels     = " << m_nExtendedChannels << "\n";
    out << "\n" << std::flush;
}

void Config_type::DumpInfo() {
    DisplayEncoderConfig();
    // The file information goes through g_encReport while the lines around it go to m_pInfoStream.
    // The flush keeps it ahead of the kINFO lines that follow.
    g_encReport.Put(ktlreport::Stream::Out, Request().m_sFileInfo);
    g_encReport.Flush();
    for (size_t i = 0; i < m_Matrices.size(); ++i)
        kINFO("*** Matrix[%d] ***\n", static_cast<int>(i));
    for (size_t i = 0; i < m_ChSetObjs.size(); ++i) {
        kINFO("*** ChannelSetObject[%d] ***\n", static_cast<int>(i));
        m_ChSetObjs[i]->DumpInfo();
    }
    // Both flags are false after Init and are filled by CheckConfigStream, so a dump taken before
    // that check ends in the kERROR branch.
    if (m_bLossy && m_bLossless)
        kINFO("Bitstream              : LOSSY core + LOSSLESS residuals\n");
    else if (m_bLossy)
        kINFO("Bitstream              : LOSSY stream only\n");
    else if (m_bLossless)
        kINFO("Bitstream              : LOSSLESS orginals\n");
    else
        kERROR("Neither LOSSY nor LOSSLESS bitstream formats specified!\n");
    if (m_bLossy) {
        kINFO("LOSSY Bitrate          : %d bps\n", CodedOrMediaBitRate());
        kINFO(Request().m_bDRCEnable ? "LOSSY DRC              : ENABLED\n"
                                     : "LOSSY DRC              : DISABLED\n");
    }
    if (GetEncodeMode(KTLENC_MODE_LBR)) kINFO("LBR Encode             : ENABLED\n");
    // Before the set-up the asked value stands where the code will (31 less it).
    const int32_t dialnorm = Plan().m_bDerived ? Plan().m_nDialNormCode : Request().m_nDialNorm;
    // Code 0 is labelled OFF, and both branches print the code less 31: a derived code of 4 prints
    // -27 and code 0 prints -31.
    if (dialnorm != 0)
        kINFO("DIALOG NORMALIZATION   : %d\n", dialnorm - 31);
    else
        kINFO("DIALOG NORMALIZATION   : %d (OFF)\n", -31);
    kINFO("MEDIA TYPE             : %s\n", Request().m_sMediaTypeName.c_str());
    DumpMixingInfo();
    kINFO("\n");
}

// Step 9: whether mixing metadata go with this encode.
void Config_type::DumpMixingInfo() {
    const bool secondary = GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO);
    // Has to be tested first, because the next branch also accepts any secondary encode and would
    // report mixing as enabled or undefined for disc kind 0.
    if (Request().m_nDiscKind == 0 && secondary) {
        kINFO("MIXING Data            : DISABLED for HDDVD secondary encodes\n");
    } else if (secondary || GetEncodeMode(KTLENC_MODE_1TO1_MIXING_ASSET) ||
               GetEncodeMode(KTLENC_MODE_MIXING_ASSET)) {
        if (m_MixConfigs.empty()) {
            kINFO("MIXING Data            : None defined\n");
            return;
        }
        kINFO("MIXING Data            : ENABLED\n");
        // The one-to-one flag alone is not enough: an Lt/Rt encode or an undefined channel
        // configuration is still reported as not one-to-one.
        if (m_bOne2OneMixing && !GetEncodeMode(KTLENC_MODE_LTRT) &&
            !GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG))
            kINFO("MIXING Type            : One-to-One Mixing\n");
        else
            kINFO("MIXING Type            : NON One-to-One Mixing\n");
    } else if (!m_MixConfigs.empty()) {
        // Mixing configurations exist but no mode in force uses them. With none defined and no
        // such mode, nothing is printed.
        kINFO("MIXING Data            : DISABLED\n");
    }
}
