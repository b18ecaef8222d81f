// The web library's log lines and random source as the glue gives them.
#include "mongoose_glue.h"

#include "mcu_flash.h"
#include "mivo_core_test.h"
#include "mivo_hal_random.h"

#include "core/kernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives the core clock a start tick of 4321, so the number that opens each log line is a known
// one.
class MongooseGlueLog : public mivo_test::CoreClockTest {
  protected:
    uint32_t start_tick() const override {
        return 4321;
    }
};

TEST_F(MongooseGlueLog, PrefixCarriesTickLevelTagAndSourceAndTheLineEndsWithCrLf) {
    struct Case {
        int level;
        const char* prefix;
    };
    // Levels 1 to 4 each have a colour and a letter. The values just outside, 0 and 5, get a plain
    // reset and a blank in place of the letter.
    const Case cases[] = {
        {1, "\033[0;31m[E][Mongoose] \033[0mmg_core.cpp:17 "},
        {2, "\033[0;32m[I][Mongoose] \033[0mmg_core.cpp:17 "},
        {3, "\033[0;34m[D][Mongoose] \033[0mmg_core.cpp:17 "},
        {4, "\033[0;35m[T][Mongoose] \033[0mmg_core.cpp:17 "},
        {0, "\033[0m[ ][Mongoose] \033[0mmg_core.cpp:17 "},
        {5, "\033[0m[ ][Mongoose] \033[0mmg_core.cpp:17 "},
    };
    // The clock stands still: the tick is the one the case started at.
    const std::string tick = std::to_string(mivo_get_tick()) + " ";
    for(const Case& c : cases) {
        // A fresh capture for each case keeps the comparison to one whole line. The prefix call
        // writes everything up to the message, without the function name "mg_call", and mg_log
        // adds the message and the line end.
        mivo_test::LogCapture log;
        mg_log_prefix(c.level, "mg_core.cpp", 17, "mg_call");
        mg_log("conn %lu %s", 7UL, "closed");
        EXPECT_EQ(log.text(), tick + c.prefix + "conn 7 closed\r\n") << "level " << c.level;
    }
}

TEST_F(MongooseGlueLog, TheLibrarysOwnMacroWritesOnlyUpToItsLevel) {
    // The library's level is a global, so it is put back before the checks, where a failed ASSERT
    // could leave the test early.
    const int saved = mg_log_level;
    mg_log_set(MG_LL_INFO);
    mivo_test::LogCapture log;
    MG_INFO(("listening on %d", 80));
    MG_DEBUG(("not shown"));
    mg_log_set(saved);
    const std::string text = log.text();
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // test.
    EXPECT_EQ(text.rfind(std::to_string(mivo_get_tick()) + " \033[0;32m[I][Mongoose] \033[0m", 0),
              0U)
        << text;
    EXPECT_NE(text.find("mongoose_glue_test.cpp:"), std::string::npos) << text;
    const std::string line_end = "listening on 80\r\n";
    // Without this guard a shorter text would make the unsigned subtraction below wrap round and
    // substr throw.
    ASSERT_GE(text.size(), line_end.size());
    EXPECT_EQ(text.substr(text.size() - line_end.size()), line_end) << text;
    EXPECT_EQ(text.find("not shown"), std::string::npos);
}

class MongooseGlueRandom : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_hal_random_init();
    }
};

TEST_F(MongooseGlueRandom, FillsFromTheHardwareGeneratorAWordAtATime) {
    struct Case {
        size_t length;
        uint32_t words;
    };
    // The word count is the length divided by 4 and rounded up: 5 bytes take 2 reads and 10 bytes
    // take 3.
    const Case cases[] = {{1, 1}, {4, 1}, {5, 2}, {10, 3}, {64, 16}};
    for(const Case& c : cases) {
        // One byte more than asked for is allocated and marked 0xA5; if the fill of the last
        // partial word ran over, the mark would change.
        std::vector<uint8_t> buf(c.length + 1, 0xA5);
        const uint32_t before = mcu_rng_read_count();
        EXPECT_TRUE(mg_random(buf.data(), c.length));
        EXPECT_EQ(mcu_rng_read_count() - before, c.words) << c.length << " bytes";
        EXPECT_EQ(buf[c.length], 0xA5) << "wrote past " << c.length << " bytes";
    }
    // Nothing asked, nothing read, and still true.
    const uint32_t before = mcu_rng_read_count();
    EXPECT_TRUE(mg_random(nullptr, 0));
    EXPECT_EQ(mcu_rng_read_count(), before);
}

TEST_F(MongooseGlueRandom, TwoFillsDiffer) {
    std::vector<uint8_t> a(32);
    std::vector<uint8_t> b(32);
    ASSERT_TRUE(mg_random(a.data(), a.size()));
    ASSERT_TRUE(mg_random(b.data(), b.size()));
    EXPECT_NE(a, b);
}

} // namespace
