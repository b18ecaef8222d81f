/**
 * @file matter_i.h
 * Inside of the Matter service: its object, its requests and the channel-8
 * frame.
 */
#pragma once

#include "matter.h"

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/pubsub.h"
#include "intercom/intercom.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

#define MATTER_FRAME_SIZE 284U
#define MATTER_FRAME_QUEUE_SIZE 4U
#define MATTER_QR_CODE_SIZE 256U
#define MATTER_MANUAL_CODE_SIZE 27U
/** How long a commission request waits for the pairing codes, ms. */
#define MATTER_COMMISSION_TIMEOUT_MS 1000U

typedef enum : uint8_t {
    MatterIntercomFrameTypeSwitchState = 0,
    MatterIntercomFrameTypeSwitchStartupMode = 1,
    MatterIntercomFrameTypeReset = 2,
    MatterIntercomFrameTypeCommission = 3,
    MatterIntercomFrameTypePairingCodes = 4,
    MatterIntercomFrameTypeCommissionStatus = 5,
    MatterIntercomFrameTypeFabricCountUpdate = 6,
} MatterIntercomFrameType;

typedef struct {
    char qr_code[MATTER_QR_CODE_SIZE];         /**< zero-terminated */
    char manual_code[MATTER_MANUAL_CODE_SIZE]; /**< zero-terminated */
} MatterPairingCodes;

/** Channel 8, always 284 bytes both ways; bytes after the member in use are zero. */
typedef struct __attribute__((packed)) {
    MatterIntercomFrameType type;
    union {
        struct {
            uint8_t value;
        } switch_state;
        struct {
            MatterSwitchStartupMode mode;
        } startup;
        MatterPairingCodes codes;
        struct {
            MatterCommissioningStatus status;
        } commission_status;
        struct {
            uint8_t fabric_count;
        } fabric_count;
        uint8_t bytes[MATTER_FRAME_SIZE - 1];
    };
} MatterIntercomFrame;

static_assert(sizeof(MatterIntercomFrame) == MATTER_FRAME_SIZE);
static_assert(sizeof(MatterPairingCodes) == MATTER_FRAME_SIZE - 1);
static_assert(sizeof(MatterEvent) == 2);

typedef enum : uint8_t {
    MatterApiRequestTypeGetSwitchState = 0,
    MatterApiRequestTypeSetSwitchState = 1,
    MatterApiRequestTypeSetSwitchStartupMode = 2,
    MatterApiRequestTypeReset = 3,
    MatterApiRequestTypeCommission = 4,
    MatterApiRequestTypeGetFabricCount = 5,
} MatterApiRequestType;

typedef struct {
    MivoApiLock lock;
    MatterApiRequestType type;
    union {
        struct {
            MivoString* qr_code;
            MivoString* manual_code;
            size_t window_duration; /**< seconds */
        } commission;
        bool switch_state;
        uint8_t fabric_count;
        MatterSwitchStartupMode startup_mode;
    };
} MatterApiRequest;

struct MatterSrv {
    MivoEventLoop* event_loop;
    MivoMessageQueue* frame_queue;   /**< MatterIntercomFrame, filled by the link */
    MivoMessageQueue* request_queue; /**< MatterApiRequest* */
    MivoPubSub* pubsub;
    Intercom* intercom;
    MivoPubSubSubscription* link_subscription; /**< the link's hub */
    /** The link was in sync once since this service started. */
    std::atomic<bool> link_was_in_sync;
    bool switch_state;
    /** The start-up mode last set, sent again to a restarted co-processor. */
    bool startup_mode_set;
    MatterSwitchStartupMode startup_mode;
    /** Set to 0 by the link's hub callback as well (another thread). */
    std::atomic<uint8_t> commissioned_fabrics;
};

/** Custom event of the service loop: the co-processor may have restarted
 *  (the link synchronised again) and lost what it was told. */
#define MATTER_EVENT_COPROCESSOR_RESTARTED 1U

/** In the thread that will run the loop; creates the record "matter".
 *  Needs "intercom". */
MatterSrv* matter_srv_alloc(void);

/** In the loop's thread once the loop has returned, with nobody holding
 *  "matter": removes the record and frees the service. The device's
 *  service runs for its whole life; a test stops its own. */
void matter_srv_free(MatterSrv* matter);

/** The channel-8 receive callback ("IntercomRxSrv"): queues the frame, never waits. */
void matter_forward_frame_to_thread(const uint8_t* data, size_t size, void* context);

/** Posts the request and waits until the Matter thread handled it. */
void matter_synchronous_request(MatterSrv* matter, MatterApiRequest* request);

/** Handles one received frame on the Matter thread. */
void matter_handle_frame(MatterSrv* matter, const MatterIntercomFrame* frame);

/** Waits up to timeout_ms for a frame of `type` and copies its union out.
 *  Frames of other types met meanwhile are handled afterwards, in arrival order. */
bool matter_pick_frame_of_type(MatterSrv* matter, MatterIntercomFrameType type, void* out,
                               size_t out_size, uint32_t timeout_ms);

} // extern "C"
