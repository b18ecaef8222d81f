// The canvas application on its own thread over the real GUI service, fed
// with requests from other threads as the display API sends them.
#include "canvas/canvas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps_env.h"
#include "canvas_i.h"
#include "core/record.h"
#include "fake_sntp.h"
#include "gui_modules/load_error_image.h"
#include "storage_test_env.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "wait_until.h"

using apps_test::AppThread;

namespace {

constexpr int kCanvasHalt = MIVO_HOST_HALT_EXIT_CODE;
// The UTC second the time double is set to. Deadlines and countdowns are written relative to it,
// so they do not depend on the real date.
constexpr int64_t kCanvasNow = 1772874303;

struct Element {
    std::string id;
    CanvasElementType type = CanvasElementTypeText;
    GuiDisplayId display = GuiDisplayIdFront;
    uint32_t timeout = 0;
    int64_t display_until = 0;
    Align align = AlignCenter;
    int16_t x = 0;
    int16_t y = 0;
    GuiFont font = GuiFontBf5x7;
    std::string text = "hi";
    std::string path = "/ext/none.bin";
};

Element text(const std::string& id, GuiDisplayId display = GuiDisplayIdFront) {
    Element e;
    e.id = id;
    e.display = display;
    return e;
}

Element of_type(const std::string& id, CanvasElementType type) {
    Element e;
    e.id = id;
    e.type = type;
    return e;
}

Element with_timeout(Element e, uint32_t seconds) {
    e.timeout = seconds;
    return e;
}

// Builds the array a request carries. The push copies the element deeply, so the local one is
// cleared in each round; the caller frees the array.
CanvasElementsArray* to_array(const std::vector<Element>& elements) {
    CanvasElementsArray* array = canvas_elements_array_alloc();
    for(const Element& e : elements) {
        CanvasElement element;
        canvas_element_init(&element, e.type, e.id.c_str());
        element.display = e.display;
        element.timeout = e.timeout;
        element.display_until = e.display_until;
        element.align = e.align;
        element.x = e.x;
        element.y = e.y;
        if(e.type == CanvasElementTypeText) {
            // The string that init left is freed before its pointer is overwritten. The new one
            // comes from strdup, so it is heap memory like the one it replaces.
            free(element.text.text_str);
            element.text.text_str = strdup(e.text.c_str());
            element.text.font = e.font;
            element.text.color = {255, 255, 255, 255};
        } else if(e.type == CanvasElementTypeImage) {
            mivo_string_set_str(element.image.file_path, e.path.c_str());
        } else {
            // One minute after the fixed time, so the countdown still has time to run.
            element.countdown.timestamp = kCanvasNow + 60;
            element.countdown.color = {255, 255, 255, 255};
        }
        canvas_elements_array_push_back(array, &element);
        canvas_element_clear(&element);
    }
    return array;
}

// Runs the canvas application on its own thread and holds its record open, so canvas_ stays usable
// even while the application is ending. Requests go through show() and clear(), the results are
// read from the application's own state.
class CanvasTest : public testing::Test {
  protected:
    // The GUI and the fixed time are in place before the application starts, so it never sees
    // another time.
    void SetUp() override {
        apps_test::gui_start();
        apps_test::sntp_start();
        apps_test::sntp_set_utc(kCanvasNow);
        app_ = std::make_unique<AppThread>("Canvas", canvas_app);
        canvas_ = static_cast<CanvasApp*>(mivo_record_open(RECORD_CANVAS));
        holding_ = true;
    }
    // The record is closed first: the application does not finish while somebody holds it, and
    // reset() waits for the thread to stop. After that the record must be gone.
    void TearDown() override {
        release();
        app_.reset();
        EXPECT_FALSE(mivo_record_exists(RECORD_CANVAS));
    }
    // Can be called more than once: the flag lets a test let go early and keeps TearDown from
    // closing the record a second time.
    void release() {
        if(holding_)
            mivo_record_close(RECORD_CANVAS);
        holding_ = false;
    }

    // Sends the request from a core thread and waits for the answer, so the array can be freed
    // right after. The returned 0 is only that thread's exit code.
    bool show(const char* app_id, const std::vector<Element>& elements) {
        CanvasElementsArray* array = to_array(elements);
        bool result = false;
        mivo_test::run_in_thread([&] {
            result = canvas_show_elements(canvas_, app_id, array);
            return 0;
        });
        canvas_elements_array_free(array);
        return result;
    }
    // Returns the application's answer; a null app_id clears whoever owns the elements.
    bool clear(const char* app_id) {
        bool result = false;
        mivo_test::run_in_thread([&] {
            result = canvas_delete_elements(canvas_, app_id);
            return 0;
        });
        return result;
    }

    // Element ids shown, with their type and display ("t1:text:front").
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        apps_test::with_gui([&](Gui*) {
            // The map orders the entries by id, so expected lists are alphabetical whatever the
            // order of the request or of the widgets.
            std::map<std::string, std::string> sorted;
            for(auto& [id, widget] : *canvas_->widgets) {
                const char* type = widget.type == CanvasElementTypeText    ? "text"
                                   : widget.type == CanvasElementTypeImage ? "image"
                                                                           : "countdown";
                sorted[id] = id + ":" + type + ":" +
                             (widget.display == GuiDisplayIdFront ? "front" : "back");
            }
            for(auto& [id, text] : sorted)
                out.push_back(text);
        });
        return out;
    }
    bool mirror_visible() {
        bool visible = false;
        apps_test::with_gui([&](Gui*) {
            visible = widget_is_visible(display_mirror_get_base(canvas_->display_mirror));
        });
        return visible;
    }
    std::string owner() {
        return canvas_->app_id != nullptr ? canvas_->app_id : "";
    }

    std::unique_ptr<AppThread> app_;
    CanvasApp* canvas_ = nullptr;
    bool holding_ = false;
};

using Ids = std::vector<std::string>;

// A second request from the same owner adds to the first, so t1 and t2 stand together; one from
// another owner replaces both.
TEST_F(CanvasTest, AnotherOwnerDropsTheFirstOwnersElements) {
    EXPECT_TRUE(show("a", {text("t1")}));
    EXPECT_TRUE(show("a", {text("t2")}));
    EXPECT_EQ(shown(), (Ids{"t1:text:front", "t2:text:front"}));
    EXPECT_EQ(owner(), "a");
    EXPECT_TRUE(show("b", {text("t3")}));
    EXPECT_EQ(shown(), (Ids{"t3:text:front"}));
    EXPECT_EQ(owner(), "b");
}

// Elements are taken in order up to the first refusal: t2 is added, t1 as an image clashes with
// the text t1, and t3 is never reached.
TEST_F(CanvasTest, AnIdResentWithAnotherTypeIsRefusedAndEarlierElementsStay) {
    EXPECT_TRUE(show("a", {text("t1")}));
    EXPECT_FALSE(show("a", {text("t2"), of_type("t1", CanvasElementTypeImage), text("t3")}));
    EXPECT_EQ(shown(), (Ids{"t1:text:front", "t2:text:front"}));
}

TEST_F(CanvasTest, EveryTypeIsShownOnTheDisplayItNames) {
    Element image = of_type("i", CanvasElementTypeImage);
    image.display = GuiDisplayIdBack;
    EXPECT_TRUE(show("a", {image, of_type("c", CanvasElementTypeCountdown), text("t")}));
    EXPECT_EQ(shown(), (Ids{"c:countdown:front", "i:image:back", "t:text:front"}));
}

// An outside image that decodes to more than the image budget is shown as
// the placeholder instead of being decoded.
TEST_F(CanvasTest, AnImageOverTheBudgetShowsThePlaceholder) {
    const uint16_t side = 200; // 200 x 200 ARGB8888: 160000 bytes
    std::string file = {0x19, 0x10, 0, 0};
    // Each value is written low byte first: the side 200 (0x00C8) gives C8 00, and side * 4 = 800
    // (0x0320), the bytes of one row, gives 20 03.
    for(uint16_t v : {side, side, uint16_t(side * 4), uint16_t(0)}) {
        file.push_back(char(v & 0xFF));
        file.push_back(char(v >> 8));
    }
    // All 160000 pixel bytes are present, so the placeholder cannot be put down to a file cut
    // short.
    file.append(size_t(side) * side * 4, '\xFF');
    storage_test::write_file("/ext/big.bin", file);
    Element image = of_type("big", CanvasElementTypeImage);
    image.path = "/ext/big.bin";
    EXPECT_TRUE(show("a", {image}));
    apps_test::with_gui([&](Gui*) {
        // Compares addresses: the widget must point at the placeholder object itself.
        EXPECT_EQ(lv_image_get_src(canvas_->widgets->at("big").image->image), &load_error_image);
    });
}

// Follows one id across the displays: "b" on the back hides the mirror, and sending it again for
// the front brings the mirror back.
TEST_F(CanvasTest, TheMirrorShowsOnlyWhileNothingIsOnTheBack) {
    EXPECT_TRUE(mirror_visible());
    EXPECT_TRUE(show("a", {text("f")}));
    EXPECT_TRUE(mirror_visible());
    EXPECT_TRUE(show("a", {text("b", GuiDisplayIdBack)}));
    EXPECT_FALSE(mirror_visible());
    // The back element moves to the front: its widget goes with it.
    EXPECT_TRUE(show("a", {text("b", GuiDisplayIdFront)}));
    EXPECT_TRUE(mirror_visible());
    apps_test::with_gui([&](Gui* gui) {
        lv_obj_t* front =
            &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront)->obj;
        // The widget must really hang under the front root; a changed display field alone would
        // pass the mirror check above.
        EXPECT_EQ(lv_obj_get_parent(&label_get_base(canvas_->widgets->at("b").text)->obj), front);
    });
}

// With the default centre alignment, 36,8 is the anchor itself on the 72 x 16 front display, so
// the offsets are x 36 - 36 = 0 and y 8 - 8 plus the font's nudge: 0 for Bf7x10, -1 for Bf5x7.
TEST_F(CanvasTest, TextsArePlacedByTheirAnchorAndFontNudge) {
    Element big = text("big");
    big.font = GuiFontBf7x10;
    big.x = 36;
    big.y = 8;
    Element small = text("small");
    small.font = GuiFontBf5x7;
    small.x = 36;
    small.y = 8;
    EXPECT_TRUE(show("a", {big, small}));
    apps_test::with_gui([&](Gui*) {
        lv_obj_t* b = &label_get_base(canvas_->widgets->at("big").text)->obj;
        lv_obj_t* s = &label_get_base(canvas_->widgets->at("small").text)->obj;
        EXPECT_EQ(lv_obj_get_style_x(b, LV_PART_MAIN), 0);
        EXPECT_EQ(lv_obj_get_style_y(b, LV_PART_MAIN), 0);
        EXPECT_EQ(lv_obj_get_style_y(s, LV_PART_MAIN), -1);
    });
}

TEST_F(CanvasTest, AClearFromAnotherClientChangesNothing) {
    EXPECT_TRUE(show("a", {text("t1")}));
    EXPECT_FALSE(clear("b"));
    EXPECT_EQ(shown(), (Ids{"t1:text:front"}));
    // A null id matches any owner. It removes the last element, which ends the application as soon
    // as the test lets go of the record.
    EXPECT_TRUE(clear(nullptr));
    release();
    EXPECT_TRUE(app_->wait_finished());
}

// A short Back press ends the application even with an element up. It finishes only after
// release(), which leaves time to check that it refuses new requests.
TEST_F(CanvasTest, ShortBackEndsIt) {
    EXPECT_TRUE(show("a", {text("t1")}));
    EXPECT_FALSE(canvas_is_ending(canvas_));
    apps_test::send_input(InputKeyBack, InputTypeShort);
    // Ending, it says so and refuses what comes, while this test holds it.
    EXPECT_TRUE(mivo_test::wait_until([&] { return canvas_is_ending(canvas_); }));
    EXPECT_FALSE(show("a", {text("t2")}));
    release();
    EXPECT_TRUE(app_->wait_finished());
}

TEST_F(CanvasTest, TheRecordGoesOnlyAfterItsLastHolderClosedIt) {
    EXPECT_FALSE(canvas_is_ending(canvas_));
    // Nothing was shown, yet the clear succeeds, and an empty canvas starts to end.
    EXPECT_TRUE(clear("a"));
    EXPECT_TRUE(canvas_is_ending(canvas_));
    // Still held by this test: the application waits, the record stays.
    EXPECT_TRUE(mivo_record_exists(RECORD_CANVAS));
    EXPECT_NE(mivo_thread_get_state(app_->thread()), MivoThreadStateStopped);
    // A request meanwhile is answered, and refused.
    EXPECT_FALSE(show("a", {text("late")}));
    release();
    EXPECT_TRUE(app_->wait_finished());
    EXPECT_FALSE(mivo_record_exists(RECORD_CANVAS));
}

// Fixes the queue's order while the canvas thread is stuck: the first update is in work, then
// comes the Clear that ends the loop, then an update the loop never gets to. That one must still
// be answered, or its sender would wait for ever.
TEST_F(CanvasTest, RequestsQueuedWhenTheLoopStopsAreAnsweredFalse) {
    // The GUI lock held here keeps the canvas thread inside the first update
    // while a Clear and another update queue up behind it.
    std::atomic<bool> locked{false};
    std::atomic<bool> unlock{false};
    // A core thread, as the GUI lock is taken on one. Its entry is a plain function pointer and
    // cannot capture, so the two flags travel through the context.
    MivoThread* holder = mivo_thread_alloc_ex(
        "GuiHolder", 4096,
        [](void* context) -> int32_t {
            auto* flags = static_cast<std::pair<std::atomic<bool>*, std::atomic<bool>*>*>(context);
            Gui* gui = apps_test::gui_start();
            gui_lock(gui);
            *flags->first = true;
            while(!*flags->second)
                mivo_delay_ms(1);
            gui_unlock(gui);
            return 0;
        },
        new std::pair<std::atomic<bool>*, std::atomic<bool>*>(&locked, &unlock));
    mivo_thread_start(holder);
    // No request may go out before the lock is held, or the canvas thread could finish the first
    // update at once.
    while(!locked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // -1 means no answer yet, apart from 0 for refused and 1 for accepted.
    std::atomic<int> first{-1};
    std::atomic<int> cleared{-1};
    std::atomic<int> queued{-1};
    CanvasElementsArray* one = to_array({text("t1")});
    CanvasElementsArray* two = to_array({text("t2")});
    // Each sender blocks until it is answered, so it gets a thread of its own and the test can go
    // on to queue the next request.
    auto post = [](std::function<bool()> call, std::atomic<int>* out) {
        return std::thread([call, out] {
            mivo_test::run_in_thread([&] {
                *out = call() ? 1 : 0;
                return 0;
            });
        });
    };
    // The queue's length shows how far the requests have come: 0 once the first is taken, 1 with
    // the Clear waiting, 2 with the second update behind it.
    auto wait_count = [this](uint32_t count) {
        return mivo_test::wait_until(
            [&] { return mivo_message_queue_get_count(canvas_->event_queue) == count; });
    };
    std::atomic<bool> a_started{false};
    std::thread a = post(
        [&] {
            a_started = true;
            return canvas_show_elements(canvas_, "a", one);
        },
        &first);
    // The flag only says that the call is about to be made; the settling below covers the sending
    // itself.
    mivo_test::wait_until([&] { return a_started.load(); });
    ASSERT_TRUE(a_started);
    // Every thread blocked: the poster waits for its answer, so the request
    // is in, and the canvas thread, woken by it, waits for the GUI lock.
    host_kernel_settle();
    // Taken by the canvas thread.
    ASSERT_TRUE(wait_count(0));
    std::thread b = post([&] { return canvas_delete_elements(canvas_, "a"); }, &cleared);
    ASSERT_TRUE(wait_count(1));
    std::thread c = post([&] { return canvas_show_elements(canvas_, "a", two); }, &queued);
    ASSERT_TRUE(wait_count(2));
    // From here the first update completes (1), the Clear removes t1 and stops the loop (1), and
    // the update left in the queue is refused (0).
    unlock = true;
    a.join();
    b.join();
    // Let go before c is joined, so that join does not depend on whether the ending application
    // answers its queue before or after it waits for the last holder.
    release();
    c.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(queued, 0);
    EXPECT_TRUE(app_->wait_finished());
    mivo_test::join(holder);
    // Freed only now, because the senders pass these arrays by pointer and all of them have been
    // joined.
    canvas_elements_array_free(one);
    canvas_elements_array_free(two);
}

// Time-outs on the held kernel clock, moved by the test.
class CanvasTimeoutTest : public CanvasTest {
  protected:
    // Settling after the step lets the threads act on the expired time-outs before the test looks
    // at the result.
    void advance_s(uint32_t seconds) {
        host_kernel_clock_advance(seconds * 1000U);
        host_kernel_settle();
    }
    // Built with the fixture object, so the clock is already held when SetUp starts the
    // application, and stays held through TearDown.
    mivo_test::ClockPause pause_;
};

// At 4 s t1 is sent again with 5 s, so it now ends at 9 s, and t2 without a time-out. At 6 s both
// have outlived their first deadline of 5 s; at 9 s t1 goes. At 69 s t2 is still there, so the
// second request cancelled its deadline.
TEST_F(CanvasTimeoutTest, ResendingRestartsTheTimeoutAndNoTimeoutKeepsIt) {
    EXPECT_TRUE(
        show("a", {with_timeout(text("t1"), 5), with_timeout(text("t2"), 5), text("keep")}));
    advance_s(4);
    EXPECT_TRUE(show("a", {with_timeout(text("t1"), 5), text("t2")}));
    advance_s(2);
    EXPECT_EQ(shown(), (Ids{"keep:text:front", "t1:text:front", "t2:text:front"}));
    advance_s(3);
    EXPECT_EQ(shown(), (Ids{"keep:text:front", "t2:text:front"}));
    advance_s(60);
    EXPECT_EQ(shown(), (Ids{"keep:text:front", "t2:text:front"}));
}

// "later" lies 3 s ahead and goes at 3 s. "past" lies 100 s back and is still given 1 s, so the
// first step removes it. "keep" has neither limit and stays.
TEST_F(CanvasTimeoutTest, DisplayUntilCountsFromTheTimeServiceAndPastMeansOneSecond) {
    Element later = text("later");
    later.display_until = kCanvasNow + 3;
    Element past = text("past");
    past.display_until = kCanvasNow - 100;
    EXPECT_TRUE(show("a", {later, past, text("keep")}));
    advance_s(1);
    EXPECT_EQ(shown(), (Ids{"keep:text:front", "later:text:front"}));
    advance_s(2);
    EXPECT_EQ(shown(), (Ids{"keep:text:front"}));
}

TEST_F(CanvasTimeoutTest, TheLastExpiryEndsTheApplicationAndRemovesTheRecord) {
    EXPECT_TRUE(show("a", {with_timeout(text("t1"), 2)}));
    // Let go before the expiry, so the application can finish without waiting for this test.
    release();
    advance_s(2);
    EXPECT_TRUE(app_->wait_finished());
    EXPECT_FALSE(mivo_record_exists(RECORD_CANVAS));
}

// 4,294,968 s are 704 ms more than 2^32 ms: counted in 32-bit milliseconds
// the element would go after 704 ms. The GUI thread is held so the clock
// can pass the days from one deadline to the next.
TEST_F(CanvasTimeoutTest, TimeoutsBeyondFortyNineDaysDoNotWrap) {
    // In milliseconds this is 4,294,968,000, against 4,294,967,296 for 2^32.
    constexpr uint32_t seconds = 4294968;
    constexpr uint64_t total_ms = uint64_t(seconds) * 1000U;
    constexpr uint64_t wrap_ms = uint64_t(1) << 32;
    EXPECT_TRUE(show("a", {with_timeout(text("long"), seconds), text("keep")}));
    gui_test::GuiThreadHold hold;
    const Ids both = {"keep:text:front", "long:text:front"};
    // Beyond the 704 ms at which a wrapped deadline would fall, so a 32-bit count would already
    // have dropped the element.
    host_kernel_clock_skip(1000);
    EXPECT_EQ(shown(), both);
    // Takes the time passed to 2^32 + 1 ms, just over the wrap of a 32-bit tick count.
    host_kernel_clock_skip(wrap_ms + 1 - 1000);
    EXPECT_EQ(shown(), both);
    // Stops 1 ms before the deadline; the next skip of 1 ms reaches it exactly, so an expiry that
    // is early or late by a single millisecond fails.
    host_kernel_clock_skip(total_ms - 1 - (wrap_ms + 1));
    EXPECT_EQ(shown(), both);
    host_kernel_clock_skip(1);
    EXPECT_EQ(shown(), Ids{"keep:text:front"});
}

// ---- placement rules --------------------------------------------------------

struct NudgeCase {
    GuiFont font;
    Align align;
    int32_t nudge;
};

class CanvasNudge : public testing::TestWithParam<NudgeCase> {};

TEST_P(CanvasNudge, ByFontAndAlignment) {
    EXPECT_EQ(canvas_text_nudge(GetParam().font, GetParam().align), GetParam().nudge);
}

// In these cases the vertical part of the alignment sets the value: bottom, middle and top give 2,
// 0 and -2 for Bf7x10, but 0, -1 and -2 for Bf4x5. AlignDefault gets -2 with Bf5x7.
INSTANTIATE_TEST_SUITE_P(Cases, CanvasNudge,
                         testing::Values(NudgeCase{GuiFontBf4x5, AlignBottomMid, 0},
                                         NudgeCase{GuiFontBf4x5, AlignLeftMid, -1},
                                         NudgeCase{GuiFontBf4x5, AlignTopLeft, -2},
                                         NudgeCase{GuiFontBf5x7CondensedNumerals, AlignCenter, -1},
                                         NudgeCase{GuiFontBf5x7, AlignDefault, -2},
                                         NudgeCase{GuiFontBf5x7, AlignBottomRight, 0},
                                         NudgeCase{GuiFontBf7x10, AlignBottomLeft, 2},
                                         NudgeCase{GuiFontBf7x10, AlignCenter, 0},
                                         NudgeCase{GuiFontBf7x10, AlignTopRight, -2}),
                         mivo_test::CaseIndexName());

struct AnchorCase {
    Align align;
    int32_t x;
    int32_t y;
};

class CanvasAnchor : public testing::TestWithParam<AnchorCase> {};

TEST_P(CanvasAnchor, OnTheFrontDisplay) {
    // Both start at -1, which no case expects, so an output left unwritten fails.
    int32_t x = -1;
    int32_t y = -1;
    canvas_anchor(GetParam().align, 72, 16, &x, &y);
    EXPECT_EQ(x, GetParam().x);
    EXPECT_EQ(y, GetParam().y);
}

// The anchors are edges and midpoints of 72 x 16: right is 72 and bottom 16, one past the last
// pixel, and the middle is 36 and 8. AlignDefault gives the same point as top left.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanvasAnchor,
    testing::Values(AnchorCase{AlignDefault, 0, 0}, AnchorCase{AlignTopLeft, 0, 0},
                    AnchorCase{AlignTopMid, 36, 0}, AnchorCase{AlignTopRight, 72, 0},
                    AnchorCase{AlignBottomLeft, 0, 16}, AnchorCase{AlignBottomMid, 36, 16},
                    AnchorCase{AlignBottomRight, 72, 16}, AnchorCase{AlignLeftMid, 0, 8},
                    AnchorCase{AlignRightMid, 72, 8}, AnchorCase{AlignCenter, 36, 8}),
    mivo_test::CaseIndexName());

// Each call runs in a child process, so its halt ends only that child. A font without a nudge and
// a null canvas stop the program instead of returning a value.
TEST(CanvasDeathTest, ProgrammingErrorsHalt) {
    auto halts = testing::ExitedWithCode(kCanvasHalt);
    EXPECT_EXIT(canvas_text_nudge(GuiFontCubic12, AlignCenter), halts, "");
    EXPECT_EXIT(canvas_show_elements(nullptr, "a", nullptr), halts, "");
    EXPECT_EXIT(canvas_delete_elements(nullptr, "a"), halts, "");
}

TEST(CanvasElements, ArraysCopyTheirElementsDeeply) {
    CanvasElementsArray* array = to_array({text("t"), of_type("i", CanvasElementTypeImage)});
    CanvasElementsArray* copy = canvas_elements_array_alloc();
    canvas_elements_array_set(copy, array);
    // The source goes before the copy is read, so strings shared between the two would already be
    // freed at the checks below.
    canvas_elements_array_free(array);
    ASSERT_EQ(canvas_elements_array_size(copy), 2u);
    EXPECT_STREQ(canvas_elements_array_get(copy, 0)->id, "t");
    EXPECT_STREQ(canvas_elements_array_get(copy, 0)->text.text_str, "hi");
    EXPECT_STREQ(mivo_string_get_cstr(canvas_elements_array_get(copy, 1)->image.file_path),
                 "/ext/none.bin");
    canvas_elements_array_free(copy);
}

} // namespace
