/*
 * Checks the string-to-index lookup and the low-pass step.
 */
#include "toolbox/dsp.h"
#include "toolbox/value_index.h"

#include <gtest/gtest.h>

namespace {

TEST(ValueIndex, FirstMatchOrZero) {
    // The null entry must be skipped and the second "on" never returned; 0 means either the first
    // entry or no match.
    const char* const table[] = {"off", nullptr, "on", "auto", "on"};
    EXPECT_EQ(value_index_string("on", table, 5), 2u);
    EXPECT_EQ(value_index_string("auto", table, 5), 3u);
    EXPECT_EQ(value_index_string("off", table, 5), 0u);
    EXPECT_EQ(value_index_string("missing", table, 5), 0u);
    EXPECT_EQ(value_index_string("On", table, 5), 0u);
    EXPECT_DEATH(value_index_string(nullptr, table, 5), "mivo_check failed");
}

TEST(Dsp, LowPassWeightsPreviousByAlpha) {
    // 0.25 * 0 + 0.75 * 10 = 7.5.
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 0.0f, 0.25f), 7.5f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 2.0f, 1.0f), 2.0f);
}

} // namespace
