/**
 * @file cli_intercom_i.h
 * Inside of the co-processor shell tunnel: its object, its internal events
 * and the channel-4 message format.
 */
#pragma once

#include "cli_intercom.h"

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/stream_buffer.h"
#include "intercom/intercom.h"

#include <cstddef>
#include <cstdint>

extern "C" {

/** The command registry, published as "cli" by the command line. */
typedef struct CliRegistry CliRegistry;
#define CLI_INTERCOM_RECORD_CLI "cli"

typedef enum : uint8_t {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
} CliIntercomMessageType;

/** Payload bytes of one Data message. */
#define CLI_INTERCOM_MAX_PAYLOAD 63U
#define CLI_INTERCOM_STATUS(type, length) static_cast<uint8_t>(((type) << 6) | (length))
#define CLI_INTERCOM_STATUS_TYPE(status) static_cast<uint8_t>((status) >> 6)
#define CLI_INTERCOM_STATUS_LENGTH(status) static_cast<uint8_t>((status)&0x3FU)

#define CLI_INTERCOM_QUEUE_SIZE 4U
#define CLI_INTERCOM_RX_STREAM_SIZE 252U
/** Bytes moved from the receive stream into the pipe in one step. */
#define CLI_INTERCOM_MOVE_CHUNK 126U
/** Ticks a Spawn or Disconnect message may take to go out. */
#define CLI_INTERCOM_CONTROL_TIMEOUT 100U
/** Ticks the link's receive thread waits for room in the receive stream
 *  before it drops the rest of a message. */
#define CLI_INTERCOM_RX_TIMEOUT 100U
/** Ticks the co-processor has to answer a local close with Disconnect. */
#define CLI_INTERCOM_CLOSE_TIMEOUT 1000U
/** Ticks between attempts to move received bytes into a full pipe. */
#define CLI_INTERCOM_RETRY_INTERVAL 5U
/** Ticks the shell has to print anything after a Spawn: a Spawn sent
 *  while the co-processor restarts (after a flash, before the link is
 *  synchronised again) is lost, and nothing else would end the wait. */
#define CLI_INTERCOM_ANSWER_TIMEOUT 3000U
/** What the local end reads when the shell never answered. */
#define CLI_INTERCOM_NO_ANSWER_TEXT "Error! Co-processor shell does not answer\r\n"
/** Ticks one query in the co-processor's shell may take. */
#define CLI_INTERCOM_QUERY_TIMEOUT 5000U
/** Joins that may wait at the same time. */
#define CLI_INTERCOM_MAX_JOINS 8U

/** Custom event: the co-processor closed the connection. */
#define CLI_INTERCOM_EVENT_PROTOCOL_DISCONNECT (1U << 0)

typedef enum : uint8_t {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
} CliIntercomInternalEventType;

typedef struct {
    CliIntercomInternalEventType type;
    MivoApiLock api_lock;
    PipeSide* pipe;                 /**< ApiSpawn */
    CliIntercomSpawnStatus* status; /**< ApiSpawn */
} CliIntercomInternalEvent;

struct CliIntercom {
    Intercom* intercom;
    CliRegistry* registry;
    MivoMessageQueue* msg_queue;
    MivoStreamBuffer* intercom_rx_stream;
    MivoEventLoop* event_loop;
    void* cli_shell;    /**< not used by the tunnel */
    PipeSide* own_pipe; /**< the connected end, or null */
    /** The local end went away and the co-processor's Disconnect is awaited. */
    bool closing;
    MivoEventLoopTimer* close_timer;
    MivoEventLoopTimer* retry_timer;
    /** Runs from a sent Spawn until the shell's first bytes. */
    MivoEventLoopTimer* answer_timer;
    MivoApiLock join_locks[CLI_INTERCOM_MAX_JOINS];
    size_t join_count;
    /** Link receive thread only: the last message did not fit, so later
     *  ones are dropped at once until the stream has room again. */
    bool rx_overflow;
};

/** In the thread that will run the loop; creates the record "cli_intercom". */
CliIntercom* cli_intercom_alloc(void);

/** The channel-4 receive callback (link receive thread). */
void cli_intercom_on_intercom_rx(const uint8_t* data, size_t size, void* context);

} // extern "C"

/** The registry the tunnel's commands come from, opened without a cast. */
inline constexpr mivo::Record<CliRegistry> cli_intercom_record_cli{CLI_INTERCOM_RECORD_CLI};
