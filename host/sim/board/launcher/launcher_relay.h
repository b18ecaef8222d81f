/** @file launcher_relay.h The relay of a listener on the host into the
 *  device's network: a few event loops carry every connection of a port. */
#pragma once

/** Threads a relay of one port runs where it may start threads. */
#define LAUNCHER_RELAY_LOOPS 4

/** Accepts on `listener` (made non-blocking) in `loops` threads and relays each client to
 * 127.0.0.1:`port` inside the network namespace `netns_fd` (-1: the caller's), from the client's
 *  own loopback address where it is free. A connection is tried again while
 *  the device does not listen and the client is still there. Both ends have
 *  TCP_NODELAY; half-closes and resets pass through. Returns when the
 *  listener fails (it was shut down), with every relayed connection closed. */
void launcher_relay_serve(int listener, int netns_fd, int port, int loops);
