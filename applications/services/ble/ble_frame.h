/**
 * @file ble_frame.h
 * The channel-5 frame: a 12-byte header, then data_size bytes of data.
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#define BLE_FRAME_HEADER_SIZE 12U
/** Every frame on the channel is below this size. */
#define BLE_FRAME_LIMIT 500U

typedef enum : uint8_t {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
} BleIntercomFrameSource;

typedef enum : uint8_t {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameType;

typedef struct __attribute__((packed)) {
    uint8_t source;     /**< BleIntercomFrameSource */
    uint8_t frame_type; /**< BleIntercomFrameType */
    uint8_t command;    /**< BleSystemCommand or BleServiceCommandEnum */
    uint8_t reserved0;
    uint16_t service_index;
    uint8_t result;
    uint8_t reserved1;
    uint32_t data_size;
} BleIntercomFrameHeader;

static_assert(sizeof(BleIntercomFrameHeader) == BLE_FRAME_HEADER_SIZE);

typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    uint8_t data[BLE_FRAME_LIMIT];
} BleIntercomFrameGeneric;

} // extern "C"
