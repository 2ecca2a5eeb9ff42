/*
 * Gives the tool codes their texts and turns the results of a timecode check into tool codes. The
 * texts sit in one table that is searched by code, not by position. The check's numbers have a
 * mapping of their own, which StartAt in the restripe and move jobs applies before it converts a
 * start to samples. Both mappings have an answer for numbers they do not know.
 */
#include "toolserver/internal/ToolErrors.h"

#include <cstdint>

// Codes 0 to 42 each have one row, but not in order: the row at index 13 holds code 14. Look rows
// up by `code`, never by index, and raise the array size when adding one.
const ToolMessage kToolMessages[43] = {
    {0, "OK"},
    {1, "File extension is not present"},
    {2, "File extension is not .ktlhd or .cpt"},
    {3, "File could not be opened"},
    {4, "File is zero size"},
    {5, "File structure is corrupt"},
    {6, "File is missing header"},
    {7, "READ_REQUIRES_PADDING_BYTES"},
    {8, "Timecode is out of file range"},
    {9, "Invalid drop frame timecode"},
    {10, "Timecode format does not match with file"},
    {11, "Not a valid time"},
    {12, "Frame count too big"},
    {14, "No common timecode for join"},
    {15, "No timecode information present in file"},
    {16, "No blackout information present in file. Only Primary Audio '.ktlhd' files encoded using v2.0 or "
         "later will be accepted."},
    {18, "Unsupported number of assets"},
    {19, "This file version is not supported"},
    {20, "Missing data at the end of the first file"},
    {21, "Files are not compatible for concatenation"},
    {24, "This is a smoothed file"},
    {13, "The timecode format is unrecognized"},
    {25, "Operation not possible on a restriped file"},
    {26, "Overlapping LBR audio failed to match"},
    {27, "Overlapping SACA audio failed to match"},
    {28, "Overlapping audio regions must be identical"},
    {22, "The second file has been prepared for authoring"},
    {23, "File did not have a 2 frame delay"},
    {17, "Attempted to move REF into the previous 24Hrs"},
    {29, "Overlapping region too short for join"},
    {32, "Operation canceled"},
    {33, "Null operation"},
    {30, "Frame operations disabled"},
    {31, "File has no BLACKOUT chunk"},
    {34, "LBR Format is not supported"},
    {35, "SACA Format is not supported"},
    {36, "Delay offset is incorrect"},
    {37, "Timecode chunk is missing"},
    {38, "Device is out of space"},
    {39, "Output file names an input file or another output of the job"},
    {40, "Output file name is taken by a folder or another non-file"},
    {41, "Output file cannot be created in its folder"},
    {42, "Bad error number"},
};

// Code 3 gives "ERROR: File could not be opened"; -1 and 50 both give the text for a bad error
// number. The prefix is added to code 0 as well, so callers should test for success first. A new
// code above 41 also needs the limit below raised, or its own text is never reached.
std::string GetInterfaceMessage(int code) {
    // Compared unsigned, so every negative code counts as above 41 too.
    const int key = static_cast<uint32_t>(code) > 41u ? int{kToolBadErrorNumber} : code;
    const char* text = "";
    for (const ToolMessage& m : kToolMessages) {
        if (m.code == key) {
            text = m.text;
            break;
        }
    }
    return std::string("ERROR: ") + text;
}

// Zero stays the success code, so callers can return any non-zero result straight away. A check
// result of 2, for example, becomes kToolBadDropFrame, and anything outside 0 to 4 counts as an
// unrecognized timecode.
int TimecodeCheckToToolCode(int check) {
    switch (check) {
    case 0:
        return kToolOK;
    case 1:
        return kToolDropModeMismatch;
    case 2:
        return kToolBadDropFrame;
    case 3:
        return kToolNotValidTime;
    case 4:
        return kToolFrameCountTooBig;
    default:
        return kToolUnrecognizedTimecode;
    }
}
