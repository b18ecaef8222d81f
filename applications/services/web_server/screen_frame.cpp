// Capture and encoding of screen frames, shared by every stream of them.
#include "web_server/screen_frame.h"

#include "toolbox/compress.h"

#include "core/check.h"

#include <cstring>

namespace {

// Copies a display's frame buffer into a packed raw frame and compresses such frames. Capture
// holds the GUI lock only for the copy, so encoding can run later on the caller's own buffer. Both
// steps take their sizes from screen_frame_raw_size, which also rejects an unknown display.
constexpr size_t kBackL8Size = SCREEN_FRAME_BACK_SIZE * 2U;

} // namespace

extern "C" {

size_t screen_frame_raw_size(GuiDisplayId display_id) {
    mivo_check(display_id == GuiDisplayIdFront || display_id == GuiDisplayIdBack);
    return display_id == GuiDisplayIdFront ? SCREEN_FRAME_FRONT_SIZE : SCREEN_FRAME_BACK_SIZE;
}

void back_buffer_l8_to_l4(uint8_t* out, const uint8_t* in) {
    mivo_check(out);
    mivo_check(in);
    // Two greys share a byte, each keeping its upper four bits. Inputs 0x3A and 0xC7 give 0xC3.
    for(size_t i = 0; i < SCREEN_FRAME_BACK_SIZE; ++i)
        out[i] = static_cast<uint8_t>((in[2 * i + 1] & 0xF0U) | (in[2 * i] >> 4));
}

size_t screen_frame_capture(Gui* gui, GuiDisplayId display_id, uint8_t* raw) {
    mivo_check(gui);
    mivo_check(raw);
    const size_t size = screen_frame_raw_size(display_id);
    // The lock spans the pointer lookup and the copy, so the frame is not taken while the GUI is
    // drawing it.
    gui_lock(gui);
    const uint8_t* buffer = gui_display_get_frame_buffer(gui, display_id);
    if(display_id == GuiDisplayIdFront) {
        mivo_check(gui_display_get_frame_buffer_size(gui, display_id) >= size);
        std::memcpy(raw, buffer, size);
    } else {
        mivo_check(gui_display_get_frame_buffer_size(gui, display_id) >= kBackL8Size);
        back_buffer_l8_to_l4(raw, buffer);
    }
    gui_unlock(gui);
    return size;
}

bool screen_frame_encode(GuiDisplayId display_id, const uint8_t* raw, uint8_t* out, size_t out_size,
                         size_t* encoded_size) {
    mivo_check(encoded_size);
    // Both raw sizes divide evenly: 3456 / 3 is 1152 blocks and 6400 / 2 is 3200.
    const size_t block = display_id == GuiDisplayIdFront ? 3U : 2U;
    return rle_compress(raw, screen_frame_raw_size(display_id), out, out_size, block, encoded_size);
}

} // extern "C"
