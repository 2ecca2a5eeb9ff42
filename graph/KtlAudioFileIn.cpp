#include "graph/KtlAudioFileIn.h"

#include <algorithm>
#include <new>

#include "graph/AiffIO.h"
#include "graph/WaveIO.h"

KtlAudioFileIn::KtlAudioFileIn() {
  setIdentity(KTL_MODULE_AUDIOFILEIN, "KTL Audio File Input Processing Module");
  KtlAudioFileIn::uninitialize();
}

KtlAudioFileIn::~KtlAudioFileIn() {
  // Normally the owner has uninitialised the module already; release the files regardless.
  KtlAudioFileIn::uninitialize();
}

int32_t KtlAudioFileIn::uninitialize() {
  for (PCMIO* f : m_files) {
    if (f != nullptr) {
      f->close();
      delete f;
    }
  }
  m_files.clear();
  m_fileNames.clear();
  m_fileChannels.clear();
  m_route.clear();
  m_extraChannel.clear();
  m_extraChannel.shrink_to_fit();
  m_bExtraChannel = false;
  m_buses.clear();
  m_nFiles = 0;
  m_nChannelCnt = 0;
  m_nBitDepth = 0;
  m_nSampleRate = 0;
  m_nFileSampleCnt = 0;
  m_bSsmValid = false;
  m_nSsm = 0;
  m_nTimeBase = 0;
  m_nStartOffset = 0;
  m_nEndOffset = 0;
  m_nWholeLastBlock = 1;
  m_nDelivered.store(0);
  m_bEndReached = false;
  m_nBlockSize = 0;
  m_nShift = 0;
  m_nFaultIndex = 0;
  m_sReadFaultFile.clear();
  if (m_nState == STATE_INITIALIZED) KtlModule::uninitialize();
  return 0;
}

int32_t KtlAudioFileIn::initialize(KtlModuleData* initData) {
  if (m_nState != STATE_OPEN) return ERR_STATE;
  auto* init = dynamic_cast<KtlAudioFileInInit*>(initData);
  if (init == nullptr) return ERR_INIT_OBJECT;

  m_nFaultIndex = 0;
  init->faultFile.clear();
  m_nTimeBase = init->timeBase;
  m_nStartOffset = init->startOffset;
  m_nEndOffset = init->endOffset;
  m_nWholeLastBlock = init->wholeLastBlock;

  int32_t rc = 0;
  uint32_t index = 0;
  if (init->fileNames.empty()) rc = ERR_NO_FILES;
  for (index = 0; rc == 0 && index < init->fileNames.size(); ++index) {
    const std::string& name = init->fileNames[index];
    PCMIO::FileType type;
    PCMIO::getFileType(name, type);
    PCMIO* file = nullptr;
    if (type == PCMIO::FT_WAVE) {
      file = new (std::nothrow) WaveIO(kFileErrorBase);
      if (file == nullptr) rc = ERR_WAVE_ALLOC;
    } else if (type == PCMIO::FT_AIFF) {
      file = new (std::nothrow) AiffIO(kFileErrorBase);
      if (file == nullptr) rc = ERR_AIFF_ALLOC;
    } else {
      rc = ERR_FILE_TYPE;
    }
    if (rc != 0) break;
    m_files.push_back(file);
    m_fileNames.push_back(name);
    m_fileChannels.push_back(0);
    rc = file->openRead(name);
    if (rc != 0) break;
    const uint32_t channels = file->getChannelCnt();
    m_fileChannels.back() = channels;
    m_nChannelCnt += channels;
    if (index == 0) {
      m_nBitDepth = file->getBitDepth();
      m_nSampleRate = file->getSampleRate();
    } else if (file->getBitDepth() != m_nBitDepth) {
      rc = ERR_BITDEPTHS;
      break;
    } else if (file->getSampleRate() != m_nSampleRate) {
      rc = ERR_SAMPLERATES;
      break;
    }
    if (!m_bSsmValid) {
      uint64_t ssm = 0;
      if (file->getSSM(ssm) == 0) {
        m_bSsmValid = true;
        m_nSsm = ssm;
      }
    }
    m_nFileSampleCnt = std::max(m_nFileSampleCnt, file->getSampleCnt());
    if (m_nStartOffset != 0) {
      int32_t s = file->seekSamples(m_nStartOffset);
      // Starting beyond this file's last frame is fine: it then delivers zeros.
      if (s != 0 && s != kFileErrorBase + PCMIO::PCM_SEEK_RANGE) {
        rc = s;
        break;
      }
    }
  }
  m_nFiles = static_cast<uint32_t>(m_files.size());

  if (rc == 0) {
    if (m_nStartOffset > m_nFileSampleCnt ||
        (m_nEndOffset != 0 && m_nEndOffset < m_nStartOffset) ||
        (m_nEndOffset != 0 && m_nEndOffset - 1 > m_nFileSampleCnt))
      rc = ERR_START_END;
  }
  if (rc == 0) {
    try {
      m_route.assign(m_nChannelCnt, nullptr);
    } catch (const std::bad_alloc&) {
      rc = ERR_ROUTING_ALLOC;
    }
  }
  if (rc != 0) {
    const uint32_t fault = index;
    uninitialize();
    m_nFaultIndex = fault;
    // Past the last file the failure is the set's (offsets, allocation), not one file's.
    if (fault < init->fileNames.size()) init->faultFile = init->fileNames[fault];
    return rc;
  }
  return KtlModule::initialize(initData);
}

int32_t KtlAudioFileIn::getSettings(KtlModuleData* settings) {
  if (m_nState != STATE_INITIALIZED) return ERR_STATE;
  auto* s = dynamic_cast<KtlAudioFileInSettings*>(settings);
  if (s == nullptr) return ERR_PARAMETER_OBJECT;
  s->channelCnt = m_nChannelCnt;
  s->bitDepth = m_nBitDepth;
  s->sampleRate = m_nSampleRate;
  s->sampleCnt = (m_nEndOffset != 0 ? m_nEndOffset : m_nFileSampleCnt) - m_nStartOffset;
  s->fileSampleCnt = m_nFileSampleCnt;
  s->ssmValid = m_bSsmValid ? 1 : 0;
  s->ssm = m_nSsm;
  return 0;
}

int32_t KtlAudioFileIn::setParameter(uint32_t, float) {
  return m_nState == STATE_INITIALIZED ? ERR_PARAMETER : ERR_STATE;
}

int32_t KtlAudioFileIn::getParameter(uint32_t id, float* value) {
  if (m_nState != STATE_INITIALIZED) return ERR_STATE;
  if (value == nullptr) return ERR_PARAMETER_OBJECT;
  switch (id) {
    case PARAM_SAMPLES_READ: *value = static_cast<float>(m_nDelivered.load()); return 0;
    case PARAM_FAULT_INDEX: *value = static_cast<float>(m_nFaultIndex); return 0;
    default: return ERR_PARAMETER;
  }
}

int32_t KtlAudioFileIn::setParameter(KtlModuleData*) { return ERR_NOT_IMPLEMENTED; }
int32_t KtlAudioFileIn::getParameter(KtlModuleData*) { return ERR_NOT_IMPLEMENTED; }
int32_t KtlAudioFileIn::unassignBus(KtlModuleBus*) { return ERR_NOT_IMPLEMENTED; }

int32_t KtlAudioFileIn::assignBus(uint32_t port, KtlModuleBus* bus) {
  auto* ab = dynamic_cast<KtlAudioBus*>(bus);
  if (ab == nullptr) return ERR_BUS_INVALID;
  m_nBlockSize = ab->getSamplesPerBuffer();
  if (port != 1) return ERR_BUS_PORT;
  const uint32_t busChannels = ab->getChannelCnt();
  if (m_nChannelCnt == busChannels) {
    m_bExtraChannel = false;
    m_extraChannel.clear();
  } else if (m_nChannelCnt == busChannels + 1) {
    // One surplus input channel is read into a private buffer and discarded.
    try {
      m_extraChannel.assign(m_nBlockSize, 0);
    } catch (const std::bad_alloc&) {
      return ERR_EXTRA_CHANNEL;
    }
    m_bExtraChannel = true;
  } else {
    return ERR_BUS_CHANNELS;
  }
  switch (ab->getDataType()) {
    case KTL_DATA_PCM32: m_nShift = 0; break;
    case KTL_DATA_PCM8: m_nShift = 24; break;
    case KTL_DATA_PCM16: m_nShift = 16; break;
    case KTL_DATA_PCM24: m_nShift = 8; break;
    default: return ERR_DATA_TYPE;
  }
  m_buses.push_back(ab);
  return 0;
}

int32_t KtlAudioFileIn::checkBlock(KtlAudioData* block) const {
  if (block == nullptr) return ERR_DATA_OBJECT;
  if (block->metadata == nullptr) return ERR_METADATA;
  const uint32_t routed = m_nChannelCnt - (m_bExtraChannel ? 1 : 0);
  if (block->chCnt < routed || (routed > 0 && block->chBufs == nullptr)) return ERR_DATA_OBJECT;
  for (uint32_t c = 0; c < routed; ++c) {
    const KtlChBuf& d = block->chBufs[c];
    if (d.pData == nullptr || d.nCapacity < m_nBlockSize) return ERR_DATA_OBJECT;
  }
  return 0;
}

void KtlAudioFileIn::zeroBlock(uint32_t from) const {
  for (int32_t* buf : m_route) {
    if (buf != nullptr && from < m_nBlockSize) std::fill(buf + from, buf + m_nBlockSize, 0);
  }
}

int32_t KtlAudioFileIn::fillBlock(KtlAudioData* block, bool& allEnded, uint32_t& frames) {
  KtlAudioMetadata* meta = block->metadata;
  meta->flags = 0;
  meta->sampleRate = m_nSampleRate;
  meta->position = m_nTimeBase + m_nStartOffset + m_nDelivered.load();

  const uint32_t routed = m_nChannelCnt - (m_bExtraChannel ? 1 : 0);
  for (uint32_t c = 0; c < routed; ++c) m_route[c] = static_cast<int32_t*>(block->chBufs[c].pData);
  if (m_bExtraChannel) m_route[m_nChannelCnt - 1] = m_extraChannel.data();

  allEnded = true;
  frames = 0;
  if (m_bEndReached) {
    zeroBlock(0);
    return 0;
  }
  uint32_t first = 0;
  for (uint32_t f = 0; f < m_nFiles; ++f) {
    const uint32_t channels = m_fileChannels[f];
    uint32_t got = 0;
    int32_t rc = (channels == 1)
                     ? m_files[f]->readSamplesMono(&m_route[first], m_nBlockSize, &got, m_nShift)
                     : m_files[f]->readSamples(&m_route[first], m_nBlockSize, &got, m_nShift);
    if (rc != 0 && rc != -1) {
      m_sReadFaultFile = m_fileNames[f];
      return rc;
    }
    if (rc == 0) allEnded = false;
    for (uint32_t c = first; c < first + channels && c < routed; ++c) block->chBufs[c].nValid = got;
    frames = std::max(frames, got);
    first += channels;
  }
  uint64_t delivered = m_nDelivered.load() + frames;
  m_nDelivered.store(delivered);
  if (m_nEndOffset != 0 && m_nStartOffset + delivered >= m_nEndOffset) {
    m_bEndReached = true;
    const uint64_t over = m_nStartOffset + delivered - m_nEndOffset;
    if (over > 0 && m_nWholeLastBlock == 0) {
      frames -= static_cast<uint32_t>(over);
      zeroBlock(frames);
    }
  }
  return 0;
}

void* KtlAudioFileIn::operator()(void*) {
  if (m_nState != STATE_INITIALIZED) throw KtlError(ERR_STATE);
  if (m_buses.empty()) throw KtlError(ERR_BUS_UNASSIGNED);
  KtlAudioData* block = nullptr;
  int32_t rc = m_buses[0]->getAudioData(KtlAudioBus::SIDE_WRITE, block);
  if (rc != 0) throw KtlError(rc);
  rc = checkBlock(block);
  if (rc != 0) throw KtlError(rc);
  const bool wasEnded = m_bEndReached;
  bool allEnded = false;
  uint32_t frames = 0;
  rc = fillBlock(block, allEnded, frames);
  if (rc != 0) throw KtlError(rc);
  block->metadata->valid = 1;
  block->size = wasEnded ? 0 : frames;
  return block->size == 0 ? nullptr : block;
}

int32_t KtlAudioFileIn::process(KtlModuleData* data) {
  if (m_nState != STATE_INITIALIZED) return ERR_STATE;
  auto* block = dynamic_cast<KtlAudioData*>(data);
  if (m_nBlockSize == 0) return ERR_BUS_UNASSIGNED;
  int32_t rc = checkBlock(block);
  if (rc != 0) return rc;
  const bool wasEnded = m_bEndReached;
  bool allEnded = false;
  uint32_t frames = 0;
  rc = fillBlock(block, allEnded, frames);
  if (rc != 0) {
    block->metadata->valid = 0;
    block->size = 0;
    return rc;
  }
  block->metadata->valid = 1;
  block->size = wasEnded ? 0 : frames;
  return (wasEnded || allEnded || m_bEndReached) ? -1 : 0;
}

int32_t KtlAudioFileIn::seekSamples(uint64_t frame) {
  int32_t result = 0;
  for (PCMIO* f : m_files) {
    int32_t rc = f->seekSamples(frame);
    if (rc != 0) result = rc;
  }
  return result;
}
