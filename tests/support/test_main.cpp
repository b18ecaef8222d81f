#include <gtest/gtest.h>

// Firmware code runs many threads; a forked child must re-run the test
// binary rather than inherit a half-copied process.
int main(int argc, char** argv) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
