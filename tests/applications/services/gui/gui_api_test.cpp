// Callback registration, id checks, the font table and LVGL's log lines.
#include "gui_test_env.h"

#include "core/core.h"
#include "lvgl_addons/lv_fonts.h"

using gui_test::deliveries;
using mivo_test::run_in_thread;

namespace {

// Checks what callers of the GUI may register and look up, and how it halts on bad arguments. The
// two callbacks append a letter and their context string to the shared deliveries() list and
// return false, so one event travels on to whatever else is registered. The fixture changes layers
// through locked() and reads the result through dispatch(), which empties the list, sends one
// event and returns what was recorded. The tests then compare the order of that list. The font
// table and LVGL's log output are checked without dispatching.
bool cb_a(const InputEvent*, void* context) {
    deliveries().push_back(std::string("a:") + static_cast<const char*>(context));
    return false;
}

bool cb_b(const InputEvent*, void* context) {
    deliveries().push_back(std::string("b:") + static_cast<const char*>(context));
    return false;
}

class GuiApiTest : public testing::Test {
  protected:
    void SetUp() override {
        gui = gui_test::start();
    }
    // Runs body in a MivoThread with the GUI lock held.
    void locked(std::function<void(Gui*)> body) {
        Gui* g = gui;
        // Body is captured by reference, so this relies on run_in_thread returning only after the
        // body has finished.
        run_in_thread([g, &body] {
            gui_lock(g);
            body(g);
            gui_unlock(g);
            return 0;
        });
    }
    std::vector<std::string> dispatch() {
        std::vector<std::string> out;
        locked([&out](Gui* g) {
            // Clearing, dispatching and copying all happen under one hold of the GUI lock, so the
            // returned list belongs to this event alone.
            deliveries().clear();
            InputEvent e{InputKeyBack, InputTypeShort, 0, 7};
            gui_dispatch_input(g, &e);
            out = deliveries();
        });
        return out;
    }
    Gui* gui = nullptr;
};

TEST_F(GuiApiTest, SameCallbackTwiceOnALayerHalts) {
    // EXPECT_EXIT runs the statement in a child process, so neither the halt nor these
    // registrations touch the parent test process.
    EXPECT_EXIT(locked([](Gui* g) {
                    GuiLayer* main = gui_get_layer(g, GuiLayerIdMain);
                    gui_layer_add_input_callback(main, cb_a, (void*)"1");
                    gui_layer_add_input_callback(main, cb_b, (void*)"2");
                    // The duplicate differs in context and is not the newest entry, so the check
                    // has to compare the function alone and search the whole layer.
                    gui_layer_add_input_callback(main, cb_a, (void*)"other context");
                }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "Gui: Callback already registered");
}

TEST_F(GuiApiTest, SameCallbackOnTwoLayersIsAccepted) {
    locked([](Gui* g) {
        gui_layer_add_input_callback(gui_get_layer(g, GuiLayerIdTop), cb_a, (void*)"top");
        gui_layer_add_input_callback(gui_get_layer(g, GuiLayerIdMain), cb_a, (void*)"main");
    });
    // Top comes before Main, and Main is reached only because cb_a returned false on Top.
    EXPECT_EQ(dispatch(), (std::vector<std::string>{"a:top", "a:main"}));
    locked([](Gui* g) {
        gui_layer_remove_input_callback(gui_get_layer(g, GuiLayerIdTop), cb_a);
        gui_layer_remove_input_callback(gui_get_layer(g, GuiLayerIdMain), cb_a);
    });
    EXPECT_TRUE(dispatch().empty());
}

TEST_F(GuiApiTest, RemovingAnUnknownCallbackChangesNothing) {
    locked([](Gui* g) {
        GuiLayer* main = gui_get_layer(g, GuiLayerIdMain);
        gui_layer_add_input_callback(main, cb_a, (void*)"x");
        gui_layer_remove_input_callback(main, cb_b);
        // cb_a is registered, but on Main; a removal must look only at the layer it is given.
        gui_layer_remove_input_callback(gui_get_layer(g, GuiLayerIdTop), cb_a);
    });
    EXPECT_EQ(dispatch(), (std::vector<std::string>{"a:x"}));
    // Removing the oldest keeps the newest, and a removed one can come back.
    locked([](Gui* g) {
        GuiLayer* main = gui_get_layer(g, GuiLayerIdMain);
        gui_layer_add_input_callback(main, cb_b, (void*)"y");
        gui_layer_remove_input_callback(main, cb_a);
        gui_layer_add_input_callback(main, cb_a, (void*)"z");
    });
    // Adding cb_a again makes it the newest entry. Had it kept its old place, the result would be
    // b:y, a:z.
    EXPECT_EQ(dispatch(), (std::vector<std::string>{"a:z", "b:y"}));
    locked([](Gui* g) {
        GuiLayer* main = gui_get_layer(g, GuiLayerIdMain);
        gui_layer_remove_input_callback(main, cb_a);
        gui_layer_remove_input_callback(main, cb_b);
    });
}

TEST_F(GuiApiTest, AnEventNobodyConsumesIsDroppedSilently) {
    mivo_test::LogCapture capture;
    EXPECT_TRUE(dispatch().empty());
    EXPECT_EQ(capture.text(), "");
}

TEST_F(GuiApiTest, MisuseHalts) {
    Gui* g = gui;
    // Runs the body without taking the GUI lock, so that gui_lock itself can be the call under
    // test. The empty patterns below match any output, leaving the exit code as the only check.
    auto halts = [](std::function<void()> body) {
        run_in_thread([&body] {
            body();
            return 0;
        });
    };
    EXPECT_EXIT(halts([g] { gui_get_layer(g, GuiLayerIdMax); }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
    EXPECT_EXIT(halts([g] {
                    gui_layer_get_root_widget(gui_get_layer(g, GuiLayerIdMain), GuiDisplayIdMax);
                }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
    EXPECT_EXIT(halts([] { gui_lock(nullptr); }), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "");
    EXPECT_EXIT(halts([g] {
                    gui_layer_add_input_callback(gui_get_layer(g, GuiLayerIdMain), nullptr,
                                                 nullptr);
                }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
    EXPECT_EXIT(halts([g] { gui_display_get_frame_buffer(g, GuiDisplayIdMax); }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
}

TEST(GuiFontTest, EveryGuiFontMapsToItsLvglFont) {
    // Indexed by GuiFont value, so the rows must follow the enum's order. A GuiFont added without
    // a row here leaves a null pointer at the end of the table.
    const lv_font_t* expected[GuiFontMax] = {
        &lv_font_ark_numerals_condensed_10,
        &lv_font_ark_numerals_regular_10,
        &lv_font_ark_numerals_small_10,
        &lv_font_ark_regular_10,
        &lv_font_ark_regular_20,
        &lv_font_bf_4x5,
        &lv_font_bf_5x7_condensed_numerals,
        &lv_font_bf_5x7,
        &lv_font_bf_7x10,
        &lv_font_cubic_12,
        &lv_font_somybmp_7,
        &lv_font_tiny_6,
        &lv_font_tiny5_8,
    };
    for(int i = 0; i < GuiFontMax; i++)
        EXPECT_EQ(gui_font_to_lvgl(GuiFont(i)), expected[i]) << i;
}

TEST_F(GuiApiTest, LvglLogLinesGoToTheLogUnderTheTag) {
    mivo_test::LogCapture capture;
    run_in_thread([] {
        LV_LOG_WARN("image %s refused", "x.bin");
        // An empty message body goes through the same path; no expectation below looks for its
        // text.
        LV_LOG_ERROR("%s", "");
        return 0;
    });
    std::string text = capture.text();
    size_t at = text.find("image x.bin refused");
    // Must stop the test on failure, because the position found is the starting point of the next
    // search.
    ASSERT_NE(at, std::string::npos) << text;
    // rfind searches backwards from the message, so the tag has to stand before it.
    EXPECT_NE(text.rfind("Gui", at), std::string::npos) << text;
    // LVGL's own line end is dropped, not doubled and not the last letter.
    EXPECT_EQ(text.find("image x.bin refused\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("image x.bin refuse\n"), std::string::npos) << text;
}

} // namespace
