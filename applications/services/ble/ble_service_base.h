/**
 * @file ble_service_base.h
 * The GATT service objects: this side's copy of each service's
 * characteristics, packed into Init and Update frames for the co-processor.
 */
#pragma once

#include "ble_frame.h"

#include "core/message_queue.h"
#include "core/mivo_string.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "intercom/intercom.h"

#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum : uint16_t {
    BleServiceIndexDeviceInfo = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexNordicUart = 2,
    BleServiceIndexHm10Uart = 3,
    BleServiceIndexDeviceEvents = 4,
    BleServiceIndexCount = 5,
} BleServiceIndex;

typedef enum : uint8_t {
    BleServiceCommandInit = 1,
    BleServiceCommandRun = 2, /**< internal only, never sent */
    BleServiceCommandUpdate = 3,
} BleServiceCommandEnum;

typedef enum : uint8_t {
    BleServiceInitMethodLocal = 0,
    BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

typedef struct BleServiceObject BleServiceObject;
typedef bool (*BleServiceMethod)(BleServiceObject* service);

typedef struct {
    uint16_t intercom_index;
    uint8_t initial_data_size; /**< 0: sized by the first value */
    uint8_t security_permissions;
    const char* name;
} BleCharacteristicDescriptor;

typedef struct {
    BleServiceIndex index;
    uint8_t char_count;
    BleServiceInitMethod init_method;
    const BleCharacteristicDescriptor* char_descriptors;
    const char* name;
    BleServiceMethod init;
    BleServiceMethod run; /**< or NULL */
} BleServiceDescriptor;

/** The five services, in BleServiceIndex order. */
extern const BleServiceDescriptor ble_service_config[BleServiceIndexCount];

typedef void (*BleCharacteristicUpdateCallback)(const uint8_t* data, size_t size, void* context);
typedef void (*BleCharacteristicTxDoneCallback)(void* context);

typedef struct {
    bool modified;
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t* data; /**< max_data_size bytes, or NULL until the first value */
    BleCharacteristicUpdateCallback update_cb;
    void* update_ctx;
    BleCharacteristicTxDoneCallback tx_done_cb;
    void* tx_done_ctx;
    const BleCharacteristicDescriptor* descriptor;
} BleCharacteristicObject;

struct BleServiceObject {
    bool ready; /**< the co-processor confirmed its Init */
    const BleServiceDescriptor* config;
    BleCharacteristicObject* chars;
    MivoMessageQueue* message_queue; /**< the BLE service's, of BleServiceObject* */
    MivoMutex* service_lock;
    Intercom* intercom;
    MivoSemaphore* frame_lock;
    bool frame_pending;
    size_t buffer_size;
    uint8_t* frame_buf;
    MivoString* error;
    void* context; /**< the service's own state */
};

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* config,
                                    MivoMessageQueue* message_queue, Intercom* intercom);

/** Queues the service's Init (BLE thread, after the co-processor's Init answer). */
void ble_service_enqueue_init(BleServiceObject* service);
/** Queues a Run: the modified values go to the co-processor. */
void ble_service_enqueue_run(BleServiceObject* service);
/** A service frame from the co-processor (link thread): copied and queued. */
void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size);
/** Handles what was queued for the service (BLE thread); false on failure. */
bool ble_service_process(BleServiceObject* service);

/** Sets a characteristic for the peer and queues a Run (any thread). */
void ble_service_write_data(BleServiceObject* service, uint16_t index, const uint8_t* data,
                            size_t size);
void ble_service_register_update_callback(BleServiceObject* service, uint16_t index,
                                          BleCharacteristicUpdateCallback callback, void* context);
void ble_service_register_transmission_done_callback(BleServiceObject* service, uint16_t index,
                                                     BleCharacteristicTxDoneCallback callback,
                                                     void* context);

bool ble_service_is_ready(BleServiceObject* service);
/** The co-processor restarted and lost the service: not ready until its
 *  Init is answered again (BLE thread). */
void ble_service_reset(BleServiceObject* service);
const char* ble_service_get_name(BleServiceObject* service);
void ble_service_get_error(BleServiceObject* service, MivoString* error);
void ble_service_set_error(BleServiceObject* service, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/** Service lock, 1000 ms; false when it was not had. */
bool ble_service_lock(BleServiceObject* service);
void ble_service_unlock(BleServiceObject* service);

/** With the service lock held: sets the value and marks it modified (or hands
 *  it to the update callback). Longer than the maximum halts. */
void ble_characteristic_set_data(BleCharacteristicObject* characteristic, const uint8_t* data,
                                 size_t size);

/** The pack of the modified characteristics: count, then {index, size,
 *  value}; clears their marks. Returns its size; *pack is memmgr memory. */
size_t ble_service_create_intercom_service_data_pack(BleServiceObject* service, uint8_t** pack);

} // extern "C"
