/** @file launcher_network.h The device's network: the namespaces of the
 *  device and the access point, their interfaces, dnsmasq, and the relay of
 *  the iperf port into the device (host/deps/lwip/README.md). */
#pragma once

#include "launcher_console.h"
#include "launcher_options.h"

struct LauncherNetwork;

/** Sets the network up in the best mode this host allows and prints the
 *  mode line; never fails (mode c is always there). */
LauncherNetwork* launcher_network_start(const LauncherOptions& options, LauncherConsole* console);
/** Ends the namespaces and their programs. */
void launcher_network_stop(LauncherNetwork* network);
/** The device's network namespace for the firmware (-1 in mode c). */
int launcher_network_device_fd(const LauncherNetwork* network);
/** The access point's, for the co-processor program (-1 in mode c). */
int launcher_network_access_point_fd(const LauncherNetwork* network);
/** The interface the co-processor bridges its Wi-Fi frames to. */
const char* launcher_network_air_interface(void);
/** In a forked child: enters the network namespace `netns_fd` (with the
 *  user namespace it belongs to, in mode b). */
bool launcher_network_enter(int netns_fd);
/** Serves `listener` (in the host's namespace) by relaying every connection
 *  to the device's `port`; in mode c nothing (the listener is handed down). */
void launcher_network_relay(LauncherNetwork* network, int listener, int port);
