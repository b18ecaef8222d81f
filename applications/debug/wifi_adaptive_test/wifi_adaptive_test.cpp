// The Wi-Fi adaptive test.
#include "wifi_adaptive_test/wifi_adaptive_test.h"

#include "lwip/sockets.h"
#include "network.h"

#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "core/thread.h"
#include "gui/gui.h"
#include "gui_modules/image.h"
#include "gui_modules/label.h"
#include "wifi/wifi.h"

#include <atomic>
#include <cerrno>
#include <cstring>

// Shows the device's address and floods a derived target with UDP packets until the user leaves.
// The entry function builds the screen, asks for the Wi-Fi state once and starts the worker only
// if there is a connection. It then sits in the event loop while the worker sends. The application
// object is shared by both threads: buffer and addresses are filled before the worker starts and
// only read by it afterwards, so the stop flag alone is atomic. Leaving follows a fixed order:
// raise the flag, join the worker, then free what it used.
#define TAG "WifiAdaptiveTest"

namespace {

constexpr const char* kFrontImage =
    "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin";
constexpr uint32_t kWorkerStack = 4096;

// The callback tests these values with a bitwise and, so a further event needs a bit of its own:
// 2, 4, 8 and so on.
enum : uint32_t {
    WifiAdaptiveTestCustomEventExit = 1,
};

struct WifiAdaptiveTest {
    MivoThread* worker_thread;
    MivoEventLoop* event_loop;
    Gui* gui;
    Label* label;
    uint8_t send_buf[WIFI_ADAPTIVE_TEST_PACKET_SIZE];
    uint8_t local_addr[4];
    uint8_t remote_addr[4];
    // Written by the application thread, read by the worker per packet.
    std::atomic<bool> stop_worker;
    Image* image_front;
};

// Runs on the worker thread and sends the same buffer until the stop flag is seen or a send fails.
// The application thread does not notice an early end, it just joins a thread that has already
// returned.
int32_t wifi_adaptive_test_worker(void* context) {
    auto* app = static_cast<WifiAdaptiveTest*>(context);
    MIVO_LOG_I(TAG, "Worker started");
    mivo_record_open(RECORD_NETWORK);
    // Per-thread network set-up comes before the first socket call, and its counterpart below runs
    // after the socket is closed. Both also run when no socket could be created.
    network_init_current_thread();
    const int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if(s < 0) {
        MIVO_LOG_E(TAG, "Failed to create socket: %s", std::strerror(errno));
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(WIFI_ADAPTIVE_TEST_PORT);
        // The address bytes are already in the order they go on the wire, so they are copied
        // without a swap. The port is a host number and needs htons: 5000 is 0x1388 and must lie
        // in memory as 13 88.
        std::memcpy(&to.sin_addr.s_addr, app->remote_addr, 4);
        while(!app->stop_worker.load(std::memory_order_acquire)) {
            if(lwip_sendto(s, app->send_buf, sizeof(app->send_buf), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
                MIVO_LOG_E(TAG, "UDP tx error: %s", std::strerror(errno));
                break;
            }
            // The flood never blocks: without this, threads of its priority
            // (the log's output among them) would never run again.
            mivo_thread_yield();
        }
        lwip_close(s);
    }
    network_deinit_current_thread();
    mivo_record_close(RECORD_NETWORK);
    MIVO_LOG_I(TAG, "Worker stopped");
    return 0;
}

bool wifi_adaptive_test_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<WifiAdaptiveTest*>(context);
    if(event->type != InputTypeShort || event->key != InputKeyBack)
        return false;
    // Only an event is posted here. The stopping itself is done by the custom event callback, run
    // by the event loop.
    mivo_event_loop_set_custom_event(app->event_loop, WifiAdaptiveTestCustomEventExit);
    return true;
}

void wifi_adaptive_test_custom_event_callback(uint32_t events, void* context) {
    auto* app = static_cast<WifiAdaptiveTest*>(context);
    if(events & WifiAdaptiveTestCustomEventExit) {
        // The flag goes up before the loop is stopped, so the worker can already wind down while
        // the application thread is still leaving its loop.
        app->stop_worker.store(true, std::memory_order_release);
        mivo_event_loop_stop(app->event_loop);
    }
}

// Shows the state of Wi-Fi; true when the worker may send.
bool wifi_adaptive_test_prepare(WifiAdaptiveTest* app) {
    auto* wifi = mivo::record_open(records::wifi);
    WifiInfo info = {};
    const WifiStatus status = wifi_get_info(wifi, &info);
    // The record is needed only for the query: from here on the code works with its own status and
    // info.
    mivo_record_close(RECORD_WIFI);
    bool ready = false;
    // One lock covers all three branches, and each falls through to the single unlock below. A
    // return added in between would leave the GUI locked.
    gui_lock(app->gui);
    if(status != WifiStatusOk) {
        label_set_text_fmt(app->label, "Wifi error: %d", static_cast<int>(status));
    } else if(info.state != WifiStateConnected) {
        label_set_text(app->label, "Please connect to AP\nand restart the app");
    } else {
        std::memcpy(app->local_addr, info.ip_config.ip4.address, 4);
        wifi_adaptive_test_target(app->local_addr, app->remote_addr);
        const uint8_t* l = app->local_addr;
        const uint8_t* r = app->remote_addr;
        label_set_text_fmt(app->label,
                           "Device address:\n%hhu.%hhu.%hhu.%hhu\n\nTarget address:\n"
                           "%hhu.%hhu.%hhu.%hhu",
                           l[0], l[1], l[2], l[3], r[0], r[1], r[2], r[3]);
        ready = true;
    }
    gui_unlock(app->gui);
    return ready;
}

} // namespace

extern "C" {

void wifi_adaptive_test_target(const uint8_t local[4], uint8_t remote[4]) {
    std::memcpy(remote, local, 3);
    remote[3] = WIFI_ADAPTIVE_TEST_TARGET_HOST;
}

int32_t wifi_adaptive_test_app(void* context) {
    (void)context;
    // The parentheses zero the whole object, so the stop flag starts out false and the worker's
    // loop can be entered.
    auto* app = new WifiAdaptiveTest();
    app->worker_thread = mivo_thread_alloc_ex("WifiAdaptiveTestWorker", kWorkerStack,
                                              wifi_adaptive_test_worker, app);
    // Below every service, so the flood only takes the time they leave.
    mivo_thread_set_priority(app->worker_thread, MivoThreadPriorityLowest);
    // The pattern repeats every 255 bytes: index 254 holds 254, index 255 holds 0 again, and the
    // last one, index 976, holds 211.
    for(size_t i = 0; i < sizeof(app->send_buf); i++)
        app->send_buf[i] = static_cast<uint8_t>(i % 255);
    app->event_loop = mivo_event_loop_alloc();
    mivo_event_loop_set_custom_event_callback(app->event_loop,
                                              wifi_adaptive_test_custom_event_callback, app);
    app->gui = mivo::record_open(records::gui);

    gui_lock(app->gui);
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    app->label = label_alloc(gui_layer_get_root_widget(main, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->label), AlignCenter);
    label_set_text_align(app->label, LV_TEXT_ALIGN_CENTER);
    label_set_text(app->label, "Waiting for Wifi ...");
    app->image_front = image_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    widget_set_align(image_get_base(app->image_front), AlignCenter);
    image_set_source(app->image_front, kFrontImage);
    // The callback uses the event loop as soon as a key arrives, so the loop has to exist before
    // this registration.
    gui_layer_add_input_callback(main, wifi_adaptive_test_input_callback, app);
    gui_unlock(app->gui);

    // The result is kept because it also decides about the join at the end: a thread that was
    // never started is freed without one.
    const bool started = wifi_adaptive_test_prepare(app);
    if(started)
        mivo_thread_start(app->worker_thread);
    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");

    mivo_event_loop_run(app->event_loop);

    // The loop also ends on the exit signal, without the Exit event: the
    // worker is told here, on every way out, before the join.
    app->stop_worker.store(true, std::memory_order_release);
    if(started)
        mivo_thread_join(app->worker_thread);
    mivo_thread_free(app->worker_thread);
    gui_lock(app->gui);
    // The callback goes before the event loop and the object are freed, as it reaches through
    // both.
    gui_layer_remove_input_callback(main, wifi_adaptive_test_input_callback);
    label_free(app->label);
    image_free(app->image_front);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_free(app->event_loop);
    delete app;
    return 0;
}

} // extern "C"
