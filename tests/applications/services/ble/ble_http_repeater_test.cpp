// The HTTP repeater's way back to the peer: a server answer goes out in
// pieces of one characteristic value, each waiting for its confirmation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble_http_repeater.h"
#include "core/core.h"
#include "mivo_core_test.h"

namespace {

// What the fake transmit function saw, plus the switch that decides whether it confirms. The
// repeater pointer has to be set before the first piece goes out with confirm on.
struct Sent {
    std::vector<size_t> sizes;
    std::string bytes;
    bool confirm = true;
    BleHttpRepeater* repeater = nullptr;
};

void record_piece(void* context, const uint8_t* data, size_t size) {
    Sent* sent = static_cast<Sent*>(context);
    sent->sizes.push_back(size);
    sent->bytes.append(reinterpret_cast<const char*>(data), size);
    // Plays the peer's confirmation by releasing the semaphore the relay waits on; with confirm
    // off the relay runs into its time limit.
    if(sent->confirm)
        mivo_semaphore_release(sent->repeater->wait);
}

std::string answer_of(size_t size) {
    std::string text;
    // The alphabet does not divide a piece evenly: 237 leaves a remainder of 3, so the second
    // piece starts at 'd' and the third at 'g'. Lost, repeated or swapped pieces therefore change
    // the text.
    for(size_t i = 0; i < size; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    return text;
}

class BleHttpRepeaterTest : public mivo_test::CoreClockTest {
  protected:
    void SetUp() override {
        CoreClockTest::SetUp();
        // The repeater is made, used and freed inside threads started by run_in_thread(), not on
        // the test's own thread.
        mivo_test::run_in_thread([this] {
            repeater_ = ble_http_repeater_alloc(nullptr);
            return 0;
        });
        sent_.repeater = repeater_;
        repeater_->tx = record_piece;
        repeater_->tx_context = &sent_;
    }
    void TearDown() override {
        mivo_test::run_in_thread([this] {
            ble_http_repeater_free(repeater_);
            return 0;
        });
        CoreClockTest::TearDown();
    }

    // Capturing locals by reference relies on run_in_thread() returning only after the body has
    // finished.
    bool relay(const std::string& answer) {
        bool result = false;
        mivo_test::run_in_thread([&] {
            result = ble_http_repeater_relay_to_peer(
                repeater_, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
            return 0;
        });
        return result;
    }

    BleHttpRepeater* repeater_ = nullptr;
    Sent sent_;
};

TEST_F(BleHttpRepeaterTest, AnAnswerGoesOutInPiecesOfOneValue) {
    // 237 bytes fill one value, so 238 needs a second piece for a single byte. An empty answer
    // sends nothing and still counts as success.
    const struct {
        size_t size;
        std::vector<size_t> pieces;
    } cases[] = {
        {0, {}}, {1, {1}}, {237, {237}}, {238, {237, 1}}, {600, {237, 237, 126}},
    };
    for(const auto& c : cases) {
        sent_.sizes.clear();
        sent_.bytes.clear();
        const std::string answer = answer_of(c.size);
        EXPECT_TRUE(relay(answer)) << c.size;
        EXPECT_EQ(sent_.sizes, c.pieces) << c.size;
        EXPECT_EQ(sent_.bytes, answer) << c.size;
    }
}

TEST_F(BleHttpRepeaterTest, AMissingConfirmationCutsTheAnswerAfterASecond) {
    sent_.confirm = false;
    uint32_t waited = 0;
    // Starts as true so that the false checked below must come from the call.
    bool result = true;
    const std::string answer = answer_of(600);
    mivo_test::run_in_thread([&] {
        const uint32_t start = mivo_get_tick();
        result = ble_http_repeater_relay_to_peer(
            repeater_, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
        waited = mivo_get_tick() - start;
        return 0;
    });
    EXPECT_FALSE(result);
    EXPECT_EQ(sent_.sizes, std::vector<size_t>{237});
    EXPECT_GE(waited, 1000U);
    // All three pieces would take about 3000 ticks to time out, so this bound and the single
    // recorded size show that the relay gives up after the first.
    EXPECT_LT(waited, 1100U);
}

} // namespace
