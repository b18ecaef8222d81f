/**
 * @file cli_socket_i.h
 * A TCP command-line session.
 */
#pragma once

#include "cli_socket.h"

#include "cli/cli_registry.h"
#include "cli/cli_shell.h"
#include "core/event_flag.h"
#include "core/event_loop.h"
#include "core/semaphore.h"
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "toolbox/pipe.h"

#include <atomic>

#define CLI_SOCKET_PORT 23
#define CLI_SOCKET_BACKLOG 32
#define CLI_SOCKET_PIPE_SIZE 1024
#define CLI_SOCKET_CLIENT_STACK_SIZE 2048
/** Sessions at once: each costs two threads and a pipe. */
#define CLI_SOCKET_MAX_CLIENTS 8
/** How soon input the pipe could not take is offered again (ms). */
#define CLI_SOCKET_RX_RETRY_INTERVAL 5

typedef enum {
    CliSocketClientEventTcpTxDone = (1U << 0),
    CliSocketClientEventDisconnected = (1U << 1),
    CliSocketClientEventShellExit = (1U << 2),
    CliSocketClientEventRxPending = (1U << 3),
} CliSocketClientEvent;

typedef struct {
    std::atomic<tcp_pcb*> socket; /**< null once the stack dropped it or it was closed */
    MivoSemaphore* tcpip_semaphore;
    MivoSemaphore* tx_semaphore; /**< 1 while a write is unacknowledged */
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* rx_retry_timer;
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    CliRegistry* main_registry;
    CliShell* shell;
    MivoEventFlag* event_flag;

    /* On the worker only. */
    bool rx_ready;           /**< the pipe exists: input may go into it */
    struct pbuf* rx_pending; /**< accepted input the pipe had no room for */
    uint16_t rx_offset;      /**< bytes of rx_pending's first piece already taken */
    uint8_t telnet_state;    /**< where the input is within a telnet command */

    char peer_address[IPADDR_STRLEN_MAX];
    uint16_t peer_port;
} CliSocketClient;
