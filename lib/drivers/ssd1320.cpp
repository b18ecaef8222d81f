/*
 * Drives the back OLED's controller over SPI, with a separate GPIO line that is low for commands
 * and high for pixel data. ssd1320_init plays the set-up table through ssd1320_run_table, clears
 * the RAM and only then powers the panel and turns the display on. Clearing and drawing share one
 * routine that sends the address window and then a full frame. The functions share that GPIO line,
 * so each transfer sets the level it needs first.
 */
#include "ssd1320.h"

#include "core/check.h"
#include "core/kernel.h"
#include "mivo_hal_gpio.h"

const uint8_t display_init_table_ssd1320[66] = {
    0x00, 0xAE,                   // display off
    0x01, 0xD5, 0x22,             // clock divide ratio and oscillator frequency
    0x01, 0xA8, 0x4F,             // multiplex ratio 80
    0x01, 0xD3, 0x78,             // display offset 120
    0x01, 0xA2, 0x00,             // display start line 0
    0x00, 0xA1,                   // segment remap
    0x00, 0xC0,                   // COM scan direction normal
    0x01, 0xDA, 0x32,             // SEG pins hardware configuration
    0x01, 0x81, 0x27,             // contrast
    0x01, 0xBC, 0x10,             // pre-charge voltage
    0x01, 0xD9, 0x42,             // phase length
    0x01, 0xDB, 0x30,             // VCOMH deselect level
    0x01, 0xAD, 0x10,             // IREF selection
    0x03, 0xD8, 0xD5, 0xF0, 0x21, // display enhancement
    0x0F, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38,
    0x3F,             // grey-scale table
    0x01, 0x20, 0x00, // horizontal addressing
    0x00, 0xA4,       // display follows RAM
    0x00, 0xA6,       // not inverted
    0xFF,
};

namespace {

constexpr uint8_t table_wait = 0xFE;
constexpr uint8_t table_end = 0xFF;
// Has to divide SSD1320_FRAME_SIZE evenly, or the last piece would run past the frame; here 6400 /
// 32 is 200 pieces.
constexpr size_t clear_piece = 32;
// Sent before each frame, so that writing starts at the window's first address.
constexpr uint8_t window[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

MivoHalSpiBusHandle* const handle = &mivo_hal_spi_bus_handle_back_display;

// The caller already holds the bus; frame keeps it from the window to the last data byte.
void send(const uint8_t* bytes, size_t count) {
    mivo_hal_spi_bus_tx(handle, bytes, count, 0);
}

// Window with the line low, then the data with it high.
void frame(const uint8_t* data) {
    mivo_hal_spi_acquire(handle);
    mivo_hal_gpio_write(&gpio_back_display_dc, false);
    send(window, sizeof(window));
    mivo_hal_gpio_write(&gpio_back_display_dc, true);
    if(data != nullptr) {
        send(data, SSD1320_FRAME_SIZE);
    } else {
        // Sending one small block repeatedly avoids a 6400-byte buffer of zeros.
        static const uint8_t zeros[clear_piece] = {};
        for(size_t done = 0; done < SSD1320_FRAME_SIZE; done += clear_piece)
            send(zeros, clear_piece);
    }
    mivo_hal_spi_release(handle);
}

} // namespace

void ssd1320_run_table(const uint8_t* table, size_t size) {
    mivo_check(table != nullptr);
    size_t i = 0;
    for(;;) {
        // Tested before each entry is read, so a table without its end mark halts instead of
        // running off the array.
        mivo_check(i < size);
        const uint8_t count = table[i];
        if(count == table_end)
            return;
        if(count == table_wait) {
            mivo_check(i + 1 < size);
            mivo_delay_ms(table[i + 1]);
            i += 2;
            continue;
        }
        mivo_check(count <= 15);
        // The whole entry has to lie inside the table. A count of 3 takes five bytes: the count
        // and the four command bytes sent.
        mivo_check(i + 1 + count + 1 <= size);
        ssd1320_send_command(handle, &table[i + 1], count + 1U);
        i += count + 2U;
    }
}

void ssd1320_init(void) {
    // The level is set before the pin becomes an output, so the panel supply stays off until the
    // controller is ready.
    mivo_hal_gpio_write(&gpio_back_display_vcc_en, false);
    mivo_hal_gpio_init(&gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo,
                       GpioSpeedMedium);
    mivo_hal_gpio_write(&gpio_back_display_dc, true);
    mivo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
    mivo_delay_ms(1);
    ssd1320_run_table(display_init_table_ssd1320, sizeof(display_init_table_ssd1320));
    // Done before the supply comes on, so that leftover RAM contents are not shown.
    ssd1320_clear();
    mivo_hal_gpio_write(&gpio_back_display_vcc_en, true);
    mivo_delay_ms(5);
    ssd1320_sleep_mode(false);
    mivo_delay_ms(10);
}

// Leaves the line low; frame raises it again before sending pixels.
void ssd1320_send_command(MivoHalSpiBusHandle* spi, const uint8_t* bytes, size_t count) {
    mivo_check(spi != nullptr);
    mivo_hal_gpio_write(&gpio_back_display_dc, false);
    mivo_hal_spi_acquire(spi);
    mivo_hal_spi_bus_tx(spi, bytes, count, 0);
    mivo_hal_spi_release(spi);
}

void ssd1320_clear(void) {
    frame(nullptr);
}

void ssd1320_draw(const uint8_t* data) {
    // frame takes null to mean clear, so a null picture has to be stopped here. The data has to be
    // SSD1320_FRAME_SIZE bytes long.
    mivo_check(data != nullptr);
    frame(data);
}

void ssd1320_sleep_mode(bool sleep) {
    // Switches only the display; the panel supply stays on during sleep.
    const uint8_t command = sleep ? 0xAE : 0xAF;
    ssd1320_send_command(handle, &command, 1);
}

void ssd1320_set_contrast(uint8_t contrast) {
    const uint8_t command[2] = {0x81, contrast};
    ssd1320_send_command(handle, command, sizeof(command));
}
