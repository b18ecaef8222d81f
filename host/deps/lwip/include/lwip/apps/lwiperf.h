/* The iperf 2 TCP server of the IP stack: it takes what a client sends and
 * reports the session's figures when the client is done. Calls need the
 * core lock. */
#pragma once

#include <stdint.h>

#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWIPERF_TCP_PORT_DEFAULT 5001

enum lwiperf_report_type {
    LWIPERF_TCP_DONE_SERVER = 0,
    LWIPERF_TCP_DONE_CLIENT = 1,
    LWIPERF_TCP_ABORTED_LOCAL = 2,
    LWIPERF_TCP_ABORTED_LOCAL_DATAERROR = 3,
    LWIPERF_TCP_ABORTED_LOCAL_TXERROR = 4,
    LWIPERF_TCP_ABORTED_REMOTE = 5,
};

typedef void (*lwiperf_report_fn)(void* arg, enum lwiperf_report_type report_type,
                                  const ip_addr_t* local_addr, uint16_t local_port,
                                  const ip_addr_t* remote_addr, uint16_t remote_port,
                                  uint32_t bytes_transferred, uint32_t ms_duration,
                                  uint32_t bandwidth_kbitpsec);

void* lwiperf_start_tcp_server(const ip_addr_t* local_addr, uint16_t local_port,
                               lwiperf_report_fn report_fn, void* report_arg);
void* lwiperf_start_tcp_server_default(lwiperf_report_fn report_fn, void* report_arg);

#ifdef __cplusplus
}
#endif
