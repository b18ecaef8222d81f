/*
 * Drives the co-processor's bootloader over a serial port, either to flash a firmware file or to
 * read the bootloader version. The serial callback puts received bytes into a stream buffer; the
 * event loop moves them into a text, and a state machine looks there for the prompt it expects,
 * answers it and goes on. During the upload the same text feeds the Kermit sender instead. A timer
 * ends a silent session, and a tick reports progress while the install runs. A session blocks its
 * caller until the loop stops, and the state left behind decides the result.
 */
#include "sl_updater.h"

#include <string.h>

#include "core/core.h"
#include "intercom/intercom.h"
#include "kermit.h"
#include "mivo_hal_power.h"
#include "mivo_hal_serial.h"

#define TAG "SlUpdater"

namespace {

constexpr size_t rx_buffer_size = 512;
// Silence allowed in a session before it is given up; any received data starts the time again.
constexpr uint32_t watchdog_ms = 3000;
constexpr uint32_t tick_ms = 100;
constexpr uint32_t boot_baud_rate = 115200;
constexpr uint32_t auto_baud_timeout_ms = 13000;
constexpr uint8_t kermit_timeout_s = 2;
// As a byte this is 0x55, alternating bits, the pattern that the automatic baud rate detection
// below is set to.
constexpr uint8_t leader = 'U';

// Pairs the key the bootloader's menu expects with the rate it selects. Just the first character
// of `choice` is sent.
struct BaudRow {
    const char* choice;
    uint32_t baud_rate;
};

// Ordered from fastest to slowest and indexed by the throttle: 0 gives 921600, 3 gives 115200 and
// 5 gives 9600. The keys follow the menu, not this order.
constexpr BaudRow sl_updater_baudrate[] = {
    {"4", 921600}, {"3", 460800}, {"2", 230400}, {"5", 115200}, {"1", 38400}, {"0", 9600},
};
constexpr uint8_t baud_rows = sizeof(sl_updater_baudrate) / sizeof(sl_updater_baudrate[0]);

} // namespace

// One updater serves many sessions, one at a time. The loop, buffers, file object and Kermit
// sender live as long as it does; the serial handle and the intercom are held during a session.
struct SlUpdater {
    MivoEventLoop* event_loop;
    MivoStreamBuffer* rx_buffer;
    MivoString* rx_string;
    // Borrowed from the caller of sl_update_probe and null outside a probe.
    MivoString* bootloader_version;
    MivoHalSerialHandle* serial_handle;
    MivoEventLoopTimer* idle_timer;
    Intercom* intercom;
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    // Index into the baud table, clamped by sl_update_inner_run before use.
    uint8_t baud_throttle;
    // Serves as both the step of the dialogue and the result: a session succeeds if this is the
    // install success state when the loop ends.
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    kermit_t* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
    bool session_running;
    Si917BootloaderState last_state;
    // The watchdog's interval as set here: the loop takes a start request
    // only at its next turn, so the timer's own value may still be stale.
    uint32_t watchdog_interval_ms;
};

namespace {

// Keep every start of the timer behind this function, or the remembered interval no longer matches
// the one requested.
void watchdog_start(SlUpdater* updater, uint32_t interval_ms) {
    updater->watchdog_interval_ms = interval_ms;
    mivo_event_loop_timer_start(updater->idle_timer, interval_ms);
}

// Does nothing without a callback, and caps the percentage before it is narrowed to a byte.
void report(SlUpdater* updater, SlUpdaterProgressPhase phase, uint32_t percent) {
    if(updater->progress_callback != nullptr) {
        updater->progress_callback(phase, static_cast<uint8_t>(percent > 100 ? 100 : percent),
                                   updater->progress_callback_context);
    }
}

void send_bytes(SlUpdater* updater, const void* data, size_t size) {
    mivo_hal_serial_tx(updater->serial_handle, static_cast<const uint8_t*>(data), size,
                       MivoWaitForever);
}

void send_char(SlUpdater* updater, char c) {
    send_bytes(updater, &c, 1);
}

// Reports how much has been read, which runs ahead of what the peer has acknowledged by up to one
// packet. Dividing by size + 1 keeps the value below 100: a file of 999 bytes ends at 99900 /
// 1000, which is 99.
size_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length) {
    auto* updater = static_cast<SlUpdater*>(context);
    const size_t got = storage_file_read(updater->firmware_file, buffer, length);
    if(got > 0) {
        const uint64_t position = storage_file_tell(updater->firmware_file);
        const uint64_t size = storage_file_size(updater->firmware_file);
        report(updater, SL_UPDATER_PROGRESS_PHASE_UPLOADING,
               static_cast<uint32_t>(position * 100 / (size + 1)));
    }
    return got;
}

// The serial call gives no count here, so the full length is reported and Kermit sees a whole
// send.
size_t kermit_comms_send(void* context, const uint8_t* buffer, size_t length) {
    auto* updater = static_cast<SlUpdater*>(context);
    MIVO_LOG_T(TAG, "Sending %d bytes", static_cast<int>(length));
    send_bytes(updater, buffer, length);
    return length;
}

constexpr kermit_io_t kermit_io = {kermit_src_file_read, kermit_comms_send};

// Leaves the state as it is. After a Kermit error that is still the sending state, so the session
// counts as failed.
void stop(SlUpdater* updater) {
    MIVO_LOG_I(TAG, "Stopping event loop, state: %d", updater->bootloader_state);
    mivo_event_loop_stop(updater->event_loop);
}

// Searches the text gathered so far, so a prompt split over several receipts is still found. A
// match clears the whole text, including what came after the prompt, so the next state sees just
// what arrives later.
bool sl_updater_check_rx_for(SlUpdater* updater, const char* text) {
    if(mivo_string_search_str(updater->rx_string, text, 0) == MIVO_STRING_FAILURE)
        return false;
    mivo_string_reset(updater->rx_string);
    return true;
}

// Cuts the text to run from the marker up to the last carriage return received. "xx\r\nBootLoader
// Version 1.2\r\n" leaves "BootLoader Version 1.2".
bool sl_update_get_version(SlUpdater* updater) {
    const size_t at = mivo_string_search_str(updater->rx_string, "BootLoader Version", 0);
    if(at == MIVO_STRING_FAILURE)
        return false;
    mivo_string_right(updater->rx_string, at);
    const size_t cr = mivo_string_search_rchar(updater->rx_string, '\r', 0);
    // The line is not complete yet. The text now begins with the marker, so the next receipt
    // continues from there.
    if(cr == MIVO_STRING_FAILURE)
        return false;
    mivo_string_left(updater->rx_string, cr);
    if(updater->bootloader_version != nullptr)
        mivo_string_set(updater->bootloader_version, updater->rx_string);
    return true;
}

void enter_wait_install(SlUpdater* updater);

// Waits for the bootloader's verdict. Without either text nothing changes, and the watchdog ends
// the wait.
void handle_wait_install(SlUpdater* updater) {
    if(sl_updater_check_rx_for(updater, "Upgradation Successful")) {
        MIVO_LOG_W(TAG, "Install success");
        updater->bootloader_state = Si917BootloaderStateInstallSuccess;
        stop(updater);
    } else if(sl_updater_check_rx_for(updater, "Upgradation Failed")) {
        MIVO_LOG_E(TAG, "Install failed");
        updater->bootloader_state = Si917BootloaderStateInstallFail;
        stop(updater);
    }
}

void enter_wait_install(SlUpdater* updater) {
    MIVO_LOG_I(TAG, "Kermit upload complete");
    // Zero percent tells the listener that the phase has changed before the first tick reports.
    report(updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
    updater->bootloader_state = Si917BootloaderStateWaitInstall;
    // A verdict in the same receipt as the last acknowledgement counts.
    handle_wait_install(updater);
}

// Passes the gathered bytes to the Kermit sender, which answers through kermit_comms_send before
// this returns.
void handle_kermit_send(SlUpdater* updater) {
    const size_t size = mivo_string_size(updater->rx_string);
    size_t used = 0;
    const bool ok = kermit_feed_serial_data(
        updater->kermit, reinterpret_cast<const uint8_t*>(mivo_string_get_cstr(updater->rx_string)),
        size, &used);
    if(!ok) {
        MIVO_LOG_E(TAG, "Kermit error");
        stop(updater);
        return;
    }
    // Drops the bytes Kermit has taken, or they would be fed again at the next receipt. While the
    // transfer goes on that is the whole text; at its end the bootloader's own text remains.
    mivo_string_right(updater->rx_string, used);
    if(!kermit_is_active(updater->kermit))
        enter_wait_install(updater);
}

// Handles one receipt, normally for one step of the dialogue. A state sends its answer when its
// prompt has been found, then names the state that waits for the next prompt.
void sl_updater_handle_rx(SlUpdater* updater) {
    const BaudRow& row = sl_updater_baudrate[updater->baud_throttle];
    switch(updater->bootloader_state) {
        case Si917BootloaderStateInit:
            if(sl_updater_check_rx_for(updater, "Enter 'U'")) {
                send_char(updater, leader);
                MIVO_LOG_I(TAG, "Leader sent: %c", leader);
                updater->bootloader_state = Si917BootloaderStateBoot;
            }
            break;
        case Si917BootloaderStateBoot:
            if(updater->bootloader_mode == Si917BootloaderModeProbe) {
                // A probe only reads; it never walks on into the flash menu.
                if(sl_update_get_version(updater)) {
                    MIVO_LOG_I(TAG, "Probe success");
                    // The loop is not stopped here. The next receipt finds the success state and
                    // stops it, or the watchdog does; the state stays a success in both cases.
                    updater->bootloader_state = Si917BootloaderStateInstallSuccess;
                }
                break;
            }
            if(sl_updater_check_rx_for(updater, "Change UART Baud Rate\r\n")) {
                send_char(updater, 'b');
                MIVO_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
                updater->bootloader_state = Si917BootloaderStateChangeBaudRate;
            }
            break;
        case Si917BootloaderStateChangeBaudRate:
            if(sl_updater_check_rx_for(updater, "5 115200\r\n")) {
                send_bytes(updater, row.choice, 1);
                MIVO_LOG_I(TAG, "UART Baud Rate speed request sent: %s", row.choice);
                // The menu key must leave at the old speed. Changing the rate before it is fully
                // sent would garble it.
                mivo_hal_serial_tx_wait_complete(updater->serial_handle, MivoWaitForever);
                mivo_hal_serial_set_baud_rate(updater->serial_handle, row.baud_rate);
                MIVO_LOG_I(
                    TAG, "Reference baud set %ld",
                    static_cast<long>(mivo_hal_serial_get_baud_rate(updater->serial_handle)));
                // The first byte at the new speed. A failed detection after it is just logged, and
                // the dialogue goes on either way.
                send_char(updater, leader);
                if(mivo_hal_serial_set_auto_baud_rate(updater->serial_handle,
                                                      MivoHalSerialAutoBaudRateMode0x55Frame,
                                                      auto_baud_timeout_ms)) {
                    MIVO_LOG_I(
                        TAG, "Baud rate auto set %ld",
                        static_cast<long>(mivo_hal_serial_get_baud_rate(updater->serial_handle)));
                } else {
                    MIVO_LOG_E(TAG, "Baud rate auto set failed");
                }
                updater->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
            }
            break;
        case Si917BootloaderStateChangeBaudRateNewLeader:
            // Sent at each receipt in this state, before the text is searched, so the leader
            // repeats until the bootloader confirms the new speed.
            send_char(updater, leader);
            MIVO_LOG_I(TAG, "New Leader sent: %c", leader);
            if(sl_updater_check_rx_for(updater, "Baud Rate was updated successfully!")) {
                MIVO_LOG_I(TAG, "BL baud rate set to %ld", static_cast<long>(row.baud_rate));
                updater->bootloader_state = Si917BootloaderStateSetImageType;
            }
            break;
        case Si917BootloaderStateSetImageType:
            if(sl_updater_check_rx_for(updater, "Enter Next Command")) {
                mivo_delay_ms(10);
                // 'B' leads to the prompt for a wireless image and '4' to the one for an M4 image,
                // which is why the next two states look for different texts.
                const char type = updater->is_stack_image ? 'B' : '4';
                send_char(updater, type);
                MIVO_LOG_I(TAG, "Image type set to: %c", type);
                updater->bootloader_state = Si917BootloaderStateSetImageSlot;
            }
            break;
        case Si917BootloaderStateSetImageSlot:
            if(sl_updater_check_rx_for(updater, updater->is_stack_image
                                                    ? "Enter Wireless Image No(0-f)"
                                                    : "Enter M4 Image No(1-f)")) {
                // The lowest number each prompt offers: 0 to f for wireless images, 1 to f for M4
                // images.
                const char slot = updater->is_stack_image ? '0' : '1';
                send_char(updater, slot);
                MIVO_LOG_I(TAG, "Image slot set to: %c", slot);
                updater->bootloader_state = Si917BootloaderStateKermitInit;
            }
            break;
        case Si917BootloaderStateKermitInit:
            if(sl_updater_check_rx_for(updater, updater->is_stack_image
                                                    ? "Send NWP firmware(*.rps) "
                                                    : "Send MCU firmware(*.rps)")) {
                MIVO_LOG_W(TAG, "Kermit init");
                // Set before the start, so the answer to the first packet goes to Kermit. The
                // prompt has been cleared from the text by then.
                updater->bootloader_state = Si917BootloaderStateKermitSend;
                if(!kermit_start(updater->kermit, kermit_timeout_s)) {
                    MIVO_LOG_E(TAG, "Kermit error");
                    stop(updater);
                }
            }
            break;
        case Si917BootloaderStateKermitSend:
            // Feeding a finished sender would take another byte, so its activity is tested first.
            if(kermit_is_active(updater->kermit)) {
                handle_kermit_send(updater);
            } else {
                enter_wait_install(updater);
            }
            break;
        case Si917BootloaderStateWaitInstall:
            handle_wait_install(updater);
            break;
        case Si917BootloaderStateInstallSuccess:
        case Si917BootloaderStateInstallFail:
            stop(updater);
            break;
        default:
            MIVO_LOG_E(TAG, "Invalid state: %d", updater->bootloader_state);
            stop(updater);
            break;
    }
}

// Collects the bytes in groups of 16 to make fewer buffer calls. The zero timeout keeps this
// callback from waiting for space.
void sl_updater_serial_irq_callback(MivoHalSerialHandle* handle, MivoHalSerialRxEvent event,
                                    void* context) {
    if(!(event & MivoHalSerialRxEventData))
        return;
    auto* updater = static_cast<SlUpdater*>(context);
    uint8_t bytes[16];
    size_t n = 0;
    while(mivo_hal_serial_rx_available(handle)) {
        bytes[n++] = mivo_hal_serial_rx(handle);
        if(n == sizeof(bytes)) {
            // A full buffer drops what does not fit: the loop drains it at
            // every byte, so this only happens to a stalled session.
            mivo_stream_buffer_send(updater->rx_buffer, bytes, n, 0);
            n = 0;
        }
    }
    if(n > 0)
        mivo_stream_buffer_send(updater->rx_buffer, bytes, n, 0);
}

// Restarts the watchdog with the interval in force, so the install timeout is kept once it has
// been set. The buffer is emptied before the state machine runs, which then sees the receipt as
// one text.
void sl_updater_rx_buffer_callback(void* object, void* context) {
    (void)object;
    auto* updater = static_cast<SlUpdater*>(context);
    watchdog_start(updater, updater->watchdog_interval_ms);
    char bytes[64];
    size_t n = 0;
    while((n = mivo_stream_buffer_receive(updater->rx_buffer, bytes, sizeof(bytes), 0)) > 0) {
        for(size_t i = 0; i < n; i++)
            mivo_string_push_back(updater->rx_string, bytes[i]);
    }
    sl_updater_handle_rx(updater);
}

// The first expiry while waiting for the install swaps the general interval for the install
// timeout. With 60 seconds that means 3 seconds of silence, then 60 more; with 3 seconds both
// intervals are equal and the first expiry ends the session.
void sl_update_idle_timer_callback(void* context) {
    auto* updater = static_cast<SlUpdater*>(context);
    const uint32_t install_ms = updater->install_timeout_seconds * 1000U;
    if(updater->bootloader_state == Si917BootloaderStateWaitInstall &&
       updater->watchdog_interval_ms != install_ms) {
        MIVO_LOG_I(TAG, "Setting install timeout to %d seconds", updater->install_timeout_seconds);
        watchdog_start(updater, install_ms);
        return;
    }
    MIVO_LOG_W(TAG, "Watchdog expired");
    mivo_event_loop_stop(updater->event_loop);
}

// Turns the time used of the install timeout into a percentage. With 60000 ms and 45000 left this
// reports 25. Received data restarts the timer, so the value can fall back.
void sl_updater_tick(void* context) {
    auto* updater = static_cast<SlUpdater*>(context);
    if(updater->bootloader_state != Si917BootloaderStateWaitInstall)
        return;
    const uint32_t install_ms = updater->install_timeout_seconds * 1000U;
    // The timer may not have taken over the install interval yet. Its remaining time would then
    // belong to the old interval and give a wrong percentage.
    if(!mivo_event_loop_timer_is_running(updater->idle_timer) ||
       updater->watchdog_interval_ms != install_ms ||
       mivo_event_loop_timer_get_interval(updater->idle_timer) != install_ms)
        return;
    // A timeout of zero would divide by zero below.
    if(install_ms == 0) {
        report(updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
        return;
    }
    const uint32_t remaining = mivo_event_loop_timer_get_remaining_time(updater->idle_timer);
    // Remaining time above the interval would wrap the unsigned subtraction, so it counts as
    // nothing elapsed.
    const uint32_t elapsed = remaining > install_ms ? 0 : install_ms - remaining;
    report(updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL,
           static_cast<uint32_t>(uint64_t{elapsed} * 100 / install_ms));
}

// Runs one session from power-up to teardown and blocks until the loop stops. Both entry points
// come through here and differ in the mode and the file they prepare.
bool sl_update_inner_run(SlUpdater* updater, Si917BootloaderMode mode, uint8_t throttle) {
    updater->baud_throttle = throttle >= baud_rows ? baud_rows - 1 : throttle;
    // Kermit must be idle again before kermit_start, and leftover text could match a prompt of the
    // new session.
    kermit_reset_state(updater->kermit);
    mivo_string_reset(updater->rx_string);
    watchdog_start(updater, watchdog_ms);
    updater->bootloader_mode = mode;
    updater->bootloader_state = Si917BootloaderStateInit;
    updater->session_running = true;

    updater->intercom = mivo::record_open(records::intercom);
    intercom_error_handling_disable(updater->intercom);

    updater->serial_handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
    mivo_check(updater->serial_handle != nullptr);
    mivo_hal_serial_init(updater->serial_handle, boot_baud_rate);
    // The callback is in place before reception starts, and reception runs before the reset, so
    // the first prompt is not missed.
    mivo_hal_serial_set_callback(updater->serial_handle, nullptr, sl_updater_serial_irq_callback,
                                 updater);
    mivo_hal_serial_async_rx_start(updater->serial_handle, false);

    mivo_hal_power_reset_917(true);
    send_char(updater, 0x00);

    mivo_event_loop_run(updater->event_loop);

    // Everything from here on undoes the setup, whatever the outcome was. Reception stops before
    // the callback is removed and the port released.
    const Si917BootloaderState state = updater->bootloader_state;
    mivo_event_loop_timer_stop(updater->idle_timer);
    mivo_hal_power_reset_917(false);
    intercom_error_handling_enable(updater->intercom);
    mivo_record_close(RECORD_INTERCOM);
    updater->intercom = nullptr;
    mivo_hal_serial_async_rx_stop(updater->serial_handle);
    mivo_hal_serial_set_callback(updater->serial_handle, nullptr, nullptr, nullptr);
    mivo_hal_serial_deinit(updater->serial_handle);
    mivo_hal_serial_control_release(updater->serial_handle);
    updater->serial_handle = nullptr;
    // Bytes of the session that arrived late are not the next session's.
    uint8_t scratch[64];
    // Works because reception has stopped by now and nothing refills the buffer.
    while(mivo_stream_buffer_receive(updater->rx_buffer, scratch, sizeof(scratch), 0) > 0) {
    }
    updater->session_running = false;
    updater->last_state = state;
    return state == Si917BootloaderStateInstallSuccess;
}

} // namespace

// Builds the parts that outlast a session. The loop gets its timer, buffer and tick here, but
// nothing is handled until a session runs it.
SlUpdater* sl_updater_alloc(void) {
    MIVO_LOG_I(TAG, "Starting");
    auto* updater = new SlUpdater{};
    updater->event_loop = mivo_event_loop_alloc();
    updater->rx_buffer = mivo_stream_buffer_alloc(rx_buffer_size, 1);
    updater->rx_string = mivo_string_alloc();
    updater->idle_timer =
        mivo_event_loop_timer_alloc(updater->event_loop, sl_update_idle_timer_callback,
                                    MivoEventLoopTimerTypePeriodic, updater);
    // Holds until sl_updater_run sets its own value; a probe does not reach the install wait.
    updater->install_timeout_seconds = 1;
    updater->bootloader_state = Si917BootloaderStateInit;
    updater->bootloader_mode = Si917BootloaderModeDefault;
    updater->storage = mivo::record_open(records::storage);
    updater->firmware_file = storage_file_alloc(updater->storage);
    updater->kermit = kermit_alloc(&kermit_io, updater);
    mivo_event_loop_subscribe_stream_buffer(updater->event_loop, updater->rx_buffer,
                                            MivoEventLoopEventIn, sl_updater_rx_buffer_callback,
                                            updater);
    mivo_event_loop_tick_set(updater->event_loop, tick_ms, sl_updater_tick, updater);
    return updater;
}

// Must not be called during a session. The timer, tick and buffer subscription are detached before
// the buffer and the loop go, and the file is freed before the storage record is closed.
void sl_updater_free(SlUpdater* updater) {
    mivo_check(updater != nullptr);
    mivo_event_loop_timer_free(updater->idle_timer);
    mivo_event_loop_tick_set(updater->event_loop, 0, nullptr, nullptr);
    mivo_event_loop_unsubscribe(updater->event_loop, updater->rx_buffer);
    mivo_string_free(updater->rx_string);
    mivo_stream_buffer_free(updater->rx_buffer);
    mivo_event_loop_free(updater->event_loop);
    kermit_free(updater->kermit);
    storage_file_free(updater->firmware_file);
    mivo_record_close(RECORD_STORAGE);
    delete updater;
    MIVO_LOG_I(TAG, "Stopped");
}

// The callback runs inside the loop's handlers, so a slow one delays the dialogue. Null turns
// reporting off.
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback,
                                      void* context) {
    updater->progress_callback = callback;
    updater->progress_callback_context = context;
}

// Flashes the file at `path`, which stays open for the whole session because Kermit reads it chunk
// by chunk. False covers a file that does not open, a refused transfer, a failed install and a
// timeout alike.
bool sl_updater_run(SlUpdater* updater, const char* path, bool is_stack_image,
                    uint8_t install_timeout_seconds, uint8_t throttle) {
    mivo_assert(!updater->session_running);
    // The table has six rows, so 6 is accepted here and clamped to the slowest one, 9600.
    mivo_assert(throttle <= 6);
    updater->is_stack_image = is_stack_image;
    updater->install_timeout_seconds = install_timeout_seconds;
    if(!storage_file_open(updater->firmware_file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_E(TAG, "Failed to open firmware file");
        storage_file_close(updater->firmware_file);
        return false;
    }
    const bool result = sl_update_inner_run(updater, Si917BootloaderModeDefault, throttle);
    storage_file_close(updater->firmware_file);
    return result;
}

// Opens no file and leaves `version` untouched when no version line arrived.
bool sl_update_probe(SlUpdater* updater, uint8_t throttle, MivoString* version) {
    mivo_check(version != nullptr);
    mivo_assert(throttle <= 6);
    mivo_assert(!updater->session_running);
    updater->bootloader_version = version;
    const bool result = sl_update_inner_run(updater, Si917BootloaderModeProbe, throttle);
    // The string belongs to the caller, so the pointer must not outlive the call.
    updater->bootloader_version = nullptr;
    return result;
}

// Moves the file's position and reads two groups of four bytes. The most significant part comes
// last: bytes 5, 0, 2, 1 at offset 12 give major 1, minor 2, security 0, build 5. If the second
// read fails, `version` has already been filled.
bool updater_rps_read_version(File* file, UpdaterRpsFwVersion* version,
                              UpdaterRpsExtFwVersion* ext_version) {
    uint8_t fields[4];
    if(!storage_file_seek(file, 12, true) || storage_file_read(file, fields, 4) != 4)
        return false;
    version->build = fields[0];
    version->security = fields[1];
    version->minor = fields[2];
    version->major = fields[3];
    if(!storage_file_seek(file, 44, true) || storage_file_read(file, fields, 4) != 4)
        return false;
    ext_version->patch = fields[0];
    ext_version->customer_id = fields[1];
    ext_version->rom_id = fields[2];
    ext_version->chip_id = fields[3];
    return true;
}

// Chip and ROM are joined in hex without padding, the rest is decimal, and the patch sits between
// security and customer. Chip 0x12, ROM 0x34, major 2, minor 10, security 1, patch 0, customer 3
// and build 7 give "1234.2.10.1.0.3.7".
void sl_rps_format_nwp_version(MivoString* string, const SlRpsNwpVersion* version) {
    mivo_string_printf(string, "%x%x.%u.%u.%u.%u.%u.%u", version->chip_id, version->rom_id,
                       version->major, version->minor, version->security, version->patch,
                       version->customer_id, version->build);
}
