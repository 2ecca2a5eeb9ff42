/*
 * Manages the descriptor arrays of blocks and bus channels, and the state changes every module
 * shares. Only descriptors are allocated and freed here; the sample buffers and metadata they
 * point to stay with their owners. Module state climbs from closed through open to initialized,
 * and uninitialize steps it back down, dropping the callback and neighbour links on the way.
 */
#include "graph/internal/KtlModule.h"

KtlAudioMetadata::KtlAudioMetadata() {
    for (int i = 0; i < 8; ++i) {
        prmScale[i] = -1.0f;
        mixCoeff[i] = -1.0f;
    }
}

uint32_t KtlAudioMetadata::getDataSize(uint32_t dataType) {
    switch (dataType) {
    case 16:
        return 2;
    case 17:
        return 3;
    case 18:
    case 19:
        return 4;
    case 20:
        return 8;
    case 101:
    case 102:
        return 1;
    // These samples are held right-justified in int32_t words, so a 24-bit sample counts 4 bytes
    // here, not 3.
    case 832:
    case 1632:
    case 2432:
        return 4;
    default:
        return 0;
    }
}

KtlAudioData::KtlAudioData(uint32_t channels) {
    chBufArrayAlloc(channels);
}

KtlAudioData::~KtlAudioData() {
    chBufArrayFree();
}

void KtlAudioData::chBufArrayAlloc(uint32_t channels) {
    chBufArrayFree();
    if (channels == 0) return;
    chBufs = new KtlChBuf[channels]();
    // Set only after the allocation succeeds: if new throws, the block is still validly empty.
    chCnt = channels;
}

void KtlAudioData::chBufArrayFree() {
    delete[] chBufs;
    chBufs = nullptr;
    chCnt = 0;
}

void KtlAudioData::initialize() {
    // The pointer is dropped, not freed, so descriptors the block owns must go through
    // chBufArrayFree first.
    chBufs = nullptr;
    chCnt = 0;
    size = 0;
    metadata = nullptr;
}

KtlAudioChannel::~KtlAudioChannel() {
    bufArrayFree();
}

void KtlAudioChannel::bufArrayAlloc(uint32_t blocks) {
    bufArrayFree();
    if (blocks == 0) return;
    bufs = new KtlChBuf[blocks]();
    bufCnt = blocks;
}

void KtlAudioChannel::bufArrayFree() {
    delete[] bufs;
    bufs = nullptr;
    bufCnt = 0;
}

const char* const KtlModule::kBuildDate = "Dec  2 2010";
const char* const KtlModule::kBuildTime = "13:37:26";

KtlModule::KtlModule() {
    m_sBuild = std::string(kBuildDate) + ", " + kBuildTime;
    m_nState = STATE_CLOSED;
    KtlModule::uninitialize();
}

KtlModule::~KtlModule() = default;

int32_t KtlModule::open(KtlModuleData*) {
    m_nState = STATE_OPEN;
    return 0;
}

int32_t KtlModule::close() {
    m_nState = STATE_CLOSED;
    return 0;
}

int32_t KtlModule::initialize(KtlModuleData*) {
    m_nState = STATE_INITIALIZED;
    return 0;
}

int32_t KtlModule::uninitialize() {
    // Steps down one level from initialized to open; from any other state it ends closed, so a
    // second call in a row closes the module.
    m_nState = (m_nState == STATE_INITIALIZED) ? STATE_OPEN : STATE_CLOSED;
    m_nStatus = 0;
    m_pCallbackData = nullptr;
    m_pCallback = nullptr;
    m_pInput = nullptr;
    m_pOutput = nullptr;
    return 0;
}

int KtlModule::sendMessage(uint64_t valueA, int32_t code, uint64_t valueB, const char* text) {
    if (m_pCallback == nullptr) return 0;
    return m_pCallback(m_pCallbackData, valueA, code, valueB,
                       static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)));
}

void KtlModule::setIdentity(uint32_t id, const std::string& name) {
    m_nId = id;
    m_sName = name;
    m_nVersionMajor = 1;
    m_nVersionMinor = 0;
    m_nVersionRevision = 0;
}
