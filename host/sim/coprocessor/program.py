"""The program: its options, the wire and control sockets, and the channel
modules on the link."""

import argparse
import os
import selectors
import sys

from .ble import CHANNEL_BLE, Ble
from .bootloader import Bootloader
from .control import Control, ControlClient, listen
from .lights import CHANNEL_STATUS_LIGHTS, StatusLights
from .link import BOOTLOADER_PORT, Link
from .loop import Loop
from .matter import CHANNEL_MATTER, Matter
from .shell import CHANNEL_SHELL, Shell
from .tls_keys import CHANNEL_TLS_CRYPTO, TlsKeys
from .wifi import CHANNEL_WIFI, CHANNEL_WIFI_DATA, Wifi, WifiData
from .user_data import CHANNEL_USER_DATA, UserData


# Nice value the program runs at where it may raise itself (as root).
NICE = -5


def raise_priority():
    """A chip of its own keeps its pace while the firmware's process is busy;
    starved on a loaded machine, it would miss the link's real-time limits."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, NICE)
    except OSError:
        pass


def watch_parent(loop, pid):
    """Ends the program once process `pid` is gone."""
    try:
        # Readable once the process has ended: no polling.
        parent = os.pidfd_open(pid)
        loop.selector.register(parent, selectors.EVENT_READ, lambda fd, mask: sys.exit(0))
    except OSError:
        try:
            os.kill(pid, 0)
        except OSError:
            sys.exit(0)

        def check():
            try:
                os.kill(pid, 0)
            except OSError:
                sys.exit(0)
            loop.later(0.2, check)

        check()


def main():
    parser = argparse.ArgumentParser(description="Radio co-processor of the simulated board")
    parser.add_argument("--socket", required=True, help="UNIX socket the firmware's wire connects to")
    parser.add_argument("--control", help="UNIX socket for control lines")
    parser.add_argument("--boot-delay", type=int, default=50, help="ms from reset to the resync request")
    parser.add_argument("--nwp-version", help="radio stack version device_info reports")
    parser.add_argument("--wifi-interface", help="interface of the access point's network for Wi-Fi frames")
    parser.add_argument("--quiet", action="store_true", help="no event log on standard error")
    parser.add_argument("--parent-pid", type=int, help="exit when this process is gone (tests)")
    options = parser.parse_args()

    raise_priority()
    loop = Loop()
    if options.parent_pid:
        watch_parent(loop, options.parent_pid)
    link = Link(loop, options.boot_delay / 1000.0, not options.quiet)
    lights = StatusLights(link)
    shell = Shell(link)
    link.channels[CHANNEL_STATUS_LIGHTS] = lights
    link.channels[CHANNEL_SHELL] = shell
    link.channels[CHANNEL_MATTER] = Matter(link)
    link.channels[CHANNEL_BLE] = Ble(link)
    if options.nwp_version:
        shell.nwp_version = options.nwp_version
    wifi = Wifi(link, options.wifi_interface)
    link.channels[CHANNEL_WIFI] = wifi
    link.channels[CHANNEL_WIFI_DATA] = WifiData(wifi)
    link.bootloader = Bootloader(link, BOOTLOADER_PORT, shell)
    user_data = UserData(link)
    link.channels[CHANNEL_USER_DATA] = user_data
    link.channels[CHANNEL_TLS_CRYPTO] = TlsKeys(link)
    control = Control(link, lights, shell)
    control.wifi = wifi
    control.user_data = user_data

    wire_server = listen(options.socket)
    loop.selector.register(wire_server, selectors.EVENT_READ, lambda s, m: link.attach(s.accept()[0]))
    if options.control:
        control_server = listen(options.control)

        def accept_control(server, mask):
            conn, _ = server.accept()
            client = ControlClient(control, conn)
            loop.selector.register(conn, selectors.EVENT_READ, client.on_read)

        loop.selector.register(control_server, selectors.EVENT_READ, accept_control)
    sys.stderr.write("917: ready\n")
    sys.stderr.flush()
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
