// Keys from the GUI thread never wait on a full application queue: the
// newest is dropped and logged, the queued ones stay in order.
#include "vorn_timer_fixture.h"

#include "vorn/vorn_input_queue.h"

#include "mivo_core_test.h"

namespace {

using VornInputQueueTest = VornTimerTest;

TEST_F(VornInputQueueTest, FullQueueDropsTheNewestKeyAndLogsIt) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(2, sizeof(InputEvent));
    mivo_test::LogCapture log;
    const InputKey keys[] = {InputKeyOk, InputKeyBack, InputKeyStart};
    const bool queued[] = {true, true, false};
    for(size_t i = 0; i < std::size(keys); i++) {
        SCOPED_TRACE(i);
        InputEvent event{keys[i], InputTypeShort, 0, static_cast<uint32_t>(i)};
        EXPECT_EQ(vorn_input_queue_offer(queue, &event, "VornTest"), queued[i]);
    }
    EXPECT_NE(log.text().find("Input queue full"), std::string::npos) << log.text();
    for(InputKey expected : {InputKeyOk, InputKeyBack}) {
        InputEvent event{};
        ASSERT_EQ(mivo_message_queue_get(queue, &event, 0), MivoStatusOk);
        EXPECT_EQ(event.key, expected);
    }
    mivo_message_queue_free(queue);
}

} // namespace
