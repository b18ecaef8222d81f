// Stream buffers: capacity, trigger level, partial writes, time-outs and the
// single reader rule.
#include <cstring>
#include <string>

#include "kernel_test_support.h"
#include "stream_buffer.h"

namespace {

// Checks how stream buffers move bytes and how long each side waits, using a buffer with room for
// 8 bytes and a trigger level of 4 that is rebuilt for every fixture case. A blocked reader waits
// for the trigger level, a blocked writer for room for all its bytes, and a time-out makes either
// settle for what is possible. Helper tasks take the blocking side while the test's thread
// supplies or drains bytes and moves the clock.
class Streams : public ManualClock {
  protected:
    // The usable size. The storage is one byte larger because a stream buffer keeps one byte free
    // to tell full from empty.
    static constexpr size_t kSize = 8;
    void SetUp() override {
        ManualClock::SetUp();
        s = xStreamBufferCreateStatic(kSize + 1, 4, storage, &buffer);
    }
    void TearDown() override {
        vStreamBufferDelete(s);
        ManualClock::TearDown();
    }
    StaticStreamBuffer_t buffer;
    uint8_t storage[kSize + 1];
    StreamBufferHandle_t s = nullptr;
};

TEST_F(Streams, HoldsOneByteLessThanItsStorage) {
    EXPECT_EQ(s, reinterpret_cast<StreamBufferHandle_t>(&buffer));
    const char data[] = "0123456789";
    EXPECT_EQ(xStreamBufferSpacesAvailable(s), kSize);
    // Of the 10 bytes offered, 8 are stored, and with time-out 0 the last two, "89", are simply
    // not taken.
    EXPECT_EQ(xStreamBufferSend(s, data, 10, 0), kSize);
    EXPECT_EQ(xStreamBufferIsFull(s), pdTRUE);
    char out[16] = {};
    EXPECT_EQ(xStreamBufferReceive(s, out, 5, 0), 5u);
    EXPECT_EQ(std::string(out, 5), "01234");
    // Wraps around the end of the storage.
    EXPECT_EQ(xStreamBufferSend(s, "abcde", 5, 0), 5u);
    // The 3 bytes left from the first send and the 5 new ones make 8, in the order they were sent.
    EXPECT_EQ(xStreamBufferReceive(s, out, sizeof(out), 0), 8u);
    EXPECT_EQ(std::string(out, 8), "567abcde");
}

TEST_F(Streams, BlockedReaderWakesAtTheTriggerLevel) {
    std::atomic<size_t> got{0};
    char out[16] = {};
    TestTask t("reader", 5,
               [&] { got = xStreamBufferReceive(s, out, sizeof(out), portMAX_DELAY); });
    settle();
    // Three bytes stay below the trigger level of 4, so the reader remains blocked. The fourth
    // wakes it, and it returns with 4 although it asked for 16.
    xStreamBufferSend(s, "abc", 3, 0);
    settle();
    EXPECT_EQ(t.state(), eBlocked);
    xStreamBufferSend(s, "d", 1, 0);
    settle();
    EXPECT_EQ(got.load(), 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
}

TEST_F(Streams, ReaderBelowTheTriggerGetsWhatArrivedAtItsTimeOut) {
    // 99 is more than the buffer can hold, so it marks a receive that has not returned yet, which
    // 0 could not.
    std::atomic<size_t> got{99};
    char out[16] = {};
    TestTask t("reader", 5, [&] { got = xStreamBufferReceive(s, out, sizeof(out), 6); });
    settle();
    xStreamBufferSend(s, "ab", 2, 0);
    // Two bytes do not reach the trigger, so the reader sits out all 6 ticks: nothing after 5,
    // both bytes after the sixth.
    advance(5);
    EXPECT_EQ(got.load(), 99u);
    advance(1);
    EXPECT_EQ(got.load(), 2u);
    // With bytes present a receive returns at once whatever the trigger.
    xStreamBufferSend(s, "z", 1, 0);
    EXPECT_EQ(xStreamBufferReceive(s, out, sizeof(out), portMAX_DELAY), 1u);
}

TEST_F(Streams, WriterWaitsForTheSpaceItNeeds) {
    // Leaves 1 byte free for a writer that needs 3. The two single-byte receives raise that to 2
    // and then 3, and afterwards 5 old and 3 new bytes fill the buffer.
    xStreamBufferSend(s, "1234567", 7, 0);
    std::atomic<size_t> sent{99};
    TestTask t("writer", 5, [&] { sent = xStreamBufferSend(s, "xyz", 3, portMAX_DELAY); });
    settle();
    char out[8];
    xStreamBufferReceive(s, out, 1, 0); // 2 free: not enough yet
    settle();
    EXPECT_EQ(t.state(), eBlocked);
    xStreamBufferReceive(s, out, 1, 0);
    settle();
    EXPECT_EQ(sent.load(), 3u);
    EXPECT_EQ(xStreamBufferBytesAvailable(s), 8u);
}

TEST_F(Streams, TimedOutWriterWritesWhatFits) {
    // Leaves 2 bytes free. The writer waits 3 ticks for room for 4, then stores the 2 that fit and
    // returns that count.
    xStreamBufferSend(s, "123456", 6, 0);
    std::atomic<size_t> sent{99};
    TestTask t("writer", 5, [&] { sent = xStreamBufferSend(s, "wxyz", 4, 3); });
    settle();
    advance(3);
    EXPECT_EQ(sent.load(), 2u);
}

TEST_F(Streams, TriggerLevelCanBeChanged) {
    // A level of 10 exceeds the 9 bytes of storage and is refused. With level 1 a single byte is
    // enough to wake the reader.
    EXPECT_EQ(xStreamBufferSetTriggerLevel(s, kSize + 2), pdFAIL);
    EXPECT_EQ(xStreamBufferSetTriggerLevel(s, 1), pdPASS);
    std::atomic<size_t> got{0};
    char out[4];
    TestTask t("reader", 5,
               [&] { got = xStreamBufferReceive(s, out, sizeof(out), portMAX_DELAY); });
    settle();
    xStreamBufferSend(s, "q", 1, 0);
    settle();
    EXPECT_EQ(got.load(), 1u);
}

TEST_F(Streams, FromInterruptNeverWaits) {
    // Lives until the end of the case, so all three calls run in interrupt context, and TearDown
    // runs after it has ended.
    HostKernelIsrScope isr(30);
    BaseType_t woken = pdFALSE;
    // The FromISR calls take no time-out: a send stores the 8 bytes that fit, and a receive on an
    // empty buffer returns 0 at once.
    EXPECT_EQ(xStreamBufferSendFromISR(s, "0123456789", 10, &woken), kSize);
    char out[16];
    EXPECT_EQ(xStreamBufferReceiveFromISR(s, out, sizeof(out), &woken), kSize);
    EXPECT_EQ(xStreamBufferReceiveFromISR(s, out, sizeof(out), &woken), 0u);
}

// The buffer is static so that the lambda can use it without a capture. The loop waits until the
// helper is blocked in its receive; only then is the receive at the end a second waiting reader,
// which halts with the assertion message.
TEST(StreamsDeath, SecondBlockedReaderHalts) {
    EXPECT_DEATH(
        {
            host_kernel_start_scheduler();
            static StaticStreamBuffer_t b;
            static uint8_t st[5];
            static StreamBufferHandle_t s = xStreamBufferCreateStatic(sizeof(st), 1, st, &b);
            TestTask t("reader", 5, [] {
                char c;
                xStreamBufferReceive(s, &c, 1, portMAX_DELAY);
            });
            while(t.state() != eBlocked)
                vTaskDelay(1);
            char c;
            xStreamBufferReceive(s, &c, 1, portMAX_DELAY);
        },
        "FreeRTOS Assert");
}

} // namespace
