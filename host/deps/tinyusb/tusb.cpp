// The device stack's core over the bus model: the interrupt takes the
// controller's changes into a queue, the device task turns them into the
// stack's state and the application's callbacks, in order. A host on the
// cable enumerates the device through the standard requests (answered from
// the application's descriptor callbacks) and vendor requests (the
// application's vendor callback); the network class moves frames between
// the controller and the application's network callbacks.
#include "tusb.h"

#include "FreeRTOS.h"
#include "mcu_usb.h"
#include "queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr UBaseType_t kQueueLength = 32;
constexpr uint8_t kRequestGetStatus = 0;
constexpr uint8_t kRequestSetAddress = 5;
constexpr uint8_t kRequestGetDescriptor = 6;
constexpr uint8_t kRequestGetConfiguration = 8;
constexpr uint8_t kRequestSetConfiguration = 9;
constexpr uint8_t kRequestSetInterface = 11;

QueueHandle_t event_queue = nullptr;
std::atomic<bool> mounted{false};
std::atomic<bool> suspended{false};
// The configuration the host set (0: none); on the device task.
uint8_t configuration = 0;

// The data stage the application gave for the request being set up.
struct ControlAnswer {
    const tusb_control_request_t* request = nullptr;
    uint8_t* data = nullptr;
    uint16_t room = 0;
    int length = -1; // -1: no answer (stall)
};
ControlAnswer* answering = nullptr; // on the device task

// Receiving: the OUT endpoint is armed, and a frame the application did not
// take waits for the next renew.
std::atomic<bool> receive_armed{false};
uint8_t held_frame[CFG_TUD_NCM_FRAME_MAX];
uint16_t held_size = 0;
thread_local bool delivering = false;

TickType_t to_ticks(uint32_t timeout_ms) {
    if(timeout_ms == UINT32_MAX)
        return portMAX_DELAY;
    if(timeout_ms == 0)
        return 0;
    const TickType_t ticks = pdMS_TO_TICKS(timeout_ms);
    return ticks == 0 ? 1 : ticks;
}

int copy_answer(const void* source, size_t length, uint8_t* data, uint16_t room) {
    if(source == nullptr)
        return -1;
    const size_t n = std::min<size_t>(length, room);
    std::memcpy(data, source, n);
    return static_cast<int>(n);
}

int get_descriptor(const tusb_control_request_t& request, uint8_t* data, uint16_t room) {
    const auto type = static_cast<uint8_t>(request.wValue >> 8);
    const auto index = static_cast<uint8_t>(request.wValue);
    switch(type) {
        case 1: {
            const uint8_t* d = tud_descriptor_device_cb();
            return d == nullptr ? -1 : copy_answer(d, d[0], data, room);
        }
        case 2:
        case 7: {
            const uint8_t* d = type == 2 ? tud_descriptor_configuration_cb(index)
                                         : tud_descriptor_other_speed_configuration_cb(index);
            return d == nullptr ? -1 : copy_answer(d, d[2] | d[3] << 8, data, room);
        }
        case 3: {
            const uint16_t* d = tud_descriptor_string_cb(index, request.wIndex);
            return d == nullptr ? -1 : copy_answer(d, d[0] & 0xFF, data, room);
        }
        case 6: {
            const uint8_t* d = tud_descriptor_device_qualifier_cb();
            return d == nullptr ? -1 : copy_answer(d, d[0], data, room);
        }
        case 15: {
            const uint8_t* d = tud_descriptor_bos_cb();
            return d == nullptr ? -1 : copy_answer(d, d[2] | d[3] << 8, data, room);
        }
        default:
            return -1;
    }
}

void set_configuration(uint8_t value) {
    configuration = value;
    held_size = 0;
    receive_armed = value != 0;
    if(value != 0)
        tud_network_init_cb();
}

int standard_request(const tusb_control_request_t& request, uint8_t* data, uint16_t room) {
    if(request.bmRequestType_bit.recipient != TUSB_REQ_RCPT_DEVICE) {
        // Alternate settings of the data interface: the host picks one.
        if(request.bmRequestType_bit.recipient == TUSB_REQ_RCPT_INTERFACE &&
           request.bRequest == kRequestSetInterface)
            return 0;
        return -1;
    }
    switch(request.bRequest) {
        case kRequestGetDescriptor:
            return get_descriptor(request, data, room);
        case kRequestSetAddress:
            return 0;
        case kRequestSetConfiguration: {
            const uint8_t* d = tud_descriptor_configuration_cb(0);
            const auto value = static_cast<uint8_t>(request.wValue);
            if(value != 0 && (d == nullptr || d[5] != value))
                return -1;
            set_configuration(value);
            return 0;
        }
        case kRequestGetConfiguration:
            return copy_answer(&configuration, 1, data, room);
        case kRequestGetStatus: {
            const uint8_t status[2] = {0, 0};
            return copy_answer(status, 2, data, room);
        }
        default:
            return -1;
    }
}

int vendor_request(const tusb_control_request_t& request, uint8_t* data, uint16_t room) {
    ControlAnswer answer{&request, data, room, -1};
    answering = &answer;
    const bool accepted = tud_vendor_control_xfer_cb(0, CONTROL_STAGE_SETUP, &request);
    answering = nullptr;
    if(!accepted || answer.length < 0)
        return -1;
    if(answer.length > 0)
        tud_vendor_control_xfer_cb(0, CONTROL_STAGE_DATA, &request);
    tud_vendor_control_xfer_cb(0, CONTROL_STAGE_ACK, &request);
    return answer.length;
}

// One control transfer of the host, on the device task.
int control(const uint8_t setup[8], uint8_t* data, uint16_t room, void*) {
    tusb_control_request_t request;
    std::memcpy(&request, setup, sizeof(request));
    switch(request.bmRequestType_bit.type) {
        case TUSB_REQ_TYPE_STANDARD:
            return standard_request(request, data, room);
        case TUSB_REQ_TYPE_VENDOR:
            return vendor_request(request, data, room);
        default:
            return -1;
    }
}

void unmount() {
    suspended = false;
    configuration = 0;
    receive_armed = false;
    held_size = 0;
    if(mounted.exchange(false))
        tud_umount_cb();
}

// Frames of the host to the application while it takes them.
void deliver_frames() {
    delivering = true;
    while(mounted && receive_armed.exchange(false)) {
        if(held_size == 0) {
            held_size = static_cast<uint16_t>(mcu_usb_take_frame(held_frame, sizeof(held_frame)));
            if(held_size == 0) {
                receive_armed = true;
                break;
            }
        }
        if(tud_network_recv_cb(held_frame, held_size))
            held_size = 0;
    }
    delivering = false;
}

void handle(McuUsbEvent event) {
    switch(event) {
        case McuUsbEventConnect:
            unmount();
            // The host enumerates the device on the bus reset that follows.
            if(mcu_usb_host_enumerate(control, nullptr)) {
                mounted = true;
                tud_mount_cb();
            }
            break;
        case McuUsbEventDisconnect:
            unmount();
            break;
        case McuUsbEventSuspend:
            if(!mounted || suspended.exchange(true))
                break;
            tud_suspend_cb(false);
            break;
        case McuUsbEventResume:
            if(!mounted || !suspended.exchange(false))
                break;
            tud_resume_cb();
            break;
        case McuUsbEventFrame:
            deliver_frames();
            break;
    }
}

} // namespace

extern "C" {

__attribute__((weak)) void tud_mount_cb(void) {}
__attribute__((weak)) void tud_umount_cb(void) {}
__attribute__((weak)) void tud_suspend_cb(bool remote_wakeup_en) {
    (void)remote_wakeup_en;
}
__attribute__((weak)) void tud_resume_cb(void) {}
__attribute__((weak)) const uint8_t* tud_descriptor_bos_cb(void) {
    return nullptr;
}
__attribute__((weak)) const uint8_t* tud_descriptor_device_qualifier_cb(void) {
    return nullptr;
}
__attribute__((weak)) const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index) {
    (void)index;
    return nullptr;
}
__attribute__((weak)) bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage,
                                                      const tusb_control_request_t* request) {
    (void)rhport;
    (void)stage;
    (void)request;
    return false;
}
__attribute__((weak)) void tud_network_init_cb(void) {}
__attribute__((weak)) bool tud_network_recv_cb(const uint8_t* src, uint16_t size) {
    (void)src;
    (void)size;
    return true;
}
__attribute__((weak)) uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg) {
    (void)dst;
    (void)ref;
    (void)arg;
    return 0;
}

bool tud_init(uint8_t rhport) {
    (void)rhport;
    if(event_queue != nullptr)
        return true;
    event_queue = xQueueCreate(kQueueLength, sizeof(McuUsbEvent));
    if(event_queue == nullptr)
        return false;
    mcu_usb_link_start();
    // A host already on the cable enumerates the device once it is there.
    if(mcu_usb_cable()) {
        const McuUsbEvent connect = McuUsbEventConnect;
        xQueueSend(event_queue, &connect, 0);
    }
    return true;
}

void tud_int_handler(uint8_t rhport) {
    (void)rhport;
    if(event_queue == nullptr)
        return;
    McuUsbEvent event;
    BaseType_t woken = pdFALSE;
    while(mcu_usb_take_event(&event))
        xQueueSendFromISR(event_queue, &event, &woken);
}

void tud_task_ext(uint32_t timeout_ms, bool in_isr) {
    (void)in_isr;
    if(event_queue == nullptr)
        return;
    McuUsbEvent event;
    if(xQueueReceive(event_queue, &event, to_ticks(timeout_ms)) != pdTRUE)
        return;
    handle(event);
    while(xQueueReceive(event_queue, &event, 0) == pdTRUE)
        handle(event);
}

bool tud_mounted(void) {
    return mounted;
}

bool tud_suspended(void) {
    return suspended;
}

bool tud_connected(void) {
    return mcu_usb_cable();
}

tusb_speed_t tud_speed_get(void) {
    return TUSB_SPEED_HIGH;
}

bool tud_control_xfer(uint8_t rhport, const tusb_control_request_t* request, void* buffer,
                      uint16_t len) {
    (void)rhport;
    if(answering == nullptr || answering->request != request || (buffer == nullptr && len > 0))
        return false;
    answering->length = len == 0 ? 0 : copy_answer(buffer, len, answering->data, answering->room);
    return true;
}

bool tud_control_status(uint8_t rhport, const tusb_control_request_t* request) {
    return tud_control_xfer(rhport, request, nullptr, 0);
}

void tud_network_recv_renew(void) {
    receive_armed = true;
    // Inside the receive callback the delivery loop goes on by itself;
    // from elsewhere the device task is woken to offer what waits.
    if(delivering || event_queue == nullptr)
        return;
    const McuUsbEvent frame = McuUsbEventFrame;
    xQueueSend(event_queue, &frame, 0);
}

bool tud_network_can_xmit(uint16_t size) {
    return mounted && !suspended && size <= CFG_TUD_NCM_FRAME_MAX;
}

void tud_network_xmit(void* ref, uint16_t arg) {
    uint8_t block[CFG_TUD_NCM_FRAME_MAX];
    const uint16_t length = tud_network_xmit_cb(block, ref, arg);
    if(length > 0 && length <= sizeof(block))
        mcu_usb_send_frame(block, length);
}

} // extern "C"
