// The diagnostic printer: level gating, text printed as it stands, long messages cut.
#include <gtest/gtest.h>

#include <string>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/internal/Debug.h"
#include "testsupport/DecReportCapture.h"

namespace {

TEST(DebugPrinter, LevelOneHidesLevelTwo) {
    CDebug d;
    EXPECT_EQ(d.level, 1);
    DecReportCapture reports;
    // A message prints when its level does not exceed the printer's, so at level 1 both level-2
    // calls leave no text.
    d.info2_printf("delete CBuffer\n");
    d.info1_printf("frame %d\n", 7);
    d.info_printf(2, "hidden %d\n", 1);
    d.info_printf(1, "shown %s\n", "x");
    EXPECT_EQ(reports.out, "frame 7\nshown x\n");
    EXPECT_EQ(ODS.level, 1);
}

TEST(DebugPrinter, PercentSignsInTheResultAreNotFormatsAndLongTextIsCut) {
    CDebug d;
    DecReportCapture reports;
    // The name is expanded once; if the result served as a format again, %d and %n would consume
    // arguments that do not exist.
    d.info1_printf("writing %s\n", "take%d%n.ktlhd");
    EXPECT_EQ(reports.out, "writing take%d%n.ktlhd\n");
    const std::string longName(400, 'a');
    reports.out.clear();
    d.info1_printf("%s", longName.c_str());
    EXPECT_EQ(reports.out, std::string(259, 'a'));
    // The terminator sits at index 259, after the 259 characters kept of 400.
    EXPECT_EQ(d.text[259], '\0');
}

TEST(DebugPrinter, EngineDebugModeIsStored) {
    CKTLDecEngine e;
    // Starting from 0 shows that the later 3 comes from the setter.
    EXPECT_EQ(e.GetDebugMode(), 0u);
    e.SetDebugMode(3);
    EXPECT_EQ(e.GetDebugMode(), 3u);
}

} // namespace
