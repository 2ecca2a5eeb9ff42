/*
 * Delivers blocks of PCM samples from one or more sound files, laying the files' channels side by
 * side in file order. initialize() opens and compares the files, and assignBus() must then supply
 * the block size and sample shift before a block can be filled. operator() takes its block from
 * the first bus and process() gets it from the caller; both pass it through checkBlock() and
 * fillBlock(). fillBlock() reads the files itself through readFiles() or takes a finished block
 * from the thread's ring. The file objects are shared with that thread, and the flags in
 * ReadAhead, changed under its lock, keep the two from reading at the same time.
 */
#include "graph/KtlAudioFileIn.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "pcmfile/AiffIO.h"
#include "pcmfile/WaveIO.h"

KtlAudioFileIn::KtlAudioFileIn() {
    setIdentity(KTL_MODULE_AUDIOFILEIN, "KTL Audio File Input Processing Module");
    KtlAudioFileIn::uninitialize();
}

KtlAudioFileIn::~KtlAudioFileIn() {
    // Normally the owner has uninitialised the module already; release the files regardless.
    KtlAudioFileIn::uninitialize();
}

int32_t KtlAudioFileIn::uninitialize() {
    // The thread reads through the file objects and vectors torn down below, so it has to be
    // joined before they are touched.
    StopReadAhead();
    m_bNoReadAhead = false;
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
    // The buses are only forgotten here, not deleted; the module does not own them.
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
    // The base class is reset only after a completed initialize(). The constructor, the destructor
    // and a failed initialize() also come through here.
    if (m_nState == STATE_INITIALIZED) KtlModule::uninitialize();
    return 0;
}

// Builds up the file set step by step and, on the first error, undoes everything through
// uninitialize(). The state test at the top means a second call needs an uninitialize() in
// between.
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
        // The file is listed before it is opened, so that uninitialize() closes and deletes it if
        // opening fails. The three vectors grow together and share one index; the channel count is
        // a placeholder until the file is open.
        m_files.push_back(file);
        m_fileNames.push_back(name);
        m_fileChannels.push_back(0);
        rc = file->openRead(name);
        if (rc != 0) break;
        const uint32_t channels = file->getChannelCnt();
        m_fileChannels.back() = channels;
        m_nChannelCnt += channels;
        // The first file sets the bit depth and sample rate that the later ones must match.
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
        // The first file that carries a time reference supplies it; later files are not asked.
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
        // An end offset of 0 means no explicit end and skips both end tests. A start equal to the
        // longest file's length is accepted. These tests also keep the subtraction in
        // getSettings() from going below zero.
        if (m_nStartOffset > m_nFileSampleCnt || (m_nEndOffset != 0 && m_nEndOffset < m_nStartOffset) ||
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
        // uninitialize() resets the fault index, so it is saved first and put back afterwards.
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
    // With no end offset, a longest file of 48000 frames and a start of 8000 give 40000 frames to
    // deliver.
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
    // The values go out as float, which holds whole numbers exactly only up to 16777216;
    // getSamplesDelivered() gives the exact count.
    switch (id) {
    case PARAM_SAMPLES_READ:
        *value = static_cast<float>(m_nDelivered.load());
        return 0;
    case PARAM_FAULT_INDEX:
        *value = static_cast<float>(m_nFaultIndex);
        return 0;
    default:
        return ERR_PARAMETER;
    }
}

int32_t KtlAudioFileIn::setParameter(KtlModuleData*) {
    return ERR_NOT_IMPLEMENTED;
}
int32_t KtlAudioFileIn::getParameter(KtlModuleData*) {
    return ERR_NOT_IMPLEMENTED;
}
int32_t KtlAudioFileIn::unassignBus(KtlModuleBus*) {
    return ERR_NOT_IMPLEMENTED;
}

// Accepts a bus whose channel count equals the input's or is one lower, and takes the block size
// and shift from it. With 6 input channels and a 5-channel bus, the sixth input channel goes to
// m_extraChannel. The bus is listed only once its channels and data type have passed.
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
    // The shift is 32 minus the sample width, so 24-bit data gives 8. readFiles() passes it to
    // every file read.
    switch (ab->getDataType()) {
    case KTL_DATA_PCM32:
        m_nShift = 0;
        break;
    case KTL_DATA_PCM8:
        m_nShift = 24;
        break;
    case KTL_DATA_PCM16:
        m_nShift = 16;
        break;
    case KTL_DATA_PCM24:
        m_nShift = 8;
        break;
    default:
        return ERR_DATA_TYPE;
    }
    m_buses.push_back(ab);
    return 0;
}

// Checks the block before anything is written to it, since each read asks for m_nBlockSize frames
// per channel. A surplus input channel is left out because it has its own buffer. A null block,
// which is also what a failed cast in process() yields, is refused here.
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

// Clears frames `from` up to the block size in each routed buffer, the surplus one included; a
// `from` at or past the block size changes nothing.
void KtlAudioFileIn::zeroBlock(uint32_t from) const {
    for (int32_t* buf : m_route) {
        if (buf != nullptr && from < m_nBlockSize) std::fill(buf + from, buf + m_nBlockSize, 0);
    }
}

// Routes the input channels straight into the block's buffers, fetches one block of samples, then
// judges the files' results and the end offset. The result is 0 even when the data has ended;
// callers learn that from allEnded, frames and m_bEndReached.
int32_t KtlAudioFileIn::fillBlock(KtlAudioData* block, bool& allEnded, uint32_t& frames) {
    KtlAudioMetadata* meta = block->metadata;
    meta->flags = 0;
    meta->sampleRate = m_nSampleRate;
    // Uses the count before this block is added, so it is the position of the block's first frame:
    // time base 1000, start 500 and 2048 frames delivered give 3548.
    meta->position = m_nTimeBase + m_nStartOffset + m_nDelivered.load();

    const uint32_t routed = m_nChannelCnt - (m_bExtraChannel ? 1 : 0);
    for (uint32_t c = 0; c < routed; ++c)
        m_route[c] = static_cast<int32_t*>(block->chBufs[c].pData);
    if (m_bExtraChannel) m_route[m_nChannelCnt - 1] = m_extraChannel.data();

    allEnded = true;
    frames = 0;
    // Once the end offset has been reached the files are left alone; the block is zeroed and
    // frames stays 0.
    if (m_bEndReached) {
        zeroBlock(0);
        return 0;
    }
    // The next block read ahead, if any; else the files are read now.
    std::vector<int32_t> rcs(m_nFiles, 0);
    std::vector<uint32_t> gots(m_nFiles, 0);
    std::vector<uint64_t> ends;
    // Only methods run by the caller change `active`, the thread merely reads it, so no lock is
    // needed for this test.
    const bool readAhead = m_pAhead != nullptr && m_pAhead->active;
    if (readAhead)
        TakeReadAhead(m_route.data(), rcs, gots, ends);
    else
        readFiles(m_route.data(), rcs.data(), gots.data());
    uint32_t first = 0;
    for (uint32_t f = 0; f < m_nFiles; ++f) {
        const uint32_t channels = m_fileChannels[f];
        const uint32_t got = gots[f];
        int32_t rc = rcs[f];
        // Samples read ahead count only if the file still holds them now, as a read now would.
        if (readAhead && (rc == 0 || rc == -1)) {
            const int32_t cut = m_files[f]->checkStillStored(ends[f]);
            if (cut != 0) rc = cut;
        }
        // A result of -1 marks the end of a file's data and is not an error. On a real error the
        // delivered count is left unchanged.
        if (rc != 0 && rc != -1) {
            m_sReadFaultFile = m_fileNames[f];
            return rc;
        }
        if (rc == 0) allEnded = false;
        for (uint32_t c = first; c < first + channels && c < routed; ++c)
            block->chBufs[c].nValid = got;
        // The longest read decides the block's length: files giving 1024 and 300 frames make a
        // block of 1024, while nValid keeps each file's own figure.
        frames = std::max(frames, got);
        first += channels;
    }
    uint64_t delivered = m_nDelivered.load() + frames;
    m_nDelivered.store(delivered);
    // With start 0, end 5000 and blocks of 2048, the third block brings the count to 6144, which
    // is 1144 over. If the last block is to be cut, 2048 - 1144 = 904 frames remain and the rest
    // is zeroed. m_nDelivered keeps the full 6144.
    if (m_nEndOffset != 0 && m_nStartOffset + delivered >= m_nEndOffset) {
        m_bEndReached = true;
        const uint64_t over = m_nStartOffset + delivered - m_nEndOffset;
        if (over > 0 && m_nWholeLastBlock == 0) {
            frames -= static_cast<uint32_t>(over);
            zeroBlock(frames);
        }
    }
    // Reading ahead begins after a block read directly, so the first block and the first one after
    // a seek come from the caller's own read. If no thread could be started, m_bNoReadAhead stops
    // further attempts until uninitialize().
    if (!m_bEndReached && !allEnded && !readAhead && !m_bNoReadAhead) m_bNoReadAhead = !StartReadAhead();
    return 0;
}

// Runs on the caller's thread or the read-ahead thread, but not on both at once. After a failure
// the entries of later files keep their old contents; fillBlock() stops at the failed file and
// does not look at them.
void KtlAudioFileIn::readFiles(int32_t* const* route, int32_t* rc, uint32_t* got) {
    uint32_t first = 0;
    for (uint32_t f = 0; f < m_nFiles; ++f) {
        const uint32_t channels = m_fileChannels[f];
        int32_t** to = const_cast<int32_t**>(route + first);
        rc[f] = (channels == 1) ? m_files[f]->readSamplesMono(to, m_nBlockSize, &got[f], m_nShift)
                                : m_files[f]->readSamples(to, m_nBlockSize, &got[f], m_nShift);
        if (rc[f] != 0 && rc[f] != -1) return;
        first += channels;
    }
}

// Creates the thread on first use and reuses it afterwards, for example after a seek. Called only
// while `active` is false, when the thread sleeps and does not touch the ring.
bool KtlAudioFileIn::StartReadAhead() {
    if (!m_pAhead) {
        m_pAhead = std::make_unique<ReadAhead>();
        ReadAhead& a = *m_pAhead;
        a.ring.resize(kAheadBlocks);
        try {
            // m_pAhead and the ring must exist before this point, because RunReadAhead() uses them
            // as soon as it starts.
            a.thread = std::thread([this] { RunReadAhead(); });
        } catch (const std::system_error&) {
            m_pAhead.reset();
            return false;
        }
    }
    ReadAhead& a = *m_pAhead;
    std::unique_lock<std::mutex> hold(a.lock);
    a.changed.wait(hold, [&] { return !a.reading; });
    // The thread is idle and the ring empty: its buffers may be shaped.
    for (AheadBlock& b : a.ring) {
        b.samples.resize(m_nChannelCnt);
        b.route.resize(m_nChannelCnt);
        for (uint32_t c = 0; c < m_nChannelCnt; ++c) {
            b.samples[c].resize(m_nBlockSize);
            // These pointers hold as long as the sample vectors are not resized, which happens
            // only here while the thread is idle.
            b.route[c] = b.samples[c].data();
        }
        b.rc.assign(m_nFiles, 0);
        b.got.assign(m_nFiles, 0);
        b.end.assign(m_nFiles, 0);
    }
    a.head = 0;
    a.filled = 0;
    // Set under the lock after the buffers are shaped, so the thread cannot pick up a slot that is
    // only half prepared.
    a.active = true;
    a.rest = false;
    hold.unlock();
    a.changed.notify_all();
    return true;
}

void KtlAudioFileIn::TakeReadAhead(int32_t* const* route, std::vector<int32_t>& rc,
                                   std::vector<uint32_t>& got, std::vector<uint64_t>& end) {
    ReadAhead& a = *m_pAhead;
    std::unique_lock<std::mutex> hold(a.lock);
    // Waits for a finished block or for a thread that has come to rest with nothing left in the
    // ring; in the second case no more blocks would arrive.
    a.changed.wait(hold, [&] { return a.filled != 0 || (a.rest && !a.reading); });
    if (a.filled == 0) {
        // The thread rested after the block before (every file at its end): read on now.
        a.active = false;
        // The resting thread no longer uses the files, so they can be read here without the lock.
        // Since `active` is now false, the next fillBlock() call reads directly and may start the
        // thread again.
        hold.unlock();
        readFiles(route, rc.data(), got.data());
        end.assign(m_nFiles, 0);
        for (uint32_t f = 0; f < m_nFiles; ++f)
            end[f] = m_files[f]->readEnd();
        return;
    }
    AheadBlock& b = a.ring[a.head];
    // The copy runs without the lock because the thread writes only to slot head + filled: with
    // head 3 and 5 filled that is slot 8. With all 16 filled it does not write. Slot `head` stays
    // the caller's until head and filled change below.
    hold.unlock();
    for (uint32_t c = 0; c < m_nChannelCnt; ++c)
        std::copy(b.samples[c].begin(),
                  b.samples[c].begin() + std::min<size_t>(b.samples[c].size(), m_nBlockSize), route[c]);
    rc = b.rc;
    got = b.got;
    end = b.end;
    hold.lock();
    a.head = (a.head + 1) % kAheadBlocks;
    --a.filled;
    // The thread is woken once half the ring is free again, not for every block.
    const bool wake = !a.reading && !a.rest && a.filled <= kAheadBlocks / 2;
    hold.unlock();
    if (wake) a.changed.notify_all();
}

// Empties the ring and returns with the thread idle. The files are left positioned past the
// dropped blocks, so the caller has to seek them before reading on.
void KtlAudioFileIn::DropReadAhead() {
    if (!m_pAhead) return;
    ReadAhead& a = *m_pAhead;
    std::unique_lock<std::mutex> hold(a.lock);
    // Keeps the thread from beginning another block; one already being read is finished first, and
    // the thread then notifies because `rest` is set.
    a.rest = true;
    a.changed.wait(hold, [&] { return !a.reading; });
    a.filled = 0;
    a.active = false;
}

void KtlAudioFileIn::StopReadAhead() {
    if (!m_pAhead) return;
    ReadAhead& a = *m_pAhead;
    {
        // The lock is held only to set the flag. Holding it through the join would deadlock, as
        // the thread needs it to leave its wait.
        std::lock_guard<std::mutex> hold(a.lock);
        a.stop = true;
    }
    a.changed.notify_all();
    // A block being read is completed before the thread ends. The join must precede the reset,
    // since destroying a joinable std::thread terminates the program and the thread still uses the
    // ReadAhead object.
    a.thread.join();
    m_pAhead.reset();
}

// Body of the thread. It holds the lock except while reading files and while notifying, and
// `reading` tells the caller when the files are in use.
void KtlAudioFileIn::RunReadAhead() {
    ReadAhead& a = *m_pAhead;
    std::unique_lock<std::mutex> hold(a.lock);
    for (;;) {
        // Reads while the ring has room; after a rest, until it is full again, then waits for the
        // caller to free half of it.
        a.changed.wait(hold, [&] { return a.stop || (a.active && !a.rest && a.filled < kAheadBlocks); });
        if (a.stop) return;
        // The first free slot follows the filled ones and wraps round: head 14 with 3 filled gives
        // 17 % 16 = 1.
        AheadBlock& b = a.ring[(a.head + a.filled) % kAheadBlocks];
        a.reading = true;
        hold.unlock();
        readFiles(b.route.data(), b.rc.data(), b.got.data());
        bool ended = true, failed = false;
        for (uint32_t f = 0; f < m_nFiles; ++f) {
            // Noted right after the read, so that fillBlock() can later ask whether the file still
            // holds this block's samples.
            b.end[f] = m_files[f]->readEnd();
            if (b.rc[f] == 0) ended = false;
            if (b.rc[f] != 0 && b.rc[f] != -1) failed = true;
        }
        hold.lock();
        // Clearing `reading` and counting the block happen under one lock, so a waiting
        // DropReadAhead() discards this block as well.
        a.reading = false;
        ++a.filled;
        // A failed block is still counted, which lets its error reach the caller in order, after
        // the good blocks before it.
        if (ended || failed) a.rest = true;
        // The caller can only be waiting for a first block or for the thread to rest.
        if (a.filled == 1 || a.rest) {
            hold.unlock();
            a.changed.notify_all();
            hold.lock();
        }
    }
}

// Takes the bus's next write block and returns it filled. The block that reaches the end offset is
// still returned with its frames; the call after it yields null.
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
    // The flag is set even when the block has no frames, so the reader of the bus gets to see an
    // empty last block with size 0.
    block->metadata->valid = 1;
    block->size = wasEnded ? 0 : frames;
    return block->size == 0 ? nullptr : block;
}

// Uses no bus block, but still needs an earlier assignBus() for the block size and shift.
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
    // -1 can accompany a block that holds data, such as the 904 frames of a cut last block, so a
    // caller must look at the size before dropping it.
    return (wasEnded || allEnded || m_bEndReached) ? -1 : 0;
}

int32_t KtlAudioFileIn::seekSamples(uint64_t frame) {
    // Must come first: the thread could otherwise be reading the same files, and blocks from the
    // old position would still be delivered.
    DropReadAhead();
    int32_t result = 0;
    for (PCMIO* f : m_files) {
        int32_t rc = f->seekSamples(frame);
        // A failing file does not stop the loop, so the remaining files are moved as well.
        if (rc != 0) result = rc;
    }
    return result;
}
