/*
 * Wraps the encoder library as a graph module. Initialization builds an encoder from a
 * configuration stream and finds its input windows by channel label; those windows are lent to the
 * input bus, so samples arrive in the encoder without a copy here. Each block call then encodes
 * what the windows hold and returns a block pointing at the encoder's result buffer. Messages
 * raised inside an encoder call reach the module through a static callback and the list of live
 * modules, and a fault noted there fails the block call once the encoder returns.
 */
#include "graph/KtlHDEncoder.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <new>

#include "encoder/KTLEnc.h"
#include "graph/KtlAudioBus.h"
#include "lossless/SampleBin.h"

namespace {

// Held by encoderInit for its whole length, so that encoders are set up one at a time while the
// mutex exists.
pthread_mutex_t fMutex;
pthread_mutexattr_t fMutexAttr;
// Set only once the mutex is ready and cleared before it is destroyed, so a lock attempt outside
// that span is turned away instead of touching a dead mutex.
std::atomic<bool> fMutexExists{false};

// Live encoder modules, in order of opening; searched by the encoder's message callback from
// every job thread.
std::mutex fLiveLock;
// Not owned: open enters a module, and close or the destructor takes it out, each under fLiveLock.
std::vector<KtlHDEncoder*> fLiveModules;

// The message code of the encoder's saturation warning.
constexpr unsigned kSaturationCode = 0x20000;
// The encoder's warning that its output buffers disagree.
constexpr unsigned kBufferMismatchCode = 0x20001;

// A warning that means the stream written is not what was encoded: a frame that failed its own
// verification ("KTP ... <frame>") or an output size mismatch.
bool isStreamFault(unsigned code, const char* text) {
    // The tests run left to right and stop at the first mismatch, so a text shorter than four
    // characters is not read past its terminator. "KTP 12" matches, "KTPX" does not.
    return code == kBufferMismatchCode ||
           (text[0] == 'K' && text[1] == 'T' && text[2] == 'P' && text[3] == ' ');
}

// Holds the encoder mutex, when it exists, for one scope.
class EncoderMutexHold {
  public:
    // Without a mutex, or when locking fails, the scope runs unlocked and the destructor leaves
    // the mutex alone.
    EncoderMutexHold() : m_bHeld(KtlHDEncoder::lockEncoderMutex()) {}
    ~EncoderMutexHold() {
        if (m_bHeld) KtlHDEncoder::unlockEncoderMutex();
    }
    EncoderMutexHold(const EncoderMutexHold&) = delete;
    EncoderMutexHold& operator=(const EncoderMutexHold&) = delete;

  private:
    bool m_bHeld;
};

// Marks all eight entries as not sent yet. The array must hold at least eight floats.
void resetSent(float* values) {
    for (int i = 0; i < 8; ++i)
        values[i] = -1.0f;
}

} // namespace

// The index is shared with prmScale and mixCoeff in the metadata. The LFE label has to stay last,
// because the mix coefficients use only the first five.
const char* const KtlHDEncoder::kChannelLabels[6] = {"KTL_CHCFG_LEFT",       "KTL_CHCFG_RIGHT",
                                                     "KTL_CHCFG_CENTER",     "KTL_CHCFG_SRRD_LEFT",
                                                     "KTL_CHCFG_SRRD_RIGHT", "KTL_CHCFG_LFE_1"};

int KtlHDEncoder::mutexInitialize() {
    if (fMutexExists.load()) return 0;
    int rc = pthread_mutexattr_init(&fMutexAttr);
    if (rc != 0) {
        // The pthread calls return their error number and need not set errno, which is where
        // perror looks.
        errno = rc;
        perror("pthread_mutexattr_init_KtlHDEncoder");
        return rc;
    }
    rc = pthread_mutex_init(&fMutex, &fMutexAttr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_mutex_init_KtlHDEncoder");
        // Undoes the first step, so a later attempt starts from nothing.
        pthread_mutexattr_destroy(&fMutexAttr);
        return rc;
    }
    fMutexExists.store(true);
    return 0;
}

int KtlHDEncoder::mutexUninitialize() {
    // The exchange lets just one caller go on to destroy the mutex. No thread may still hold it at
    // that point.
    if (!fMutexExists.exchange(false)) return 0;
    int rc = pthread_mutex_destroy(&fMutex);
    pthread_mutexattr_destroy(&fMutexAttr);
    return rc;
}

// A false result means nothing is held, so unlockEncoderMutex must not be called after it.
bool KtlHDEncoder::lockEncoderMutex() {
    if (!fMutexExists.load()) return false;
    return pthread_mutex_lock(&fMutex) == 0;
}

void KtlHDEncoder::unlockEncoderMutex() {
    pthread_mutex_unlock(&fMutex);
}

bool KtlHDEncoder::encoderMutexExists() {
    return fMutexExists.load();
}

KtlHDEncoder::KtlHDEncoder() {
    setIdentity(KTL_MODULE_HDENCODER, "KTL HD Encoder Module");
    resetSent(m_rLastPrmScale);
    resetSent(m_rLastMixCoeff);
    // Gives the fields the same start values that a teardown leaves. The class name is spelled out
    // because a virtual call in a constructor or destructor does not reach a derived class anyway.
    KtlHDEncoder::uninitialize();
}

KtlHDEncoder::~KtlHDEncoder() {
    KtlHDEncoder::uninitialize();
    // A module deleted without close must not stay findable by the callback.
    std::lock_guard<std::mutex> hold(fLiveLock);
    for (auto it = fLiveModules.begin(); it != fLiveModules.end(); ++it) {
        if (*it == this) {
            fLiveModules.erase(it);
            break;
        }
    }
}

int32_t KtlHDEncoder::open(KtlModuleData* openData) {
    {
        // The lock covers only the list and is released before the base class runs. A module
        // listed without an encoder is passed over by the callback's search.
        std::lock_guard<std::mutex> hold(fLiveLock);
        fLiveModules.push_back(this);
    }
    return KtlModule::open(openData);
}

int32_t KtlHDEncoder::close() {
    {
        // From here on the callback no longer finds this module, so messages from its encoder are
        // dropped.
        std::lock_guard<std::mutex> hold(fLiveLock);
        for (auto it = fLiveModules.begin(); it != fLiveModules.end(); ++it) {
            if (*it == this) {
                fLiveModules.erase(it);
                break;
            }
        }
    }
    return KtlModule::close();
}

// Needs an opened module that is not yet initialized. The cast also turns away a null record or
// one of another type.
int32_t KtlHDEncoder::initialize(KtlModuleData* initData) {
    if (m_nState != STATE_OPEN) return ERR_STATE;
    auto* init = dynamic_cast<KtlHDEncoderInit*>(initData);
    if (init == nullptr) return ERR_INIT_OBJECT;
    const int32_t rc = encoderInit(*init);
    if (rc != 0) {
        // The text must be copied out first, because uninitialize clears it.
        init->errorText = m_sErrorText;
        uninitialize();
        return rc;
    }
    return KtlModule::initialize(initData);
}

// Also serves the constructor, the destructor and a failed initialize, so it has to work from any
// partly built state. The audio blocks go before the encoder because their channels point into its
// windows. The buses are forgotten too and must be assigned again before the next run.
int32_t KtlHDEncoder::uninitialize() {
    freeAudioData();
    int32_t result = 0;
    if (m_pEncoder != nullptr) {
        // The interface catches whatever the teardown throws.
        KTLEnc_DestroyEncoder(m_pEncoder);
        m_pEncoder = nullptr;
    }
    m_bTestDownMix = false;
    m_bEnd = false;
    m_sErrorText.clear();
    m_sLastSaturation.clear();
    m_sStreamFault.clear();
    m_stores.clear();
    m_pLastResult = nullptr;
    m_nChannelCnt = 0;
    m_nInputFrameSize = 0;
    m_nMaxOutputSize = 0;
    m_nLastPosition = 0;
    m_nLastSampleRate = 0;
    resetSent(m_rLastPrmScale);
    resetSent(m_rLastMixCoeff);
    m_pInBus = nullptr;
    m_pOutBus = nullptr;
    // In the other states the base class has nothing to undo for this module, so its uninitialize
    // is skipped.
    if (m_nState == STATE_INITIALIZED) KtlModule::uninitialize();
    return result;
}

// Returns at the first failing step and leaves the partly built encoder for initialize to tear
// down. Allocation failures and thrown texts become ERR_INIT; other exceptions pass through, with
// the mutex released by the hold.
int32_t KtlHDEncoder::encoderInit(KtlHDEncoderInit& init) {
    EncoderMutexHold hold;
    try {
        m_pEncoder = KTLEnc_CreateEncoder(&KtlHDEncoder::encCallback);
        if (m_pEncoder == nullptr) return ERR_CREATE;

        std::ifstream config(init.configFile, std::ios::in | std::ios::binary);
        if (!config.is_open()) return ERR_CONFIG_OPEN;
        if (KTLEnc_ParseConfigStream(m_pEncoder, &config) != 0) {
            m_sErrorText = KTLEnc_GetLastError(m_pEncoder);
            return ERR_CONFIG_PARSE;
        }
        if (KTLEnc_ValidateConfigStream(m_pEncoder) != 0) {
            m_sErrorText = KTLEnc_GetLastError(m_pEncoder);
            return ERR_CONFIG_INVALID;
        }
        m_bTestDownMix = KTLEnc_IsTestDownMixEncode(m_pEncoder);
        // The output side writes whatever a call returns: later blocks may be coded meanwhile.
        KTLEnc_SetOutputMayLag(m_pEncoder, true);

        // The order of the labels fixes the channel order of the input block: label c supplies the
        // window behind chBufs[c].
        m_nChannelCnt = static_cast<uint32_t>(init.labels.size());
        for (const std::string& label : init.labels) {
            CSampleBin<int>* bin = KTLEnc_GetDataIn(m_pEncoder, label);
            if (bin == nullptr || bin->m_Window.m_pData == nullptr) {
                // No window for this label: nothing may be built on windows that do not exist.
                m_stores.clear();
                m_sErrorText = "Could not find (" + label + ")";
                return ERR_INPUT_BUFFER;
            }
            // The first label's window sets the frame size, which then serves as the capacity of
            // every channel.
            if (m_stores.empty()) m_nInputFrameSize = bin->m_Window.m_nuNumElements;
            m_stores.push_back(bin);
        }
        if (m_stores.empty() || m_nInputFrameSize == 0) {
            m_sErrorText = "The configuration gives no input window";
            return ERR_INPUT_BUFFER;
        }
        if (!inputWidthsMatch()) return ERR_CONFIG_INVALID;
        if (allocAudioData() != 0) {
            m_sErrorText = KTLEnc_GetLastError(m_pEncoder);
            return ERR_AUDIO_DATA;
        }
        // Three bytes per sample is the fallback when the width cannot be read or is not 8, 16 or
        // 24; a 20-bit set, for example, is sized as 3 bytes.
        unsigned bits = 0;
        uint32_t bytes = 3;
        if (KTLEnc_GetChSetBitsPerSampleByChIndex(m_pEncoder, 0, &bits) &&
            (bits == 8 || bits == 16 || bits == 24))
            bytes = bits / 8;
        m_nMaxOutputSize = calculateKtlFrameSizeMax(bytes, m_nInputFrameSize, m_nChannelCnt);
        return 0;
    } catch (const std::bad_alloc&) {
        m_sErrorText = "encoder allocation error";
        return ERR_INIT;
    } catch (const char* text) {
        m_sErrorText = text != nullptr ? text : "";
        return ERR_INIT;
    }
}

// The audio file input writes every channel at the one depth of the input files, which the job
// makes that of the first channel set, while the encoder takes each set's samples at the set's
// own width: a set of another width would be coded from samples of the wrong size (a narrower
// one would fail at its first frame).
bool KtlHDEncoder::inputWidthsMatch() {
    // Compares each further input channel with channel 0. When the first width cannot be read
    // there is nothing to compare with and the configuration passes; a channel whose own width
    // cannot be read is skipped.
    unsigned first = 0;
    if (!KTLEnc_GetChSetBitsPerSampleByChIndex(m_pEncoder, 0, &first)) return true;
    char** names = KTLEnc_GetNamesOut(m_pEncoder);
    const unsigned channels = KTLEnc_GetNumInChannels(m_pEncoder);
    for (unsigned i = 1; i < channels && names != nullptr && names[i] != nullptr; ++i) {
        unsigned bits = 0;
        if (!KTLEnc_GetChSetBitsPerSampleByChIndex(m_pEncoder, i, &bits) || bits == first) continue;
        // The part from the last dot on is cut from the name, so "x.y" is reported as "x"; a name
        // without a dot is kept whole.
        const std::string name = names[i], firstName = names[0];
        m_sErrorText = "Channel set " + name.substr(0, name.rfind('.')) + " has " + std::to_string(bits) +
                       " bits per sample; the input reaches every channel set at the " +
                       std::to_string(first) + " bits of the first channel set (" +
                       firstName.substr(0, firstName.rfind('.')) + ")";
        return false;
    }
    return true;
}

// Takes the raw PCM size plus a tenth, then goes up to a multiple of 32. With 3 bytes, 512 samples
// and 6 channels: raw 9216, margin 922, sum 10138, result 316 * 32 + 32 = 10144. A sum already
// divisible by 32 still gains another 32.
uint32_t KtlHDEncoder::calculateKtlFrameSizeMax(uint32_t bytesPerSample, uint32_t frameSize,
                                                uint32_t channels) {
    const uint32_t raw = bytesPerSample * frameSize * channels;
    const auto margin = static_cast<uint32_t>(std::ceil(float(raw) * 0.1f));
    return ((raw + margin) / 32u) * 32u + 32u;
}

// Builds block descriptors, not sample storage: the input channels point straight at the encoder's
// windows, and the single output channel is pointed at the result in each block call. If the
// second allocation fails, the first block is released again.
int32_t KtlHDEncoder::allocAudioData() {
    try {
        m_pInData = new KtlAudioData(m_nChannelCnt);
        m_pOutData = new KtlAudioData(1);
    } catch (const std::bad_alloc&) {
        freeAudioData();
        return ERR_AUDIO_DATA;
    }
    for (uint32_t c = 0; c < m_nChannelCnt; ++c) {
        m_pInData->chBufs[c].pData = m_stores[c]->m_Window.m_pData;
        m_pInData->chBufs[c].nCapacity = m_nInputFrameSize;
        m_pInData->chBufs[c].nValid = 0;
    }
    // Both records are members of the module, so they outlive the blocks that refer to them.
    m_pInData->metadata = &m_inMeta;
    m_pOutData->metadata = &m_outMeta;
    return 0;
}

// Resetting the pointers makes a repeated call harmless.
void KtlHDEncoder::freeAudioData() {
    delete m_pInData;
    m_pInData = nullptr;
    delete m_pOutData;
    m_pOutData = nullptr;
}

int32_t KtlHDEncoder::assignBus(uint32_t port, KtlModuleBus* bus) {
    if (bus == nullptr) return ERR_BUS_INVALID;
    if (port == 1) {
        m_inBuses.push_back(bus);
        m_pInBus = bus;
        // Publishes the input block at once, which works only after initialize has built it.
        // Assign the input bus after initialize, so that the module before this one has windows to
        // fill for the first block; later ones are published by rearmInputBlock.
        if (m_pInData != nullptr) setAudioDataIn(m_pInData);
        return 0;
    }
    if (port == 2) {
        m_outBuses.push_back(bus);
        m_pOutBus = bus;
        return 0;
    }
    return ERR_BUS_PORT;
}

// Passes on only values that differ from the last ones sent, and only for the groups whose flag is
// set. It runs before the block is encoded, so the encoder has the new values first.
void KtlHDEncoder::applyMetadata(const KtlAudioMetadata& meta) {
    std::string matrix = kMixMatrix;
    if ((meta.flags & KTL_META_PRM_SCALES) != 0) {
        for (int i = 0; i < 6; ++i) {
            const float v = meta.prmScale[i];
            if (v == m_rLastPrmScale[i]) continue; // a NaN always differs
            std::string channel = kChannelLabels[i];
            KTLEnc_UpdateMatrixPrmScale(m_pEncoder, matrix, channel, v);
            m_rLastPrmScale[i] = v;
        }
    }
    if ((meta.flags & KTL_META_MIX_COEFFS) != 0) {
        // Five coefficients, one for each label except the LFE.
        for (int i = 0; i < 5; ++i) {
            const float v = meta.mixCoeff[i];
            if (v == m_rLastMixCoeff[i]) continue;
            std::string output = "c";
            std::string input = kChannelLabels[i];
            KTLEnc_UpdateMatrixMixCoeff(m_pEncoder, matrix, output, input, v);
            m_rLastMixCoeff[i] = v;
        }
    }
    // Unlike the values above, this is not compared with an earlier one: each block that carries a
    // nonzero branch point makes the call.
    if ((meta.flags & KTL_META_BRANCH_POINT) != 0 && meta.branchPoint != 0)
        KTLEnc_EnableBranchPoint(m_pEncoder);
}

// Hands the emptied windows back to the input bus for the next block. Without it the next samples
// would go to the old window addresses.
void KtlHDEncoder::rearmInputBlock() {
    for (uint32_t c = 0; c < m_nChannelCnt; ++c) {
        // The encoder moves its windows after every call.
        m_pInData->chBufs[c].pData = m_stores[c]->m_Window.m_pData;
        m_pInData->chBufs[c].nValid = 0;
    }
    m_inMeta.valid = 0;
    setAudioDataIn(m_pInData);
}

void KtlHDEncoder::setAudioDataIn(KtlAudioData* data) {
    // A missing bus or one of another type is ignored without an error.
    auto* pcm = dynamic_cast<KtlAudioBus*>(m_pInBus);
    if (pcm != nullptr) pcm->setAudioData(KtlAudioBus::SIDE_WRITE, data);
}

KtlAudioData* KtlHDEncoder::getAudioDataOut() {
    // After initialize the module's own block is used; the bus is asked only when there is none.
    if (m_pOutData != nullptr) return m_pOutData;
    auto* bus = dynamic_cast<KtlAudioBus*>(m_pOutBus);
    if (bus == nullptr) throw KtlError(int32_t(KTL_ERRBASE_ENCODER) + int32_t(KTL_ERR_BUS_UNASSIGNED));
    KtlAudioData* block = nullptr;
    const int32_t rc = bus->getAudioData(KtlAudioBus::SIDE_WRITE, block);
    if (rc != 0) throw KtlError(rc);
    return block;
}

void* KtlHDEncoder::operator()(void* in) {
    // Calls after the last block give null, which tells the following modules that the stream is
    // over.
    if (m_bEnd) return nullptr;
    if (m_pEncoder == nullptr || m_pInData == nullptr) throw KtlError(ERR_STATE);
    // Only the size and the metadata are read from the block. Its samples are already in the
    // encoder's windows.
    auto* block = static_cast<KtlAudioData*>(in);
    CBuffer<char>* result = nullptr;
    if (block != nullptr) {
        if (block->metadata != nullptr) {
            // Kept before encoding, because a saturation message raised inside the call is stamped
            // with this position.
            m_nLastPosition = block->metadata->position;
            m_nLastSampleRate = block->metadata->sampleRate;
            applyMetadata(*block->metadata);
        }
        // A short block is the last one.
        if (block->size != m_nInputFrameSize) m_bEnd = true;
        // With a window of 512, a stream of 1300 samples comes as 512, 512 and 276, and the third
        // call ends it. A stream of 1024 has no short block, so the null input ends it with a call
        // for zero samples.
        result = KTLEnc_EncodeFrame(m_pEncoder, m_bEnd, block->size);
        rearmInputBlock();
    } else {
        m_bEnd = true;
        result = KTLEnc_EncodeFrame(m_pEncoder, true, 0);
    }
    if (result == nullptr) {
        // The interface returns no buffer only when the encoder failed inside the call.
        m_sErrorText = KTLEnc_GetLastError(m_pEncoder);
        relayMessage(0, m_sErrorText.c_str());
        throw KtlError(ERR_ENCODE_FRAME);
    }
    // A frame that failed its own check, or an output size mismatch, fails the encode.
    if (!m_sStreamFault.empty()) {
        m_sErrorText = m_sStreamFault;
        throw KtlError(ERR_ENCODE_FRAME);
    }
    m_pLastResult = result;

    KtlAudioData* out = getAudioDataOut();
    // A downmix test yields only the saturation flag. The block is empty but not null, so later
    // modules do not take it for the end of the stream.
    if (m_bTestDownMix) {
        m_outMeta.dmixSaturation = KTLEnc_GetDownMixSaturateFlag(m_pEncoder) ? 1 : 0;
        out->size = 0;
        out->chBufs[0].pData = nullptr;
        out->chBufs[0].nValid = 0;
    } else {
        // The bytes are lent from the encoder's result buffer, not copied.
        out->size = result->m_nuBytesUsed;
        out->chBufs[0].pData = result->m_pData;
        out->chBufs[0].nValid = result->m_nuBytesUsed;
        out->chBufs[0].nCapacity = result->m_nuBytesUsed;
    }
    if (out->metadata != nullptr) out->metadata->valid = 1;
    return out;
}

// Shared by the header and appendix getters. The output is emptied first, so a failure leaves a
// null pointer and length 0. On success it points into the encoder's buffer, which the caller must
// not free or use after uninitialize.
int32_t KtlHDEncoder::lendBuffer(CBuffer<char>* (*get)(CEnc*), int32_t error, KtlDataBuffer& out) {
    out = KtlDataBuffer{};
    CBuffer<char>* b = get(m_pEncoder);
    if (b == nullptr) {
        m_sErrorText = m_pEncoder != nullptr ? KTLEnc_GetLastError(m_pEncoder) : "";
        return error;
    }
    out.pData = reinterpret_cast<const uint8_t*>(b->m_pData);
    out.nLength = b->m_nuBytesUsed;
    return 0;
}

int32_t KtlHDEncoder::getHeader(KtlDataBuffer& out) {
    return lendBuffer(&KTLEnc_GetKTLHDHeader, ERR_GET_HEADER, out);
}

int32_t KtlHDEncoder::getAppendix(KtlDataBuffer& out) {
    return lendBuffer(&KTLEnc_GetKTLHDAppendix, ERR_GET_APPENDIX, out);
}

// The length of md5Text is not passed on, so the caller's array must have room for the encoder's
// text and its terminator. ERR_GET_MD5 means the check could not be started, ERR_MD5 that it
// failed.
int32_t KtlHDEncoder::getMD5(const std::string& path, char* md5Text) {
    if (md5Text == nullptr) return ERR_GET_MD5;
    md5Text[0] = '\0';
    if (m_pEncoder == nullptr) return ERR_GET_MD5;
    if (!KTLEnc_VerifyMedia(m_pEncoder, path, md5Text)) {
        // Drops whatever the failed check left there, so the caller cannot show it as a proven
        // MD5.
        md5Text[0] = '\0';
        m_sErrorText = KTLEnc_GetLastError(m_pEncoder);
        return ERR_MD5;
    }
    return 0;
}

int32_t KtlHDEncoder::getMode(Mode& mode) {
    if (m_pEncoder == nullptr) return ERR_GET_MODE;
    // DVD is what remains when neither of the two queries says yes. On an error the caller's mode
    // is left untouched.
    if (KTLEnc_IsKTLHDEncode(m_pEncoder))
        mode = MODE_KTLHD;
    else if (KTLEnc_IsCDEncode(m_pEncoder))
        mode = MODE_MUSIC_DISC;
    else
        mode = MODE_DVD;
    return 0;
}

std::string KtlHDEncoder::saturationMessage(uint64_t position, uint32_t sampleRate) {
    // Whole seconds, rounded down: position 176448000 at 48000 Hz is 3676 s, shown as 01:01:16.
    // Before any metadata has come the rate is 0 and the time reads 00:00:00.
    const uint64_t seconds = sampleRate == 0 ? 0 : position / sampleRate;
    const uint64_t hours = seconds / 3600;
    const uint64_t minutes = (seconds - hours * 3600) / 60;
    const uint64_t secs = seconds - hours * 3600 - minutes * 60;
    char text[96];
    std::snprintf(text, sizeof text, "Saturation in downmix at %02u:%02u:%02u\n", unsigned(hours),
                  unsigned(minutes), unsigned(secs));
    return text;
}

// Messages without a receiver or without text are dropped; the others end in a line break.
void KtlHDEncoder::relayMessage(unsigned int code, const char* text) {
    if (m_pCallback == nullptr || text == nullptr || text[0] == '\0') return;
    std::string line = text;
    if (line.back() != '\n') line += '\n';
    // The text travels as an integer holding the address of a local string, so the receiver must
    // copy it before returning.
    m_pCallback(m_pCallbackData, 0, ERR_NOT_IMPLEMENTED, code,
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(line.c_str())));
}

// The owner passed in is the encoder, not the module, hence the search. Messages raised while the
// encoder is still being created find no module, as m_pEncoder is not set yet.
void KtlHDEncoder::encCallback(void* owner, unsigned int code, char* text) {
    if (text == nullptr) return;
    KtlHDEncoder* module = nullptr;
    {
        // The lock is released before anything is relayed, so the owner's callback does not run
        // under it and other jobs are not held up.
        std::lock_guard<std::mutex> hold(fLiveLock);
        for (KtlHDEncoder* m : fLiveModules) {
            if (m->m_pEncoder != nullptr && static_cast<void*>(m->m_pEncoder) == owner) {
                module = m;
                break;
            }
        }
    }
    // The callback runs on the module's own job thread (inside its encoder calls), so the module
    // found stays alive while it is used here.
    if (module == nullptr) return;
    if (text[0] == 'S' || code == kSaturationCode) {
        // The downmix test reports saturation through its own report.
        if (module->m_bTestDownMix) return;
        // Only an immediate repeat of the same text is dropped; the comparison uses the encoder's
        // own text, not the time-stamped message built from it.
        if (module->m_sLastSaturation == text) return;
        module->m_sLastSaturation = text;
        const std::string msg = saturationMessage(module->m_nLastPosition, module->m_nLastSampleRate);
        module->relayMessage(code, msg.c_str());
        return;
    }
    // The first fault is kept as the reason for the failure. Later ones are still relayed but do
    // not replace it.
    if (isStreamFault(code, text) && module->m_sStreamFault.empty()) module->m_sStreamFault = text;
    module->relayMessage(code, text);
}
