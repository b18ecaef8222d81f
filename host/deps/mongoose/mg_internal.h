// Shared between the stand-in's own files.
#pragma once

#include "mongoose.h"

#include <netinet/in.h>

extern "C" {
/** Grows or shrinks the buffer to hold new_size bytes (rounded to align); 0 on failure. */
size_t mg_iobuf_resize(struct mg_iobuf* io, size_t new_size);
}

/** File being sent by serve_file: refills the send buffer as it drains. */
void mg_conn_serve_fill(struct mg_connection* c);
bool mg_conn_serve_wants_write(struct mg_connection* c);
void mg_conn_serve_end(struct mg_connection* c);

/** A listener handed down by the launcher for the device's port, or -1. */
int host_mongoose_handed_listener(uint16_t port);
/** In the device's own network: a second listener beside `primary` (the
 *  device's port 80) on the host's port the launcher handed down, with the
 *  same handlers; nullptr when there is none. */
struct mg_connection* host_mongoose_listen_beside(struct mg_connection* primary);
/** Where a listener of the device's port lands on the host. */
sockaddr_in host_mongoose_listen_endpoint(in_addr ip, uint16_t port);
/** Remembers where the device's port-80 listener is bound. */
void host_mongoose_note_http_listener(sockaddr_in bound);
/** A connection to the device's own 127.0.0.1:80 goes to that listener. */
sockaddr_in host_mongoose_device_http_target(sockaddr_in target);

/** Results of the TLS record calls besides byte counts. */
enum { MG_IO_WAIT = -1, MG_IO_ERR = -2, MG_IO_RESET = -3 };
void mg_tls_handshake(struct mg_connection* c);
bool mg_tls_wants_write(struct mg_connection* c);
bool mg_tls_pending(struct mg_connection* c);
long mg_tls_recv(struct mg_connection* c, void* buf, size_t len);
long mg_tls_send(struct mg_connection* c, const void* buf, size_t len);
