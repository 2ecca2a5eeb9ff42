/*
 * Walks a sorted list of timecodes in step with the audio blocks and marks the blocks that contain
 * one. initialize() opens the list and moves to the first entry inside the encode; from then on
 * one entry is held as the current position. Each block is compared with that entry, and a match
 * puts its text in the report list and reads the next. A null block sends the collected report, so
 * it has to come before uninitialize(), which clears the list.
 */
#include "graph/KtlBranchPt.h"

#include <fcntl.h>

#include <cstdio>
#include <new>

#include "graph/GraphReport.h"

namespace {

const char* const kHeading = "\nBRANCH POINTS\n";
const char* const kRule = "------------------------------------------------------\n";
const char* const kSingleClip = "Seamless Branching Single Clip\n\n";
const char* const kNotUsed1 =
    "\nNote: One or more branch points specified within the CSV file were not used during "
    "encoding.\n";
const char* const kNotUsed2 =
    "Please refer to the CSV File Import Supplement within the VRO User Manual for additional "
    "information.\n";

bool isBlank(int c) {
    return c == ' ' || c == '\t';
}

} // namespace

KtlBranchPt::KtlBranchPt() : KtlBasicModule(KTL_ERRBASE_BRANCHPT) {
    setIdentity(KTL_MODULE_BRANCHPT, "KTL Branch Point Module");
    KtlBranchPt::uninitialize();
}

KtlBranchPt::~KtlBranchPt() {
    KtlBranchPt::uninitialize();
}

int32_t KtlBranchPt::uninitialize() {
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    m_pTc.reset();
    m_sPath.clear();
    m_bSingleClip = false;
    m_bFinished = false;
    m_bFirstMarked = false;
    m_bReported = false;
    m_nBranchPt = 0;
    // No list entry is expected at this value, so a first entry at position 0 is not taken for a
    // repeat.
    m_nPrevBranchPt = UINT64_MAX;
    m_sEntry.clear();
    m_nSkipped = 0;
    m_reportList.clear();
    // A failed initialize() also comes through here while the state is still open; the base is
    // then left alone and initialize() can be tried again.
    if (m_nState == STATE_INITIALIZED) KtlModule::uninitialize();
    return 0;
}

int32_t KtlBranchPt::initialize(KtlModuleData* initData) {
    if (m_nState != STATE_OPEN) return ERR_STATE;
    auto* init = dynamic_cast<KtlBranchPtInit*>(initData);
    if (init == nullptr) return ERR_INIT_OBJECT;
    m_sPath = init->listPath;
    // Single-clip mode opens no file and makes no calculator, so nothing on its path may call
    // getNextBranchPt().
    if (m_sPath.empty()) {
        m_bSingleClip = true;
        return KtlModule::initialize(initData);
    }

    int32_t rc = 0;
    // Only a regular file is read: opening a pipe would wait for a writer.
    m_pFile = openRegularFile(m_sPath, O_RDONLY, "r");
    if (m_pFile == nullptr) rc = ERR_OPEN;
    // The order matters: setInitialBranchPt() reads from the open file and converts with the
    // calculator that timecodeInit() makes.
    if (rc == 0) rc = timecodeInit(init);
    if (rc == 0) rc = setInitialBranchPt(init);
    if (rc == 0) {
        // The report begins with the encode's start when the first entry used is not at it.
        try {
            const std::string start = m_pTc->SamplesToTimecode(init->encodeStart + 1, false, 0) + "\n";
            // m_sEntry ends in a line feed, which is why start was given one before the two are
            // compared.
            if (start != m_sEntry) m_reportList.push_back(start);
        } catch (const std::bad_alloc&) {
            rc = ERR_STRING_ALLOC;
        }
    }
    if (rc != 0) {
        uninitialize();
        return rc;
    }
    return KtlModule::initialize(initData);
}

int32_t KtlBranchPt::timecodeInit(KtlBranchPtInit* init) {
    try {
        m_pTc = std::make_unique<TCmath>();
    } catch (const std::bad_alloc& e) {
        char text[256];
        std::snprintf(text, sizeof text, "Error: module allocation\n%s\n", e.what());
        graphreport::Report(ERR_TCMATH_ALLOC, text);
        return ERR_TCMATH_ALLOC;
    }
    try {
        m_pTc->SetTimecodeRate(init->tcRateCode);
    } catch (const char*) {
        return ERR_RATE;
    }
    // Without a clock every timecode would convert to position 0.
    if (init->tcClock == 0) return ERR_RATE;
    m_pTc->SetTimecodeClock(init->tcClock);
    return 0;
}

// Reads character by character and treats CR and LF each as a line end. For "01:00:00:00 \r\n" the
// CR ends the entry and returns 1; the next call meets the LF as an empty line and skips it. A
// last line without a line end still counts, and the call after it returns 0.
int KtlBranchPt::readEntry(std::string& entry) {
    for (;;) {
        entry.clear();
        bool any = false;
        bool blankSeen = false;
        int c;
        while ((c = std::fgetc(m_pFile)) != EOF && c != '\n' && c != '\r') {
            any = true;
            if (isBlank(c)) {
                // Blanks may follow the timecode, never precede it.
                if (entry.empty()) return -2;
                blankSeen = true;
                continue;
            }
            if (blankSeen) return -2;
            entry.push_back(char(c));
            if (entry.size() > kMaxEntry) return -2;
        }
        // fgetc gives EOF for a failure as well as for the end, so the error flag is tested before
        // EOF is taken as the end of the list.
        if (std::ferror(m_pFile)) return -1;
        if (!any) {
            if (c == EOF) return 0;
            continue; // an empty line, or the LF of a CR LF pair
        }
        // Eleven characters is the length of HH:MM:SS:FF; whether they form a valid timecode is
        // left to CheckTimecode().
        return entry.size() == 11 ? 1 : -2;
    }
}

int32_t KtlBranchPt::getNextBranchPt() {
    std::string entry;
    for (;;) {
        const int r = readEntry(entry);
        if (r == 0) return ERR_EOF;
        if (r == -1) return ERR_READ;
        if (r < 0 || m_pTc->CheckTimecode(entry) != 0) return ERR_INVALID;
        const uint64_t position = m_pTc->TimecodeToSamples(entry).samples;
        m_nBranchPt = position;
        m_sEntry = entry + "\n";
        // Only neighbouring repeats are dropped here. An entry that goes back in time is accepted
        // and shows up later, when a block finds it behind its own position.
        if (position == m_nPrevBranchPt) continue;
        m_nPrevBranchPt = position;
        return 0;
    }
}

int32_t KtlBranchPt::setInitialBranchPt(KtlBranchPtInit* init) {
    int32_t rc = getNextBranchPt();
    if (rc == ERR_EOF) return ERR_NO_ENTRY;
    if (rc != 0) return rc;
    // With an encode start of 48000 and entries at 0 and 48000, the first is counted as skipped
    // and the second stays current.
    while (m_nBranchPt < init->encodeStart) {
        ++m_nSkipped;
        rc = getNextBranchPt();
        if (rc == ERR_EOF) return ERR_NO_ENTRY;
        if (rc != 0) break;
    }
    if (m_nBranchPt >= init->encodeEnd) return ERR_NO_ENTRY;
    return rc;
}

void KtlBranchPt::report(const char* text) {
    sendMessage(0, 0, 0, text);
}

void* KtlBranchPt::operator()(void* in) {
    auto* block = static_cast<KtlAudioData*>(in);
    if (block == nullptr) {
        // The end of the stream may arrive more than once; the section is reported once.
        if (m_bReported) return nullptr;
        m_bReported = true;
        report(kHeading);
        report(kRule);
        if (m_bSingleClip) {
            report(kSingleClip);
            return nullptr;
        }
        while (!m_reportList.empty()) {
            report(m_reportList.front().c_str());
            m_reportList.pop_front();
        }
        // m_bFinished is set only once the list has run out, so entries left over after the last
        // block bring up the note just as skipped ones do.
        if (m_nSkipped != 0 || !m_bFinished) {
            report(kNotUsed1);
            report(kNotUsed2);
        }
        const std::string used = "\nCSV File used = " + m_sPath + "\n\n";
        report(used.c_str());
        return nullptr;
    }
    if (block->metadata == nullptr) throw KtlError(ERR_METADATA);
    KtlAudioMetadata& md = *block->metadata;
    // After the last entry, blocks pass with their metadata untouched: the flag is not set on
    // them.
    if (m_bFinished) return block;

    if (m_bSingleClip) {
        md.flags |= KTL_META_BRANCH_POINT;
        md.branchPoint = 1;
        m_bFinished = true;
        return block;
    }

    // The current entry may not lie behind the block. With blocks of 1024 samples and entries at
    // 100 and 900, block 0 uses up 100 and makes 900 current; the block at 1024 then finds it
    // behind and throws.
    if (m_nBranchPt < md.position) throw KtlError(ERR_SEQUENCE);
    md.flags |= KTL_META_BRANCH_POINT;
    // The block's end is exclusive: an entry at 1024 belongs to the block that starts there, not
    // to the one covering 0 to 1023.
    if (m_nBranchPt >= md.position + block->size) {
        md.branchPoint = 0;
    } else {
        md.branchPoint = 1;
        try {
            m_reportList.push_back(m_sEntry);
        } catch (const std::bad_alloc&) {
            throw KtlError(ERR_STRING_ALLOC);
        }
        const int32_t rc = getNextBranchPt();
        // At the end of the list m_nBranchPt still holds the entry just used, so m_bFinished must
        // stop later blocks from being compared with it.
        if (rc == ERR_EOF) {
            m_bFinished = true;
        } else if (rc != 0) {
            throw KtlError(rc);
        }
    }
    // This runs after the comparison so that it can overrule a 0. It uses up no entry: one further
    // on stays current for its own block.
    if (!m_bFirstMarked) {
        md.branchPoint = 1;
        m_bFirstMarked = true;
    }
    return block;
}
