/*
 * Turns automation curves or a computed fade into attenuation values stamped on each block's
 * metadata. initialize copies the init record, sets the mode and, where automation is needed,
 * parses the file and checks the slot indices, so that operator() can use them unchecked.
 * Automation is looked up at the position in the block's metadata, whereas the fade runs on its
 * own count of samples passed, so its blocks must arrive in order from the start of the encode.
 * uninitialize restores the defaults and also serves the constructor, the destructor and a failed
 * initialize.
 */
#include "graph/KtlAAFFile.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "graph/GraphReport.h"

KtlAAFFile::KtlAAFFile() : KtlBasicModule(KTL_ERRBASE_AAFFILE) {
    setIdentity(KTL_MODULE_AAFFILE, "KTL AAF File Module");
    KtlAAFFile::uninitialize();
}

KtlAAFFile::~KtlAAFFile() {
    KtlAAFFile::uninitialize();
}

int32_t KtlAAFFile::uninitialize() {
    m_pParser.reset();
    m_sPath.clear();
    m_prmSlots.clear();
    m_mixSlots.clear();
    m_nMode = MODE_NONE;
    m_bMixing = false;
    m_nSlotCnt = 0;
    m_fPrmValue = 0.0f;
    m_fMixValue = 0.0f;
    m_bPositiveReported = false;
    m_nFadeState = 0;
    m_fAttenDb = 0.0f;
    m_dAttenLinear = 1.0;
    m_nEncodeLength = 0;
    m_nFadeDownLength = 0;
    m_nFadeUpStart = 0;
    m_nBlockSize = 0;
    m_nProcessed = 0;
    // A failed initialize gets here with the state still STATE_OPEN, so only this class's fields
    // are reset and the base call is skipped.
    if (m_nState == STATE_INITIALIZED) KtlModule::uninitialize();
    return 0;
}

int32_t KtlAAFFile::setPrmScaleMode(uint32_t flags) {
    // The mix bit is masked off, so flags 9 select mode 1. Combined bits 3, 5, 6 and 7 reach the
    // default. Zero leaves m_nMode as it was, which is MODE_NONE after uninitialize.
    switch (flags & 7) {
    case 0:
        return 0;
    case MODE_SINGLE:
    case MODE_MULTIPLE:
    case MODE_FADE:
        m_nMode = flags & 7;
        return 0;
    default:
        return ERR_SCALE_MODE;
    }
}

int32_t KtlAAFFile::getFrameRateError(int rateCode) {
    // The error names the file's rate, not the encode's: a file at code 3 gives 13022.
    if (rateCode >= 1 && rateCode <= 12) return ERR_RATE_FIRST + (rateCode - 1);
    return ERR_RATE_UNKNOWN;
}

int32_t KtlAAFFile::validatePrmScale() {
    // Stays 0 in fade mode or with mixing alone, where the check passes without any primary slots.
    size_t needed = 0;
    if (m_nMode == MODE_SINGLE) needed = 1;
    if (m_nMode == MODE_MULTIPLE) needed = 6;
    if (m_prmSlots.size() < needed) return ERR_PRM_INDICES;
    for (size_t i = 0; i < needed; ++i) {
        // Must come before the cast below, which would turn -1 into 4294967295 and report it as an
        // index beyond the file.
        if (m_prmSlots[i] < 0) return ERR_PRM_INDICES;
        if (uint32_t(m_prmSlots[i]) >= m_nSlotCnt) return ERR_PRM_INDEX;
    }
    return 0;
}

int32_t KtlAAFFile::validateMixCoeff() {
    if (m_mixSlots.size() < 5) return ERR_MIX_INDICES;
    for (size_t i = 0; i < 5; ++i) {
        if (m_mixSlots[i] < 0) return ERR_MIX_INDICES;
        if (uint32_t(m_mixSlots[i]) >= m_nSlotCnt) return ERR_MIX_INDEX;
    }
    return 0;
}

int32_t KtlAAFFile::initialize(KtlModuleData* initData) {
    if (m_nState != STATE_OPEN) return ERR_STATE;
    auto* init = dynamic_cast<KtlAAFFileInit*>(initData);
    // The cast also yields null for a null initData, so both cases return this error.
    if (init == nullptr) return ERR_INIT_OBJECT;

    auto fail = [this](int32_t rc) {
        uninitialize();
        return rc;
    };
    m_sPath = init->aafPath;
    m_prmSlots = init->prmScaleSlots;
    m_mixSlots = init->mixCoeffSlots;
    if (int32_t rc = setPrmScaleMode(uint32_t(init->scaleFlags)); rc != 0) return fail(rc);
    m_bMixing = (init->scaleFlags & kMixFlag) != 0;

    if (m_nMode == MODE_FADE) {
        m_fAttenDb = init->attenuationDb;
        // The dB value becomes an amplitude ratio of 1 or more: 20 dB gives 10.
        m_dAttenLinear = std::pow(10.0, double(m_fAttenDb) / 20.0);
        m_nEncodeLength = init->encodeLength;
        m_nFadeDownLength = init->fadeDownLength;
        // A fade-up longer than the encode starts at the encode's first sample.
        m_nFadeUpStart = init->fadeUpLength < m_nEncodeLength ? m_nEncodeLength - init->fadeUpLength : 0;
    }

    // A fade without mixing never opens the file, so its path may be empty.
    if (m_nMode == MODE_SINGLE || m_nMode == MODE_MULTIPLE || m_bMixing) {
        m_pParser.reset(new (std::nothrow) AutomParse());
        if (!m_pParser) return fail(ERR_PARSER_ALLOC);
        // parse takes a non-const char*, so it gets a writable copy.
        std::string path = m_sPath;
        if (m_pParser->parse(path.data()) != 0) return fail(ERR_PARSE);
        const int fileRate = m_pParser->GetTimecodeRateCode();
        if (fileRate != init->tcRateCode) return fail(getFrameRateError(fileRate));
        m_nSlotCnt = m_pParser->GetSlotCount();
        // Needs m_nSlotCnt from the parsed file, hence its place after the parse.
        if (int32_t rc = validatePrmScale(); rc != 0) return fail(rc);
        if (m_bMixing) {
            if (int32_t rc = validateMixCoeff(); rc != 0) return fail(rc);
        }
    }
    // Runs last, so the base class is not initialized when a check above has failed.
    return KtlModule::initialize(initData);
}

float KtlAAFFile::attenuationOf(uint32_t slot, uint64_t position) {
    const float v = m_pParser->GetValue(slot, position);
    if (v > 0.0f) {
        // One flag serves primary and mix values alike, so a whole run sends a single message
        // until uninitialize clears it.
        if (!m_bPositiveReported) {
            m_bPositiveReported = true;
            sendMessage(0, ERR_NOT_IMPLEMENTED, 0, kPositiveGainText);
        }
        return 0.0f;
    }
    return -v;
}

// A state machine that advances one step per block. Each state computes the value for the current
// block, then picks the next state by adding the first block's size to the position, so it assumes
// blocks of equal size.
void KtlAAFFile::prmFadeDownUpSimulation(KtlAudioData* block) {
    const uint64_t p = m_nProcessed;
    // The fade is linear in the square root of the ratio and squared again afterwards, so it ends
    // exactly at the requested attenuation.
    const double rootA = std::sqrt(m_dAttenLinear);
    bool print = true;
    switch (m_nFadeState) {
    case 0:
        m_nBlockSize = block->size;
        if (m_nFadeDownLength != 0) {
            m_fPrmValue = 0.0f;
            m_nFadeState = 1;
        } else {
            m_fPrmValue = m_fAttenDb;
            m_nFadeState = 3;
        }
        break;
    case 1: {
        // The fade-down position in single precision, as the fade has always been computed.
        const float g = float(p) / float(m_nFadeDownLength);
        // Halfway to 20 dB, rootA is 3.162 and x is 2.081, so the value is 20 * log10(4.331),
        // about 12.7 dB rather than 10.
        const double x = (1.0 - g) + g * rootA;
        m_fPrmValue = float(20.0 * std::log10(x * x));
        if (p + m_nBlockSize >= m_nFadeDownLength) m_nFadeState = 2;
        break;
    }
    case 2:
        m_fPrmValue = m_fAttenDb;
        m_nFadeState = (p + m_nBlockSize < m_nFadeUpStart) ? 3 : 4;
        break;
    case 3:
        // The held value does not change, so these blocks leave m_fPrmValue alone and print no
        // line.
        print = false;
        if (p + m_nBlockSize >= m_nFadeUpStart) m_nFadeState = 4;
        break;
    default: {
        // A fade-up of no length is released at once.
        const uint64_t span = m_nEncodeLength - m_nFadeUpStart;
        double g = span == 0 ? 1.0 : double(p - m_nFadeUpStart) / double(span);
        if (g > 1.0) g = 1.0;
        // Mirrors the fade-down: g runs from 0 at m_nFadeUpStart to 1 at the encode's end, taking
        // x from rootA back to 1, which is 0 dB.
        const double x = g + (1.0 - g) * rootA;
        m_fPrmValue = float(20.0 * std::log10(x * x));
        // p is the start of the block, so g is still below 1 in the last one; this forces the
        // encode to end fully released.
        if (p + m_nBlockSize >= m_nEncodeLength) m_fPrmValue = 0.0f;
        break;
    }
    }
    if (print) {
        char line[96];
        std::snprintf(line, sizeof line, "----- samples processed: %llu  gain dB: %g\n",
                      (unsigned long long)p, double(m_fPrmValue));
        graphreport::Report(0, line);
    }
    // Advances by the actual block size, after the value was computed for the block's first
    // sample.
    m_nProcessed += block->size;
}

void* KtlAAFFile::operator()(void* in) {
    auto* block = static_cast<KtlAudioData*>(in);
    if (block == nullptr) return nullptr;
    if (block->metadata == nullptr) throw KtlError(ERR_METADATA);
    KtlAudioMetadata& md = *block->metadata;

    if (m_nMode == MODE_SINGLE || m_nMode == MODE_MULTIPLE) {
        for (uint32_t i = 0; i < 6; ++i) {
            const float a = attenuationOf(uint32_t(m_prmSlots[i]), md.position);
            m_fPrmValue = a;
            // Single mode looks up one slot, copies it to all six channels and leaves the loop,
            // since m_prmSlots may hold just one entry.
            if (m_nMode == MODE_SINGLE) {
                for (uint32_t c = 0; c < 6; ++c)
                    md.prmScale[c] = a;
                break;
            }
            md.prmScale[i] = a;
        }
        // The flag is OR-ed in so that flags already set on the block survive.
        md.flags |= KTL_META_PRM_SCALES;
    } else if (m_nMode == MODE_FADE) {
        prmFadeDownUpSimulation(block);
        for (uint32_t c = 0; c < 6; ++c)
            md.prmScale[c] = m_fPrmValue;
        md.flags |= KTL_META_PRM_SCALES;
    }

    // Independent of the primary mode, so mix coefficients can accompany a fade or stand alone.
    if (m_bMixing) {
        for (uint32_t i = 0; i < 5; ++i) {
            m_fMixValue = attenuationOf(uint32_t(m_mixSlots[i]), md.position);
            md.mixCoeff[i] = m_fMixValue;
        }
        md.flags |= KTL_META_MIX_COEFFS;
    }
    return block;
}
