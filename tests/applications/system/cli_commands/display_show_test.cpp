// display show with the real GUI over a real storage service; both display
// services are stand-ins that take frames and do nothing with them.
#include "back_display_i.h"
#include "back_display_stand_in.h"
#include "board_start.h"
#include "cli_commands/cli_commands.h"
#include "command_runner.h"
#include "core/event_flag.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "front_display_i.h"
#include "gui/gui.h"
#include "gui_i.h"
#include "gui_thread.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

namespace {

using cli_commands_test::CommandRunner;
using cli_commands_test::run_command;

// Runs the display command against a real GUI and judges it by the number of widgets on the System
// layer, as showing an image prints nothing. The services are started once per process, storage
// first and then start_gui, which sets this pointer for the cases to share. Each case runs for
// both displays and counts the widgets before the command. It then expects that count back after
// Ctrl+C, a broken pipe or a refused file.
Gui* g_gui = nullptr;

int32_t front_display_stand_in(void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    mivo_record_create(RECORD_FRONT_DISPLAY, display);
    while(true) {
        FrontDisplayMessage message{};
        // On any status but Ok the message was not filled in, so it is not touched and the wait
        // begins again.
        if(mivo_message_queue_get(display->message_queue, &message, MivoWaitForever) !=
           MivoStatusOk)
            continue;
        // The sender waits on this lock until its frame has been taken; without the unlock the GUI
        // would stand still.
        api_lock_unlock(message.api_lock);
    }
    return 0;
}

// The thread handle is not kept: these services run until the process ends and are never joined.
void start_thread(const char* name, MivoThreadCallback body, void* context, uint32_t stack) {
    MivoThread* thread = mivo_thread_alloc_service(name, stack, body, context);
    mivo_thread_start(thread);
}

void start_gui() {
    // Only the address matters, as something to publish under the record's name. It is static
    // because the record outlives this function.
    static int power_stand_in;
    mivo_record_create("power", &power_stand_in);
    mivo_record_create(RECORD_INPUT_EVENTS, mivo_pubsub_alloc());

    auto* front = new FrontDisplaySrv();
    front->message_queue = mivo_message_queue_alloc(8, sizeof(FrontDisplayMessage));
    start_thread("FrontDisplaySrv", front_display_stand_in, front, 4096);

    auto* back = new BackDisplaySrv();
    back->buffers_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    back->property_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    // Drawing and sending need a buffer each; they must not point at the same one.
    back->draw_buffer = back->data[0];
    back->send_buffer = back->data[1];
    cli_commands_test::back_display_stand_in_start(back);

    // Comes last, when the records and both display services it works with are in place.
    g_gui = mivo_test::gui_thread_start();
}

// Widgets on the System layer's root of a display.
uint32_t system_children(GuiDisplayId display) {
    uint32_t count = 0;
    mivo_test::run_in_thread([&] {
        // The GUI thread changes the widget tree as well, so the count is taken under its lock,
        // and on a MivoThread because of the kernel calls.
        gui_lock(g_gui);
        lv_obj_t* root = reinterpret_cast<lv_obj_t*>(
            gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdSystem), display));
        count = lv_obj_get_child_count(root);
        gui_unlock(g_gui);
        return 0;
    });
    return count;
}

// A 4 x 4 grey image in LVGL's own file format.
void write_image(const std::string& path) {
    // Zeroed first, so that the header fields not set below are written to the file as 0.
    lv_image_header_t header{};
    header.magic = LV_IMAGE_HEADER_MAGIC;
    header.cf = LV_COLOR_FORMAT_L8;
    header.w = 4;
    header.h = 4;
    // Bytes per row: L8 takes one byte per pixel, so 4 pixels need 4 bytes, and 4 rows give the 16
    // bytes written after the header.
    header.stride = 4;
    // The command sees the path inside the storage, the test writes the matching host file. The
    // stream closes on return, so the image is complete before a command opens it.
    std::ofstream file(storage_test::host_path(path), std::ios::binary);
    file.write(reinterpret_cast<const char*>(&header), sizeof(header));
    file << std::string(16, '\x80');
}

class DisplayShow : public mivo_test::CoreTest, public ::testing::WithParamInterface<GuiDisplayId> {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Later cases find the board already running, so files and widgets left by one case would
        // be seen by the next.
        mivo_test::board_start_once(
            {.storage = storage_test::start_on_fresh_board, .then = start_gui});
        cli_commands_test::start_system();
    }

    // Puts the display's name in front, for example "front show /ext/picture.bin".
    static std::string args(const char* rest) {
        return std::string(GetParam() == GuiDisplayIdFront ? "front " : "back ") + rest;
    }
};

TEST_P(DisplayShow, ImageStaysUntilCtrlCThenIsRemoved) {
    write_image("/ext/picture.bin");
    // A baseline and not zero, because the layer may hold widgets of its own.
    const uint32_t before = system_children(GetParam());
    CommandRunner runner(cli_command_display, args("show /ext/picture.bin"));
    // Shown: the command keeps running with the image on the System layer.
    const auto end = std::chrono::steady_clock::now() + mivo_test::case_limit;
    // There is no output to wait for, so the layer is polled until the count changes or the time
    // limit passes; the check after the loop then reports a timeout.
    while(system_children(GetParam()) == before && std::chrono::steady_clock::now() < end)
        mivo_test::run_in_thread([] {
            // The pause is a kernel call, so it too has to run on a MivoThread.
            mivo_delay_ms(1);
            return 0;
        });
    EXPECT_EQ(system_children(GetParam()), before + 1);
    EXPECT_FALSE(runner.finished());
    runner.send("\x03");
    EXPECT_EQ(runner.finish(), "");
    // finish waits for the command to return, so the widget must be gone by then and not some time
    // later.
    EXPECT_EQ(system_children(GetParam()), before);
}

TEST_P(DisplayShow, BrokenPipeEndsTheShow) {
    write_image("/ext/picture.bin");
    const uint32_t before = system_children(GetParam());
    CommandRunner runner(cli_command_display, args("show /ext/picture.bin"));
    // Closed without waiting for the image, so the pipe may break before or after it is shown; in
    // both cases no widget may remain.
    runner.close_user_side();
    runner.finish();
    EXPECT_EQ(system_children(GetParam()), before);
}

TEST_P(DisplayShow, FileThatIsNoImageIsRefused) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the command runs.
    std::ofstream(storage_test::host_path("/ext/notes.txt")) << "not an image";
    const uint32_t before = system_children(GetParam());
    EXPECT_EQ(run_command(cli_command_display, args("show /ext/notes.txt")),
              "Error! Unable to set '/ext/notes.txt' as image source");
    // The refusal must also take away any widget made for the attempt.
    EXPECT_EQ(system_children(GetParam()), before);
}

TEST_P(DisplayShow, MissingFile) {
    // A missing file has its own message, distinct from that for a file which is no image.
    EXPECT_EQ(run_command(cli_command_display, args("show /ext/absent.bin")),
              "Error! File not found '/ext/absent.bin'");
}

INSTANTIATE_TEST_SUITE_P(Displays, DisplayShow,
                         ::testing::Values(GuiDisplayIdFront, GuiDisplayIdBack),
                         [](const auto& info) {
                             // Gives the cases readable names; googletest allows only letters,
                             // digits and underscores here.
                             return std::string(info.param == GuiDisplayIdFront ? "Front" : "Back");
                         });

} // namespace
