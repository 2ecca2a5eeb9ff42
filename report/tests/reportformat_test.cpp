// The report channel's formatting: the text of a format and its arguments is what printf makes of
// them, whether it fits the one-pass buffer or is longer and formatted in two passes; the lengths
// run across that buffer's size, where a text could lose or gain its last character.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "report/ReportChannel.h"

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = ktlreport::FormatV(format, args);
    va_end(args);
    return text;
}

TEST(ReportFormat, TextsOfEveryLengthUpToSeveralBuffers) {
    // Every length from 1 to 1100 bytes: whatever the one-pass buffer's size below that, the
    // lengths just under, at and over it are among them.
    for (size_t length = 1; length <= 1100; ++length) {
        const std::string pad(length, 'q');
        ASSERT_EQ(Format("%s", pad.c_str()), pad) << length;
        // A number and a text: the length counts the number's characters and the separators.
        const std::string expected = "-4096|" + pad + "|z";
        ASSERT_EQ(Format("%d|%s|%c", -4096, pad.c_str(), 'z'), expected) << length;
    }
}

TEST(ReportFormat, AnEmptyTextIsEmpty) {
    EXPECT_EQ(Format("%s", ""), "");
}

TEST(ReportFormat, TheProgressLineOfAFrame) {
    EXPECT_EQ(Format("Frame #%u: ", 5627u), "Frame #5627: ");
    EXPECT_EQ(Format("Core: %d ", 127), "Core: 127 ");
}

} // namespace
