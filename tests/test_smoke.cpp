// The demo collection builds a map and the tool prints it without failure.
#include <gtest/gtest.h>

#include "blorbmap.h"
#include "testutil.h"

TEST(Sample, ToolPrintsEverySectionWithoutFailure) {
    bbt::ToolRun run = bbt::run_tool({"-A", BLORB_SAMPLE_PATH});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Usage 'Pict' number 1: chunk 2 (std = 1, min = 0.5, max = 2)\n"),
              std::string::npos);
    EXPECT_EQ(run.out.find("Cannot"), std::string::npos);
}
