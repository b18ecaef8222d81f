/**
 * @file host_wire.h
 * The wire between the simulated chip and the co-processor program: the
 * link UART's bytes with flow control, the shared request line (PA0) and
 * the co-processor's reset (PA4) and boot-select (PC7) lines, carried over
 * a UNIX stream socket that the co-processor program listens on.
 *
 * Envelopes on the socket: type (1 byte), UART port (1 byte), payload
 * length (2 bytes, little-endian), payload.
 *   'D' both ways   UART bytes of the port
 *   'C' to peer     credit: the peer may send this many more bytes (u32)
 *   'F' from peer   1: the peer holds the chip's CTS (stops it sending), 0: releases
 *   'X' from peer   the peer abandoned what it sent: drop bytes not yet received.
 *                   The chip pulling PA0 low asks the peer to synchronise,
 *                   and the peer abandons its frame; on the device it hears
 *                   that at once, so from that edge until the peer's next
 *                   'X' its link bytes are those of the abandoned frame and
 *                   are dropped, with those the chip held behind its FIFO
 *                   (the FIFO keeps its own)
 *   'R' both ways   line rate (u32, bits per second): to the peer the chip's
 *                   port rate ahead of the first bytes sent at it, from the
 *                   peer the rate of the bytes it sends next. Bytes reach
 *                   the other end garbled while the two rates differ (the
 *                   UART model garbles what the chip receives; the peer
 *                   garbles what it receives). A peer that never sends 'R'
 *                   is taken to match.
 *   'P' both ways   pin (0 PA0, 1 PA4 reset, 2 PC7 boot-select), level:
 *                   to the peer the net level after each change, from the
 *                   peer its drive of PA0 (1 pulls low, 0 releases)
 * The board's pull-ups on the three lines are modelled here.
 *
 * The wire's thread sleeps until something moves: bytes or a hang-up from
 * the peer, bytes the chip sends, a line's edge, or a change that lets the
 * chip take more (its UART's watch, e.g. a reception armed, which is
 * credited at once). On the link port the peer is credited one frame
 * beyond what the chip can take; those bytes wait here behind RTS, as in
 * the peer's transmitter, and go in the moment a reception is armed. A paced wire also wakes when
 * the line's time lets held bytes go on; it never wakes on a period of its own.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Environment variable naming the co-processor program's socket. */
#define HOST_WIRE_SOCKET_ENV "ORLUME_COPROCESSOR_SOCKET"
/** Optional: pace the link UART (USART1 only) at this rate (bits per second, 10 bits a byte). */
#define HOST_WIRE_BAUD_ENV "ORLUME_WIRE_BAUD"

/** Connects to the socket named by ORLUME_COPROCESSOR_SOCKET (retrying for
 *  up to 5 s) and starts the wire. False when the variable is unset or the
 *  socket cannot be reached. */
bool host_wire_start(void);

/** Connects to a socket path; baud 0 delivers bytes as fast as they come. */
bool host_wire_connect(const char* path, uint32_t baud);

/** Attaches the wire to the three lines ahead of the connection: their
 *  edges from then on wait for the peer and reach it once connected, so a
 *  short pulse is not lost while the socket is still being reached.
 *  host_wire_connect does this itself when it has not been done. */
void host_wire_attach_lines(void);

/** Stops the wire and closes the socket (tests); waits for a connect under way. */
void host_wire_stop(void);

#ifdef __cplusplus
}
#endif
