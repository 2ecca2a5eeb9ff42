/*
 * Turns a stream header into its packed bytes and back, driven by one field table. The header type
 * picks how far the walk goes: packing knows it beforehand, while unpacking learns it from the
 * third field and then extends its loop. Both return 0 on failure, and the rate table gives
 * meaning to the rate index.
 */
#include "lbr/LbrStreamHeader.h"

#include "lbr/internal/LbrBitStream.h"

// The position is the value stored in the stream, so the order is fixed: 48000 is index 12.
const uint32_t lbr_SampleRates[16] = {8000,   16000,  32000, 64000, 128000, 22050, 44100,  88200,
                                      176400, 352800, 12000, 24000, 48000,  96000, 192000, 384000};

int lbr_SampleRateIndex(uint32_t rate) {
    for (int i = 0; i < 16; ++i) {
        if (lbr_SampleRates[i] == rate) {
            return i;
        }
    }
    return -1;
}

namespace {

// One field of the header: `width` bits of (member >> shift). Little-endian fields in byte order
// are the least-significant-bit-first bit string the bit cursor writes, so the list runs in
// stream order.
struct HeaderField {
    uint32_t LbrStreamHeader::*member;
    int shift;
    int width;
};

// A 20-bit rate takes two entries: 256000 is 0x3E800, sent as 3 and later 0xE800.
constexpr HeaderField kFields[] = {
    {&LbrStreamHeader::sync, 0, 16},      {&LbrStreamHeader::sync, 16, 16},
    {&LbrStreamHeader::headerType, 0, 8}, // the short form ends here (5 bytes)
    {&LbrStreamHeader::rateIndex, 0, 8},  {&LbrStreamHeader::speakerMask, 0, 16},
    {&LbrStreamHeader::version, 0, 16},   {&LbrStreamHeader::flags, 0, 8},
    {&LbrStreamHeader::bitRateA, 16, 4},  {&LbrStreamHeader::bitRateB, 16, 4},
    {&LbrStreamHeader::bitRateA, 0, 16},  {&LbrStreamHeader::bitRateB, 0, 16},
};
constexpr int kShortFormFields = 3;
constexpr int kFullFormFields = sizeof(kFields) / sizeof(kFields[0]);

int fieldsOfType(uint32_t headerType) {
    if (headerType == kLbrHeaderTypeShort) return kShortFormFields;
    if (headerType == kLbrHeaderTypeFull) return kFullFormFields;
    return 0;
}

// Any type but short counts as full here, so callers rule out unknown types through fieldsOfType
// first.
uint32_t bytesOfType(uint32_t headerType) {
    return headerType == kLbrHeaderTypeShort ? kLbrShortHeaderBytes : kLbrFullHeaderBytes;
}

} // namespace

uint32_t lbr_PackStreamHeader(const LbrStreamHeader& header, uint8_t* out, uint32_t capacity) {
    const int fields = fieldsOfType(header.headerType);
    if (fields == 0 || out == nullptr || capacity < bytesOfType(header.headerType)) {
        return 0;
    }
    LbrBitCursor writer = lbr_OpenWriter(out, capacity);
    for (int i = 0; i < fields; ++i) {
        // The shifted value may still carry bits above the field's width.
        lbr_PutBitStreamValue(writer, header.*kFields[i].member >> kFields[i].shift, kFields[i].width);
    }
    return writer.position;
}

uint32_t lbr_UnpackStreamHeader(const uint8_t* in, uint32_t available, LbrStreamHeader& header) {
    if (in == nullptr || available < kLbrShortHeaderBytes) {
        return 0;
    }
    LbrStreamHeader read;
    // The struct's defaults, such as the sync, must be cleared because the loop below ORs bits in.
    for (const HeaderField& field : kFields) {
        read.*field.member = 0; // a short form leaves the fields it lacks at zero
    }
    LbrBitCursor reader = lbr_OpenReader(in, available, static_cast<int32_t>(available * 8));
    int fields = kShortFormFields;
    for (int i = 0; i < fields; ++i) {
        read.*kFields[i].member |= lbr_GetBitStreamValue(reader, kFields[i].width) << kFields[i].shift;
        // Sync and type are now complete, so the bound can grow to 11 fields once the bytes
        // suffice.
        if (i + 1 == kShortFormFields) {
            if (read.sync != kLbrSync) {
                return 0;
            }
            fields = fieldsOfType(read.headerType);
            if (fields == 0 || available < bytesOfType(read.headerType)) {
                return 0;
            }
        }
    }
    // The caller's header changes only on success.
    header = read;
    return bytesOfType(read.headerType);
}
