/*
 * Serialises port ownership through one service thread: the public functions pack a request into a
 * message, and the thread carries it out and then unlocks the caller's lock. Because the handlers
 * that change in_use and the log port all run on that thread, they need no mutex among themselves.
 * The log is a guest on its configured port: it leaves when somebody acquires that port and
 * returns on release. Init must come before acquire, release and is_acquired, whose requests check
 * that the control exists.
 */
#include <cstdlib>

#include "core/api_call.h"
#include "core/api_lock.h"
#include "core/check.h"
#include "core/event_flag.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/thread.h"
#include "mivo_hal_serial.h"

namespace {

typedef enum {
    MivoHalSerialControlMessageTypeStop = 0,
    MivoHalSerialControlMessageTypeAcquire = 1,
    MivoHalSerialControlMessageTypeRelease = 2,
    MivoHalSerialControlMessageTypeIsAcquired = 3,
    MivoHalSerialControlMessageTypeLogging = 4,
} MivoHalSerialControlMessageType;

typedef struct {
    MivoHalSerialId id;
    uint32_t baud_rate;
} MivoHalSerialControlMessageInputLogging;

// One request. The input and output point into the caller's own variables, so they are valid only
// until the caller's lock is unlocked.
typedef struct {
    MivoHalSerialControlMessageType type;
    MivoApiLock api_lock;
    // Points to an id or a logging struct, except for a release, where it is the port handle
    // itself.
    void* input;
    void* output;
} MivoHalSerialControlMessage;

typedef struct {
    MivoHalSerialHandle handles[MivoHalSerialIdMax];
    MivoMessageQueue* queue;
    MivoThread* thread;
    // The wanted log port, kept even while another owner holds it so that a release can bring the
    // log back. MivoHalSerialIdMax means no log port.
    MivoHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    MivoLogHandler log_handler;
    // The port the log is using now, or null. It can be null while a log port is configured,
    // namely when that port is acquired.
    MivoHalSerialHandle* log_serial;
} MivoHalSerialControl;

MivoHalSerialControl* serial_control = nullptr;

constexpr uint32_t log_baud_min = 9600;
constexpr uint32_t log_baud_max = 4000000;

void log_output(const uint8_t* data, size_t size, void* context) {
    auto* handle = static_cast<MivoHalSerialHandle*>(context);
    // An empty write is dropped here; anything else is sent polled and without a time limit, so
    // the log waits for the port and does not lose bytes to a time-out.
    if(size > 0)
        mivo_hal_serial_tx(handle, data, size, MivoWaitForever);
}

// Moves the log to the given port, or turns it off for null. Passing the current port again
// restarts it, which is how a new baud rate takes effect.
void log_set_handle(MivoHalSerialHandle* handle) {
    if(serial_control->log_serial != nullptr) {
        // The handler goes first, so that no log output is sent to a port that is already
        // deinitialised.
        mivo_log_remove_handler(serial_control->log_handler);
        mivo_hal_serial_deinit(serial_control->log_serial);
        serial_control->log_serial = nullptr;
    }
    if(handle != nullptr) {
        // The port must be running before the handler is added, since log output may arrive from
        // that moment on.
        mivo_hal_serial_init(handle, serial_control->log_config_serial_baud_rate);
        serial_control->log_handler = MivoLogHandler{log_output, handle};
        serial_control->log_serial = handle;
        mivo_log_add_handler(serial_control->log_handler);
    }
}

// A taken port is a normal answer, reported as a null handle. The returned true only keeps the
// thread loop running.
bool handle_acquire(MivoHalSerialControlMessage& message) {
    const auto id = *static_cast<MivoHalSerialId*>(message.input);
    auto** output = static_cast<MivoHalSerialHandle**>(message.output);
    MivoHalSerialHandle& handle = serial_control->handles[id];
    if(handle.in_use) {
        *output = nullptr;
        return true;
    }
    // The log must leave before the handle is given out; this also deinitialises the port, so the
    // new owner has to initialise it.
    if(id == serial_control->log_config_serial_id)
        log_set_handle(nullptr);
    handle.in_use = true;
    *output = &handle;
    return true;
}

bool handle_release(MivoHalSerialControlMessage& message) {
    auto* handle = static_cast<MivoHalSerialHandle*>(message.input);
    mivo_check(handle->in_use);
    // Ends the owner's setup before the log may initialise the same port with its own rate.
    mivo_hal_serial_deinit(handle);
    handle->in_use = false;
    if(handle->id == serial_control->log_config_serial_id)
        log_set_handle(handle);
    return true;
}

bool handle_is_acquired(MivoHalSerialControlMessage& message) {
    const auto id = *static_cast<MivoHalSerialId*>(message.input);
    *static_cast<bool*>(message.output) = serial_control->handles[id].in_use;
    return true;
}

bool handle_logging(MivoHalSerialControlMessage& message) {
    const auto* input = static_cast<MivoHalSerialControlMessageInputLogging*>(message.input);
    serial_control->log_config_serial_id = input->id;
    serial_control->log_config_serial_baud_rate = input->baud_rate;
    // The id test comes first because MivoHalSerialIdMax (6) would index past the six handles. If
    // port 5 is configured at 115200 while taken, the log goes off now, and handle_release starts
    // it on port 5 at 115200 later.
    if(input->id < MivoHalSerialIdMax && !serial_control->handles[input->id].in_use) {
        log_set_handle(&serial_control->handles[input->id]);
    } else {
        log_set_handle(nullptr);
    }
    return true;
}

int32_t serial_control_thread(void* context) {
    (void)context;
    bool running = true;
    while(running) {
        MivoHalSerialControlMessage message;
        mivo_check(mivo_message_queue_get(serial_control->queue, &message, MivoWaitForever) ==
                   MivoStatusOk);
        switch(message.type) {
            case MivoHalSerialControlMessageTypeStop:
                running = false;
                break;
            case MivoHalSerialControlMessageTypeAcquire:
                running = handle_acquire(message);
                break;
            case MivoHalSerialControlMessageTypeRelease:
                running = handle_release(message);
                break;
            case MivoHalSerialControlMessageTypeIsAcquired:
                running = handle_is_acquired(message);
                break;
            case MivoHalSerialControlMessageTypeLogging:
                running = handle_logging(message);
                break;
            default:
                mivo_crash(nullptr);
        }
        // Unlocking comes after the handler, so the output is written before the caller reads it.
        api_lock_unlock(message.api_lock);
    }
    // Let waiting callers go before the thread ends.
    MivoHalSerialControlMessage message;
    // The zero time-out ends the loop once the queue is empty. These requests are not carried out,
    // so callers keep their preset results: a null handle from acquire, false from is_acquired.
    while(mivo_message_queue_get(serial_control->queue, &message, 0) == MivoStatusOk) {
        api_lock_unlock(message.api_lock);
    }
    return 0;
}

void send(MivoHalSerialControlMessageType type, void* input, void* output) {
    mivo_check(serial_control != nullptr);
    MivoHalSerialControlMessage message = {type, nullptr, input, output};
    mivo::api_call(serial_control->queue, message, message.api_lock);
}

} // namespace

void mivo_hal_serial_control_init(void) {
    mivo_check(serial_control == nullptr);
    serial_control =
        static_cast<MivoHalSerialControl*>(std::calloc(1, sizeof(MivoHalSerialControl)));
    for(int i = 0; i < MivoHalSerialIdMax; i++) {
        serial_control->handles[i].id = static_cast<MivoHalSerialId>(i);
        serial_control->handles[i].in_use = false;
    }
    serial_control->queue = mivo_message_queue_alloc(8, sizeof(MivoHalSerialControlMessage));
    // The zeroed memory would read as MivoHalSerialIdUsart1, so "no log port" has to be set
    // explicitly.
    serial_control->log_config_serial_id = MivoHalSerialIdMax;
    serial_control->thread =
        mivo_thread_alloc_service("SerialControlDriver", 768, serial_control_thread, nullptr);
    mivo_thread_set_priority(serial_control->thread, MivoThreadPriorityHighest);
    // Started last, because the thread reads the queue and the handles straight away.
    mivo_thread_start(serial_control->thread);
}

MivoHalSerialHandle* mivo_hal_serial_control_acquire(MivoHalSerialId id) {
    mivo_check(id < MivoHalSerialIdMax);
    MivoHalSerialHandle* handle = nullptr;
    send(MivoHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void mivo_hal_serial_control_release(MivoHalSerialHandle* handle) {
    mivo_check(handle != nullptr);
    send(MivoHalSerialControlMessageTypeRelease, handle, nullptr);
}

// Tells whether an owner holds the port; a port used only by the log counts as free.
bool mivo_hal_serial_control_is_acquired(MivoHalSerialId id) {
    mivo_check(id < MivoHalSerialIdMax);
    bool acquired = false;
    send(MivoHalSerialControlMessageTypeIsAcquired, &id, &acquired);
    return acquired;
}

void mivo_hal_serial_control_set_logging_config(MivoHalSerialId id, uint32_t baud_rate) {
    mivo_check(id <= MivoHalSerialIdMax);
    // The rate is checked even when the id is MivoHalSerialIdMax, so turning the log off still
    // needs a rate in range.
    mivo_check(baud_rate >= log_baud_min && baud_rate <= log_baud_max);
    // Unlike the other requests, this one is allowed before init; the setting is then dropped, not
    // remembered.
    if(serial_control == nullptr)
        return;
    MivoHalSerialControlMessageInputLogging input = {id, baud_rate};
    send(MivoHalSerialControlMessageTypeLogging, &input, nullptr);
}
