// The status bar over the real GUI service and doubles of the power, audio
// and Wi-Fi services: the object tree and a pixel probe of its column.
#include "status_bar/status_bar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps_env.h"
#include "mivo_core_test.h"
#include "service_thread.h"
#include "status_bar_i.h"
#include "storage_test_env.h"
#include "wifi/wifi.h"

namespace {

// The exit code of a halt on the host, by which the death tests tell a deliberate halt from some
// other crash.
constexpr int kStatusBarHalt = MIVO_HOST_HALT_EXIT_CODE;

// The test thread writes these values while the bar's thread reads them, hence the atomics. Events
// carry no values, so a test first stores the new value here and then publishes.
struct FakePower {
    // The bar's first read finds no reading yet; the power service's first
    // one lands right after it (a busy start-up).
    std::atomic<uint8_t> charge{0};
    std::atomic<bool> first_read{true};
    std::atomic<bool> charging{false};
    std::atomic<bool> full{false};
    std::atomic<bool> usb{true};
    MivoPubSub* hub = nullptr;
};
struct FakeAudio {
    std::atomic<float> volume{0.5f};
    MivoPubSub* hub = nullptr;
};
// One bar and one set of doubles serve all the tests in this process, so a test that changes power
// values puts them back: charge 57, not charging, not full, USB connected.
FakePower power;
FakeAudio audio;
// Holds a WifiInfo. Unlike power and audio, Wi-Fi has no separate hub here: the bar follows the
// state cell itself.
MivoState* wifi_state;
// Only the address is used, as a non-null record; the audio functions below ignore the pointer
// they are given.
int audio_record;
int wifi_record;

} // namespace

extern "C" {
// These definitions take the place of the real services' functions at link time, so the bar calls
// them without knowing.
void power_get_info(Power*, PowerInfo* info) {
    *info = {};
    info->charge = power.charge;
    info->is_charging = power.charging;
    info->is_full_charged = power.full;
    // The caller's copy already holds charge 0 when 57 is stored and announced. A bar that
    // subscribed only after its first read would miss the event and stay at 0. The exchange lets
    // this happen once per process.
    if(power.first_read.exchange(false)) {
        power.charge = 57;
        PowerEvent event = {PowerEventChargeAmountUpdate};
        mivo_pubsub_publish(power.hub, &event);
    }
}
bool power_is_usb_connected(Power*) {
    return power.usb;
}
MivoPubSub* power_get_pubsub(Power*) {
    return power.hub;
}
float audio_get_volume(Audio*) {
    return audio.volume;
}
MivoPubSub* audio_get_pubsub(Audio*) {
    return audio.hub;
}
MivoState* wifi_get_state(Wifi*) {
    return wifi_state;
}
}

namespace {

// The generated icons, put where the firmware reads them.
void install_icons() {
    namespace fs = std::filesystem;
    const fs::path images = fs::path(ORLUME_ASSETS_DIR) / "apps_assets" / "status_bar" / "images";
    // Leaves only this function when it fails; the path is printed, as missing icons would
    // otherwise show up much later as pixel failures.
    ASSERT_TRUE(fs::is_directory(images)) << images;
    for(const auto& entry : fs::directory_iterator(images)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        storage_test::write_file(std::string(STATUS_BAR_IMAGES) + entry.path().filename().string(),
                                 bytes.str());
    }
}

// The static initializer runs once, on the first call, and later calls return the same bar. The
// GUI, the icons, the hubs, the Wi-Fi cell and the records must all be in place before
// status_bar_alloc runs on its service thread, since the bar reads and subscribes to them as it
// starts.
StatusBar* status_bar_start() {
    static mivo_test::ServiceThread<StatusBar> thread;
    static StatusBar* status_bar = [] {
        apps_test::gui_start();
        install_icons();
        power.hub = mivo_pubsub_alloc();
        audio.hub = mivo_pubsub_alloc();
        wifi_state = mivo_state_alloc(sizeof(WifiInfo));
        mivo_record_create("audio", &audio_record);
        mivo_record_create("wifi", &wifi_record);
        return thread.start({"StatusBarSrv", 8192, "status_bar"}, status_bar_alloc);
    }();
    return status_bar;
}

// Tells the bar only what kind of value changed; it then asks the double for the value. Publishing
// before the value is stored could make it read the old one.
void publish_power(PowerEventType type) {
    PowerEvent event = {type};
    mivo_pubsub_publish(power.hub, &event);
}

// The set runs on a Mivo thread and is complete on return, so the local info may be captured by
// reference.
void set_wifi(WifiState state) {
    WifiInfo info = {};
    info.state = state;
    mivo_test::run_in_thread([&] {
        mivo_state_set(wifi_state, &info);
        return 0;
    });
}

bool hidden(lv_obj_t* obj) {
    return lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

// Reads an LVGL object that the bar's side may change, so call it only inside with_gui or
// wait_for_gui.
std::string battery_text(StatusBar* bar) {
    return lv_label_get_text(bar->battery_status_indicator->charge_level_label);
}

class StatusBarTest : public testing::Test {
  protected:
    void SetUp() override {
        bar_ = status_bar_start();
    }
    StatusBar* bar_ = nullptr;
};

TEST_F(StatusBarTest, ColumnHoldsTheIndicatorsInOrderWithTheBatteryAtTheBottom) {
    apps_test::with_gui([this](Gui* gui) {
        lv_obj_t* column = &bar_->column->obj;
        EXPECT_EQ(lv_obj_get_parent(column),
                  &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdBack)
                       ->obj);
        ASSERT_EQ(lv_obj_get_child_count(column), 5u);
        // Listed from top to bottom. lv_obj_check_type compares the exact class, so a derived or a
        // plain object in a slot fails.
        const lv_obj_class_t* order[] = {
            &ble_status_indicator_lvgl_class, &wifi_status_indicator_lvgl_class,
            &audio_status_indicator_lvgl_class, &usb_status_indicator_lvgl_class,
            &battery_status_indicator_lvgl_class};
        for(uint32_t i = 0; i < 5; i++)
            EXPECT_TRUE(lv_obj_check_type(lv_obj_get_child(column, int32_t(i)), order[i])) << i;
        // LVGL works out positions lazily; without this call the coordinates below could be those
        // from before the last change.
        lv_obj_update_layout(column);
        EXPECT_EQ(lv_obj_get_width(column), 12);
        lv_area_t area;
        lv_obj_get_coords(column, &area);
        // The right edge is inclusive: 12 columns ending at 159 start at 148, which is where the
        // pixel tests below begin.
        EXPECT_EQ(area.x2, 159);
        lv_area_t battery;
        lv_obj_get_coords(&bar_->battery_status_indicator->base.obj, &battery);
        EXPECT_EQ(battery.y2, area.y2 - 1); // the column's bottom padding
    });
}

TEST_F(StatusBarTest, BatteryFollowsThePowerService) {
    // The reading that came while the bar started is shown.
    EXPECT_TRUE(apps_test::wait_for_gui([this](Gui*) {
        return battery_text(bar_) == "57" &&
               lv_bar_get_value(bar_->battery_status_indicator->charge_level_bar) == 57;
    }));
    apps_test::with_gui([this](Gui*) {
        EXPECT_TRUE(hidden(bar_->battery_status_indicator->is_charging_state_image));
        EXPECT_TRUE(hidden(bar_->battery_status_indicator->is_error_state_image));
    });
    // Both values are stored before either event goes out, so whichever event the bar handles
    // first, it reads the new state.
    power.charging = true;
    power.charge = 80;
    publish_power(PowerEventChargingStateUpdate);
    publish_power(PowerEventChargeAmountUpdate);
    EXPECT_TRUE(apps_test::wait_for_gui([this](Gui*) {
        return battery_text(bar_) == "80" &&
               !hidden(bar_->battery_status_indicator->is_charging_state_image);
    }));
    // Fully charged shows 100 whatever the charge reads.
    power.full = true;
    // The double still reads 80, so the 100 in the text and the bar can come only from the full
    // flag.
    publish_power(PowerEventChargeAmountUpdate);
    EXPECT_TRUE(apps_test::wait_for_gui([this](Gui*) {
        return battery_text(bar_) == "100" &&
               lv_bar_get_value(bar_->battery_status_indicator->charge_level_bar) == 100;
    }));
    // Back to the shared starting values. Waiting for the 57 keeps a late update from reaching
    // into the next test.
    power.full = false;
    power.charging = false;
    power.charge = 57;
    publish_power(PowerEventChargingStateUpdate);
    publish_power(PowerEventChargeAmountUpdate);
    EXPECT_TRUE(apps_test::wait_for_gui([this](Gui*) { return battery_text(bar_) == "57"; }));
}

TEST_F(StatusBarTest, SoundAndUsbFollowTheirServices) {
    // Exactly 0 counts as sound off, while the 0.3 further down counts as on. Both images are
    // checked each time, so that they never show together or vanish together.
    audio.volume = 0.0f;
    AudioEvent volume = {AudioEventVolumeUpdate};
    mivo_pubsub_publish(audio.hub, &volume);
    EXPECT_TRUE(apps_test::wait_for_gui([this](Gui*) {
        return hidden(bar_->audio_status_indicator->sound_on_image) &&
               !hidden(bar_->audio_status_indicator->sound_off_image);
    }));
    audio.volume = 0.3f;
    mivo_pubsub_publish(audio.hub, &volume);
    EXPECT_TRUE(apps_test::wait_for_gui([this](Gui*) {
        return !hidden(bar_->audio_status_indicator->sound_on_image) &&
               hidden(bar_->audio_status_indicator->sound_off_image);
    }));

    // USB has no second image for the unplugged state: the whole indicator is hidden.
    power.usb = false;
    publish_power(PowerEventUsbConnectionStateUpdate);
    EXPECT_TRUE(apps_test::wait_for_gui(
        [this](Gui*) { return hidden(&bar_->usb_status_indicator->base.obj); }));
    // Plugged in again for the tests that follow; the pixel test counts its starting pixels with
    // the USB icon lit.
    power.usb = true;
    publish_power(PowerEventUsbConnectionStateUpdate);
    EXPECT_TRUE(apps_test::wait_for_gui(
        [this](Gui*) { return !hidden(&bar_->usb_status_indicator->base.obj); }));
}

// Pairs a state of the Wi-Fi service with the indicator state it must lead to.
struct WifiCase {
    WifiState state;
    WifiStatusIndicatorState shown;
};

class StatusBarWifi : public StatusBarTest, public testing::WithParamInterface<WifiCase> {};

TEST_P(StatusBarWifi, IndicatorFollowsTheStateCell) {
    set_wifi(GetParam().state);
    // The comparison works both ways: the indicator must be hidden for the unknown state and
    // visible for every other one.
    EXPECT_TRUE(apps_test::wait_for_gui([this](Gui*) {
        WifiStatusIndicator* wifi = bar_->wifi_status_indicator;
        return wifi->state == GetParam().shown &&
               hidden(&wifi->base.obj) == (GetParam().shown == WifiStatusIndicatorStateUnknown);
    }));
}

// Connecting, disconnecting and reconnecting share one indicator state, as all three are
// transitions.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusBarWifi,
    testing::Values(WifiCase{WifiStateDisconnected, WifiStatusIndicatorStateDisconnected},
                    WifiCase{WifiStateConnected, WifiStatusIndicatorStateConnected},
                    WifiCase{WifiStateConnecting, WifiStatusIndicatorStateConnecting},
                    WifiCase{WifiStateDisconnecting, WifiStatusIndicatorStateConnecting},
                    WifiCase{WifiStateReconnecting, WifiStatusIndicatorStateConnecting},
                    WifiCase{WifiStateUnknown, WifiStatusIndicatorStateUnknown}),
    mivo_test::CaseIndexName());

// Lit pixels of the back frame in columns [x0, x1), once what is pending
// has been drawn: a change the case before made may not be on the frame
// yet, and counted as the case's starting point it would never come back.
uint32_t lit(Gui* gui, int x0, int x1) {
    lv_refr_now(gui_display_get_lvgl(gui, GuiDisplayIdBack));
    const uint8_t* frame = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
    uint32_t count = 0;
    // The frame holds one byte per pixel and 160 per row, so pixel (148, 2) is byte 2 * 160 + 148
    // = 468. Values up to 0x40 do not count, which leaves out faint pixels.
    for(int y = 0; y < 80; y++)
        for(int x = x0; x < x1; x++)
            count += frame[y * 160 + x] > 0x40 ? 1 : 0;
    return count;
}

TEST_F(StatusBarTest, OnlyItsColumnIsLitAndAnUnpluggedUsbGoesDark) {
    uint32_t with_usb = 0;
    // with_usb is written on each try, so after success it holds the count from the pass that met
    // both conditions. No pixel left of column 148 may be lit.
    EXPECT_TRUE(apps_test::wait_for_gui([&](Gui* gui) {
        with_usb = lit(gui, 148, 160);
        return with_usb > 40 && lit(gui, 0, 148) == 0;
    }));
    power.usb = false;
    publish_power(PowerEventUsbConnectionStateUpdate);
    EXPECT_TRUE(apps_test::wait_for_gui([&](Gui* gui) {
        // More than 0 rules out a column that went dark altogether; fewer than before shows that
        // the USB icon has gone.
        const uint32_t now = lit(gui, 148, 160);
        return now > 0 && now < with_usb;
    }));
    power.usb = true;
    publish_power(PowerEventUsbConnectionStateUpdate);
    // The count must come back exactly, which works only because nothing else in the column
    // changes during this test.
    EXPECT_TRUE(apps_test::wait_for_gui([&](Gui* gui) { return lit(gui, 148, 160) == with_usb; }));
}

// The status column's picture (columns 148 to 159), drawn at once when the
// indicators hold what `ready` waits for.
std::vector<uint8_t> status_column(const std::function<bool()>& ready) {
    // Filled only in the pass in which ready() holds, as earlier passes return before the copy: 80
    // rows of 12 bytes, 960 in all. After a timeout it stays empty.
    std::vector<uint8_t> picture;
    EXPECT_TRUE(apps_test::wait_for_gui([&](Gui* gui) {
        if(!ready())
            return false;
        // Drawn in the same GUI call as the check, so the picture belongs to the state that
        // ready() saw and not to an older frame.
        lv_refr_now(gui_display_get_lvgl(gui, GuiDisplayIdBack));
        const uint8_t* frame = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
        for(int y = 0; y < 80; y++)
            picture.insert(picture.end(), frame + y * 160 + 148, frame + y * 160 + 160);
        return true;
    }));
    return picture;
}

// The charging image shows inside the battery whatever the charge: the
// pictures with and without it differ clearly, in the image's place.
TEST_F(StatusBarTest, ChargingShowsInsideTheBatteryAtEveryCharge) {
    BatteryStatusIndicator* battery = bar_->battery_status_indicator;
    // A low, a partial and a full charge put different amounts of bar fill behind the charging
    // image, so it must stand out against each.
    for(uint8_t charge : {10, 70, 100}) {
        SCOPED_TRACE(testing::Message() << "charge " << int(charge));
        power.charging = false;
        power.charge = charge;
        publish_power(PowerEventChargingStateUpdate);
        publish_power(PowerEventChargeAmountUpdate);
        const std::string text = std::to_string(charge);
        // The two events are handled one by one, so both effects are awaited: the new text may
        // appear while the charging image of the previous round is still visible.
        const std::vector<uint8_t> idle = status_column(
            [&] { return battery_text(bar_) == text && hidden(battery->is_charging_state_image); });
        power.charging = true;
        publish_power(PowerEventChargingStateUpdate);
        // The charge is unchanged since the idle picture, so the charging image is the only
        // difference expected.
        const std::vector<uint8_t> charging =
            status_column([&] { return !hidden(battery->is_charging_state_image); });
        lv_area_t place{};
        apps_test::with_gui(
            [&](Gui*) { lv_obj_get_coords(battery->is_charging_state_image, &place); });
        size_t differ = 0, outside = 0;
        // An empty picture from a timeout ends the loop at once; differ stays 0 and the check
        // below fails.
        for(size_t i = 0; i < idle.size() && i < charging.size(); i++) {
            if(idle[i] == charging[i])
                continue;
            differ++;
            // Turns the index in the 12-wide picture back into display coordinates: i = 500 gives
            // x = 148 + 8 = 156 and y = 41.
            const int x = 148 + int(i % 12), y = int(i / 12);
            // Adds 1 for a changed pixel beyond the image. LVGL areas include their last row and
            // column, so x2 and y2 still count as inside.
            outside += x < place.x1 || x > place.x2 || y < place.y1 || y > place.y2;
        }
        EXPECT_GE(differ, 20U);
        EXPECT_EQ(outside, 0U);
    }
    // Puts the shared double back and waits until the bar shows it.
    power.charging = false;
    power.charge = 57;
    publish_power(PowerEventChargingStateUpdate);
    publish_power(PowerEventChargeAmountUpdate);
    EXPECT_TRUE(apps_test::wait_for_gui([this](Gui*) { return battery_text(bar_) == "57"; }));
}

TEST(StatusBarIndicatorDeathTest, OutOfRangeValuesHalt) {
    auto halts = testing::ExitedWithCode(kStatusBarHalt);
    // Runs the body with a back display root under the GUI. It is called only within EXPECT_EXIT,
    // so the indicators it makes live in the child process and never join the real screen.
    auto on_root = [](auto body) {
        apps_test::with_gui([&](Gui* gui) {
            body(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        });
    };
    EXPECT_EXIT(on_root([](Widget* root) {
                    // The cast is needed to hand over a number that the enum type would not accept
                    // by itself.
                    wifi_status_indicator_set_state(wifi_status_indicator_alloc(root),
                                                    static_cast<WifiStatusIndicatorState>(4));
                }),
                halts, "");
    EXPECT_EXIT(on_root([](Widget* root) {
                    // 100 is a valid charge, so 101 is the first value above the range.
                    battery_status_indicator_set_charge_amount(battery_status_indicator_alloc(root),
                                                               101);
                }),
                halts, "");
    // Needs no root, as the missing parent is itself the misuse.
    EXPECT_EXIT(usb_status_indicator_alloc(nullptr), halts, "");
}

} // namespace
