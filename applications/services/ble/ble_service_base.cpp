/**
 * @file ble_service_base.cpp
 * The GATT service objects: characteristics, packs, and the frames of one
 * service between this side and the co-processor.
 */
#include "ble_service_base.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"

#include <cstdarg>
#include <cstring>

// Keeps the characteristic values of one service and exchanges them with the co-processor as
// framed packs. Work is queued as a service pointer; whoever drains the queue is expected to call
// ble_service_process, which handles the pending frame if there is one and otherwise runs the
// service and sends its modified values. Two locks split the state: service_lock covers processing
// and characteristic changes, while frame_lock reserves frame_buf from the moment a producer fills
// it until processing has consumed it. Start-up takes the same path: a locally built init request
// is queued, its processing sends the first pack, and the co-processor's init response marks the
// service ready.
#define TAG "BleServiceBase"

namespace {

constexpr uint32_t kLockTimeoutMs = 1000;
constexpr uint32_t kEnqueueTimeoutMs = 100;

// The queued item is the pointer itself, hence the address of a local. A failed put costs a
// warning; a frame already marked pending stays so and is taken by the next ble_service_process
// for this service.
void ble_service_enqueue_message(BleServiceObject* service) {
    BleServiceObject* pointer = service;
    if(mivo_message_queue_put(service->message_queue, &pointer, kEnqueueTimeoutMs) != MivoStatusOk)
        MIVO_LOG_W(TAG, "%s - unable to enqueue for processing", service->config->name);
}

// The buffer grows and does not shrink: after a 64-byte frame, a 20-byte one reuses the 64 bytes.
// Growing discards the old contents, so call this while holding frame_lock and before writing the
// new frame.
void ble_service_frame_buf_check_alloc(BleServiceObject* service, size_t size) {
    if(service->buffer_size >= size)
        return;
    memmgr_free(service->frame_buf);
    service->frame_buf = static_cast<uint8_t*>(memmgr_calloc(1, size));
    service->buffer_size = size;
}

BleIntercomFrameHeader* ble_service_frame_header(BleServiceObject* service) {
    return reinterpret_cast<BleIntercomFrameHeader*>(service->frame_buf);
}

// Builds the frame in its own allocation, not in frame_buf, because an answer is sent while the
// received frame is still being read from there. Blocks until the intercom takes it, and during
// processing service_lock is held for that time.
bool ble_service_send(BleServiceObject* service, BleIntercomFrameType type, uint8_t command,
                      bool result, const uint8_t* data, size_t size) {
    const size_t total = BLE_FRAME_HEADER_SIZE + size;
    // The limit is exclusive: a frame of exactly BLE_FRAME_LIMIT bytes, header included, is
    // refused.
    if(total >= BLE_FRAME_LIMIT) {
        MIVO_LOG_W(TAG, "%s - frame of %zu bytes too large", service->config->name, total);
        return false;
    }
    uint8_t* frame = static_cast<uint8_t*>(memmgr_calloc(1, total));
    BleIntercomFrameHeader header = {};
    header.source = BleIntercomFrameSourceService;
    header.frame_type = type;
    header.command = command;
    header.service_index = service->config->index;
    header.result = result ? 1 : 0;
    header.data_size = static_cast<uint32_t>(size);
    std::memcpy(frame, &header, sizeof(header));
    // An empty payload may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if(size != 0)
        std::memcpy(frame + BLE_FRAME_HEADER_SIZE, data, size);
    const size_t sent =
        intercom_tx(service->intercom, IntercomChannelBle, frame, total, MivoWaitForever);
    // Freed before the result is looked at, so both exits release it. A partial send counts as a
    // failure.
    memmgr_free(frame);
    if(sent != total) {
        MIVO_LOG_E(TAG, "%s - frame not sent", service->config->name);
        return false;
    }
    return true;
}

// A pack goes out even when nothing is modified: it is then the single count byte 0. The pack
// belongs to this function once built and is freed whatever the send returns.
bool ble_service_send_pack(BleServiceObject* service, uint8_t command) {
    uint8_t* pack = nullptr;
    const size_t size = ble_service_create_intercom_service_data_pack(service, &pack);
    const bool sent =
        ble_service_send(service, BleIntercomFrameTypeRequest, command, true, pack, size);
    memmgr_free(pack);
    return sent;
}

BleCharacteristicObject* ble_service_characteristic(BleServiceObject* service, uint16_t index) {
    if(index >= service->config->char_count)
        return nullptr;
    return &service->chars[index];
}

// The init hook runs with service_lock already held; ble_characteristic_set_data is the setter
// that takes no lock. Values the hook leaves modified travel in the init pack that follows.
bool ble_service_init_request(BleServiceObject* service) {
    if(!service->config->init(service)) {
        ble_service_set_error(service, "init failed");
        return false;
    }
    return ble_service_send_pack(service, BleServiceCommandInit);
}

// The run hook is optional. If it fails, no pack is built, so the modified flags survive and those
// values go out with a later update.
bool ble_service_run(BleServiceObject* service) {
    if(service->config->run != nullptr && !service->config->run(service)) {
        MIVO_LOG_W("BleServiceU5", "%s - run error", service->config->name);
        return false;
    }
    return ble_service_send_pack(service, BleServiceCommandUpdate);
}

// A peer wrote values: store each, answer with the item count.
bool ble_service_update_request(BleServiceObject* service, const uint8_t* data, size_t size) {
    if(size == 0) {
        MIVO_LOG_W(TAG, "Data_size == 0");
        return false;
    }
    // Payload layout is a count, then index, length and bytes for each item. For 2, 0, 1, AA, 3,
    // 2, 01, 02 the size is 8: item 0 ends at offset 4, item 3 has its bytes at 6 and 7, and the
    // walk ends at 8.
    const uint8_t count = data[0];
    bool stored = true;
    size_t at = 1;
    for(uint8_t i = 0; i < count; i++) {
        // A truncated item ends the walk, since the start of the next one can't be found. Items
        // stored before it keep their new values.
        if(at + 2 > size) {
            stored = false;
            break;
        }
        const uint8_t index = data[at];
        const uint8_t item_size = data[at + 1];
        at += 2;
        if(at + item_size > size) {
            stored = false;
            break;
        }
        BleCharacteristicObject* characteristic = ble_service_characteristic(service, index);
        // Peer input: a value the characteristic cannot hold is refused, never a halt.
        if(characteristic == nullptr || item_size == 0 ||
           (characteristic->data != nullptr && item_size > characteristic->max_data_size)) {
            MIVO_LOG_W(TAG, "%s - write of %u bytes to %u refused", service->config->name,
                       static_cast<unsigned>(item_size), static_cast<unsigned>(index));
            stored = false;
        } else {
            ble_characteristic_set_data(characteristic, data + at, item_size);
        }
        // A refused item is stepped over by its stated length, so the items after it are still
        // stored.
        at += item_size;
    }
    // The count sent back is the one the peer announced, not the number stored; a refusal or
    // truncation shows in the result flag alone.
    ble_service_send(service, BleIntercomFrameTypeResponse, BleServiceCommandUpdate, stored, &count,
                     1);
    return stored;
}

bool ble_service_update_response(BleServiceObject* service, const uint8_t* data, size_t size) {
    // A lone count byte, the form ble_service_update_request answers with, names no characteristic
    // and is accepted with nothing to do.
    if(size < 2)
        return true;
    BleCharacteristicObject* characteristic = ble_service_characteristic(service, data[1]);
    if(characteristic == nullptr)
        return false;
    for(uint8_t i = 0; i < data[0]; i++) {
        characteristic->modified = false;
        if(characteristic->tx_done_cb != nullptr)
            characteristic->tx_done_cb(characteristic->tx_done_ctx);
    }
    return true;
}

bool ble_service_process_input_frame(BleServiceObject* service) {
    // The header is copied out, but data still points into frame_buf. That holds because
    // ble_service_process releases frame_lock after this function returns.
    const BleIntercomFrameHeader header = *ble_service_frame_header(service);
    const uint8_t* data = service->frame_buf + BLE_FRAME_HEADER_SIZE;
    // A frame reporting failure is recorded as error text and not dispatched, so a failed init
    // response leaves ready unchanged.
    if(!header.result) {
        ble_service_set_error(service, "Error, frame_type: %d, cmd: %d,", header.frame_type,
                              header.command);
        return false;
    }
    // Any frame type other than a request is handled as a response.
    const bool request = header.frame_type == BleIntercomFrameTypeRequest;
    switch(header.command) {
        case BleServiceCommandInit:
            if(request)
                return ble_service_init_request(service);
            service->ready = true;
            return true;
        case BleServiceCommandUpdate:
            return request ? ble_service_update_request(service, data, header.data_size)
                           : ble_service_update_response(service, data, header.data_size);
        default:
            MIVO_LOG_W(TAG, "%s - command %u ignored", service->config->name,
                       static_cast<unsigned>(header.command));
            return false;
    }
}

} // namespace

extern "C" {

// Keeps the config, queue and intercom pointers as given, so they must outlive the service.
BleServiceObject* ble_service_alloc(const BleServiceDescriptor* config,
                                    MivoMessageQueue* message_queue, Intercom* intercom) {
    mivo_check(config != nullptr);
    BleServiceObject* service =
        static_cast<BleServiceObject*>(memmgr_calloc(1, sizeof(BleServiceObject)));
    service->config = config;
    service->message_queue = message_queue;
    service->intercom = intercom;
    service->error = mivo_string_alloc();
    // Starts with its one token available, meaning frame_buf is free. A semaphore suits this
    // because the producer takes it and ble_service_process gives it back, possibly on another
    // thread.
    service->frame_lock = mivo_semaphore_alloc(1, 1);
    service->service_lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    service->chars = static_cast<BleCharacteristicObject*>(
        memmgr_calloc(config->char_count, sizeof(BleCharacteristicObject)));
    for(uint8_t i = 0; i < config->char_count; i++) {
        const BleCharacteristicDescriptor* descriptor = &config->char_descriptors[i];
        mivo_check(descriptor->intercom_index < config->char_count);
        // Slots follow intercom_index, not descriptor order, so an index from the wire addresses
        // chars directly: a first descriptor with index 2 lands in chars[2]. Indexes must be
        // distinct for each slot to get its descriptor.
        BleCharacteristicObject* characteristic = &service->chars[descriptor->intercom_index];
        characteristic->descriptor = descriptor;
        // A declared size fixes the capacity now, with zeroed contents that are not marked
        // modified and so are not sent until set. Without one, the first write allocates the
        // storage.
        if(descriptor->initial_data_size != 0) {
            characteristic->max_data_size = descriptor->initial_data_size;
            characteristic->data_size = descriptor->initial_data_size;
            characteristic->data =
                static_cast<uint8_t*>(memmgr_calloc(1, descriptor->initial_data_size));
        }
    }
    return service;
}

// Gives up after kLockTimeoutMs, and the callers here then return without making their change.
// Each true result needs one ble_service_unlock.
bool ble_service_lock(BleServiceObject* service) {
    if(mivo_mutex_acquire(service->service_lock, kLockTimeoutMs) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "%s - service lock failed", service->config->name);
        return false;
    }
    return true;
}

void ble_service_unlock(BleServiceObject* service) {
    mivo_check(mivo_mutex_release(service->service_lock) == MivoStatusOk);
}

// Writes an init request into frame_buf as if it had arrived from the other side, so
// initialisation runs inside ble_service_process like any other frame. It has no payload, and
// data_size stays 0.
void ble_service_enqueue_init(BleServiceObject* service) {
    if(!ble_service_lock(service))
        return;
    if(mivo_semaphore_acquire(service->frame_lock, kLockTimeoutMs) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "%s - frame lock failed", service->config->name);
        ble_service_unlock(service);
        return;
    }
    ble_service_frame_buf_check_alloc(service, BLE_FRAME_HEADER_SIZE);
    BleIntercomFrameHeader header = {};
    header.source = BleIntercomFrameSourceService;
    header.frame_type = BleIntercomFrameTypeRequest;
    header.command = BleServiceCommandInit;
    header.service_index = service->config->index;
    header.result = 1;
    std::memcpy(service->frame_buf, &header, sizeof(header));
    // From here frame_lock stays taken after this function returns; ble_service_process releases
    // it.
    service->frame_pending = true;
    MIVO_LOG_I(TAG, "%s - enqueue init", service->config->name);
    // Unlocked before queueing so that the consumer can take service_lock as soon as it gets the
    // message.
    ble_service_unlock(service);
    ble_service_enqueue_message(service);
}

void ble_service_enqueue_run(BleServiceObject* service) {
    ble_service_enqueue_message(service);
}

// Copies the frame, so the caller may reuse its memory on return. One frame is held at a time: a
// second call waits for the first to be processed, and drops its frame with a warning if that
// takes longer than kLockTimeoutMs.
void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size) {
    if(mivo_semaphore_acquire(service->frame_lock, kLockTimeoutMs) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "%s - frame lock failed", service->config->name);
        return;
    }
    ble_service_frame_buf_check_alloc(service, size);
    std::memcpy(service->frame_buf, frame, size);
    service->frame_pending = true;
    ble_service_enqueue_message(service);
}

// Queue messages don't say why they were sent; frame_pending decides. If a run message is drained
// first while a frame is pending, it handles the frame, and the frame's own message then does the
// run.
bool ble_service_process(BleServiceObject* service) {
    if(!ble_service_lock(service))
        return false;
    bool result;
    if(service->frame_pending) {
        result = ble_service_process_input_frame(service);
        // Cleared before frame_lock is released. In the other order, a waiting producer could
        // store a new frame and set the flag, only to have it erased here.
        service->frame_pending = false;
        mivo_semaphore_release(service->frame_lock);
    } else {
        result = ble_service_run(service);
    }
    ble_service_unlock(service);
    return result;
}

// Stores the value now and leaves sending to the queued run. An unknown index, null data or zero
// size fails a check, unlike peer writes, which are refused. If update_cb is set, it runs here
// with service_lock held.
void ble_service_write_data(BleServiceObject* service, uint16_t index, const uint8_t* data,
                            size_t size) {
    BleCharacteristicObject* characteristic = ble_service_characteristic(service, index);
    mivo_check(characteristic != nullptr);
    mivo_check(data != nullptr && size != 0);
    if(!ble_service_lock(service))
        return;
    ble_characteristic_set_data(characteristic, data, size);
    ble_service_unlock(service);
    ble_service_enqueue_run(service);
}

void ble_service_register_update_callback(BleServiceObject* service, uint16_t index,
                                          BleCharacteristicUpdateCallback callback, void* context) {
    BleCharacteristicObject* characteristic = ble_service_characteristic(service, index);
    mivo_check(characteristic != nullptr);
    if(!ble_service_lock(service))
        return;
    // Callback and context change together under the lock, so processing can't pair a new callback
    // with an old context.
    characteristic->update_cb = callback;
    characteristic->update_ctx = context;
    ble_service_unlock(service);
}

void ble_service_register_transmission_done_callback(BleServiceObject* service, uint16_t index,
                                                     BleCharacteristicTxDoneCallback callback,
                                                     void* context) {
    BleCharacteristicObject* characteristic = ble_service_characteristic(service, index);
    mivo_check(characteristic != nullptr);
    if(!ble_service_lock(service))
        return;
    characteristic->tx_done_cb = callback;
    characteristic->tx_done_ctx = context;
    ble_service_unlock(service);
}

bool ble_service_is_ready(BleServiceObject* service) {
    return service->ready;
}

// Clears the flag alone; values, callbacks and any pending frame stay. Ready returns with the next
// successful init response.
void ble_service_reset(BleServiceObject* service) {
    service->ready = false;
}

const char* ble_service_get_name(BleServiceObject* service) {
    return service->config->name;
}

void ble_service_get_error(BleServiceObject* service, MivoString* error) {
    mivo_string_set(error, service->error);
}

void ble_service_set_error(BleServiceObject* service, const char* format, ...) {
    va_list args;
    va_start(args, format);
    mivo_string_vprintf(service->error, format, args);
    va_end(args);
}

// Takes no lock, so the caller must hold service_lock. An empty write is ignored rather than
// clearing the value. The first write to a slot without storage sets its capacity: after 20 bytes,
// 5 are accepted and data_size becomes 5, but 21 fail the check.
void ble_characteristic_set_data(BleCharacteristicObject* characteristic, const uint8_t* data,
                                 size_t size) {
    if(size == 0)
        return;
    if(characteristic->data == nullptr) {
        // Capacity and length are kept in one byte, as in the pack format.
        mivo_check(size <= UINT8_MAX);
        characteristic->data = static_cast<uint8_t*>(memmgr_calloc(1, size));
        characteristic->max_data_size = static_cast<uint8_t>(size);
    }
    mivo_check(size <= characteristic->max_data_size);
    std::memcpy(characteristic->data, data, size);
    characteristic->data_size = static_cast<uint8_t>(size);
    characteristic->modified = true;
    if(characteristic->update_cb != nullptr) {
        characteristic->update_cb(characteristic->data, size, characteristic->update_ctx);
        // A value handed to update_cb counts as delivered, so it is left out of the next pack.
        characteristic->modified = false;
    }
}

// The first pass sizes the pack and the second fills it, so the flags and sizes must not change
// between them; callers hold service_lock. With characteristics 1 (3 bytes) and 4 (1 byte)
// modified, size is 1 + 5 + 3 = 9 and the pack reads 2, 1, 3, three bytes, 4, 1, one byte. The
// caller frees it.
size_t ble_service_create_intercom_service_data_pack(BleServiceObject* service, uint8_t** pack) {
    size_t count = 0;
    size_t size = 1;
    for(uint8_t i = 0; i < service->config->char_count; i++) {
        if(service->chars[i].modified) {
            count++;
            size += 2 + service->chars[i].data_size;
        }
    }
    uint8_t* out = static_cast<uint8_t*>(memmgr_calloc(1, size));
    out[0] = static_cast<uint8_t>(count);
    size_t at = 1;
    for(uint8_t i = 0; i < service->config->char_count; i++) {
        BleCharacteristicObject* characteristic = &service->chars[i];
        if(!characteristic->modified)
            continue;
        out[at++] = static_cast<uint8_t>(i);
        out[at++] = characteristic->data_size;
        std::memcpy(out + at, characteristic->data, characteristic->data_size);
        at += characteristic->data_size;
        // Clearing the flag while packing keeps an unchanged value out of the next pack.
        characteristic->modified = false;
    }
    *pack = out;
    return size;
}

} // extern "C"
