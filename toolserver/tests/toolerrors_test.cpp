// The tool error table: the text of every code, the codes without an entry, out-of-range codes.
#include <gtest/gtest.h>

#include <set>

#include "toolserver/internal/ToolErrors.h"

// Rows 43, 1000, -1 and the lowest int lie outside the table's codes and must still give a text,
// the same one that code 42 carries. The lowest int is spelled -2147483647 - 1 because 2147483648
// does not fit an int.
TEST(ToolErrors, EveryCodeHasItsText) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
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
        {13, "The timecode format is unrecognized"},
        {14, "No common timecode for join"},
        {15, "No timecode information present in file"},
        {16,
         "No blackout information present in file. Only Primary Audio '.ktlhd' files encoded using v2.0 or "
         "later will be accepted."},
        {17, "Attempted to move REF into the previous 24Hrs"},
        {18, "Unsupported number of assets"},
        {19, "This file version is not supported"},
        {20, "Missing data at the end of the first file"},
        {21, "Files are not compatible for concatenation"},
        {22, "The second file has been prepared for authoring"},
        {23, "File did not have a 2 frame delay"},
        {24, "This is a smoothed file"},
        {25, "Operation not possible on a restriped file"},
        {26, "Overlapping LBR audio failed to match"},
        {27, "Overlapping SACA audio failed to match"},
        {28, "Overlapping audio regions must be identical"},
        {29, "Overlapping region too short for join"},
        {30, "Frame operations disabled"},
        {31, "File has no BLACKOUT chunk"},
        {32, "Operation canceled"},
        {33, "Null operation"},
        {34, "LBR Format is not supported"},
        {35, "SACA Format is not supported"},
        {36, "Delay offset is incorrect"},
        {37, "Timecode chunk is missing"},
        {38, "Device is out of space"},
        {39, "Output file names an input file or another output of the job"},
        {40, "Output file name is taken by a folder or another non-file"},
        {41, "Output file cannot be created in its folder"},
        {42, "Bad error number"},
        {43, "Bad error number"},
        {1000, "Bad error number"},
        {-1, "Bad error number"},
        {-2147483647 - 1, "Bad error number"},
    };
    // The prefix belongs to every message, success included: code 0 gives "ERROR: OK". The
    // std::string on the right makes this a comparison of characters, and the streamed code names
    // the row that failed.
    for (const auto& c : cases)
        EXPECT_EQ(GetInterfaceMessage(c.code), std::string("ERROR: ") + c.text) << c.code;
}

TEST(ToolErrors, TableHoldsFortyThreeUniqueCodes) {
    // A set keeps one copy of each code, so its size counts distinct codes rather than table rows.
    std::set<int> codes;
    for (const ToolMessage& m : kToolMessages)
        codes.insert(m.code);
    EXPECT_EQ(codes.size(), 43u);
    // Each count is 0 or 1 in a set, so the sum is 3 only when all three output-file codes are
    // present.
    EXPECT_EQ(codes.count(39) + codes.count(40) + codes.count(41), 3u);
    // The set is sorted, so its last element is the largest code. With no negative code, 43
    // distinct values ending at 42 fill 0 to 42 without a gap.
    EXPECT_EQ(*codes.rbegin(), 42);
}

TEST(ToolErrors, TimecodeChecksMapToToolCodes) {
    // Indexed by the check's result. The order is not the tool codes' own: 1 gives 10 but 2 gives
    // 9, so the mapping is no fixed offset. A new check result needs a new entry here and a higher
    // loop bound.
    const int expected[] = {0, 10, 9, 11, 12, 13};
    for (int check = 0; check <= 5; ++check)
        EXPECT_EQ(TimecodeCheckToToolCode(check), expected[check]) << check;
}
