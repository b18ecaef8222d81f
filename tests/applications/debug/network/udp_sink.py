#!/usr/bin/python3
"""A UDP receiver for the Wi-Fi adaptive test: `udp_sink.py ADDRESS PORT`
prints "ready", then one line per 100 datagrams received with the count
and the number of datagrams that were not 977 bytes of i modulo 255; ends
when its standard input closes."""

import select
import socket
import sys

PATTERN = bytes(i % 255 for i in range(977))


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], int(sys.argv[2])))
    print("ready", flush=True)
    got = bad = 0
    while True:
        readable, _, _ = select.select([sock, sys.stdin], [], [])
        if sys.stdin in readable and not sys.stdin.readline():
            return
        if sock in readable:
            data = sock.recv(4096)
            got += 1
            if data != PATTERN:
                bad += 1
            if got % 100 == 0:
                print("got=%d bad=%d" % (got, bad), flush=True)


if __name__ == "__main__":
    main()
