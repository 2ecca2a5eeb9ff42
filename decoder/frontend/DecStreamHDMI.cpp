// The requests of an HDMI frame's chunks applied to the stream decoder: a metadata chunk marks
// the stream, a command chunk selects the extension substream, the audio presentation and the
// replacement channel sets. A command is checked before it acts: one that names a substream or
// presentation the stream lacks, or a value out of range, is refused and the selection kept.
#include <algorithm>
#include <cstdio>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"

bool CKTLDecStream::HDMISelectionExists(unsigned extSS, unsigned pres) const {
    for (const CKTLDecSubStreamFrame& sub : m_Frame.subStreams)
        if (sub.nIndex == extSS) return pres < m_Search.SubStreamHeader(extSS).nuNumAudioPresent;
    return false;
}

void CKTLDecStream::ApplyHDMIRequest() {
    const KTLDecHDMIRequest& r = m_Frame.hdmi;
    if (r.bMetadata) SetDecStreamMode(KTLDEC_SMODE_HDMI_METADATA, true);
    if (!r.bCommand) return;
    if (r.bCommandRefused) {
        decreport::Say(
            "HDMI command refused: a replacement group outside 1 to 3 or a channel-set index above 15; "
            "the selection is kept.\n");
        return;
    }
    const int curExt = m_Config.nExtSSIndex;
    const int curPres = m_Config.nAudioPresentIndex;
    int ext = curExt, pres = curPres;
    if (r.bPresSelect) {
        if (!HDMISelectionExists(r.nExtSS, r.nPres)) {
            decreport::Say(
                "HDMI command refused: the stream has no audio presentation %u in extension substream %u; "
                "the selection is kept.\n",
                r.nPres, r.nExtSS);
            return;
        }
        ext = int(r.nExtSS);
        pres = int(r.nPres);
    }
    const bool same = ext == curExt && pres == curPres;
    int index[3] = {-1, -1, -1};
    if (same)
        GetDesiredActiveReplacementChSetIndex(index);
    else
        GetDefaultActiveReplacementChSetIndex(index);
    bool changed = !same;
    for (int g = 0; g < 3; ++g) {
        const int asked = r.nReplacement[g];
        if (asked < 0) continue;
        if (asked != 0 && asked != index[g]) {
            index[g] = asked;
            changed = true;
        } else if (asked == 0 && index[g] != -1) {
            index[g] = -1; // 0 takes back a designated set
            changed = true;
        }
    }
    if (!changed) return;
    Flush();
    m_Config.nExtSSIndex = ext;
    m_Config.nAudioPresentIndex = pres;
    SetDesiredActiveReplacementChSetIndex(index);
}
