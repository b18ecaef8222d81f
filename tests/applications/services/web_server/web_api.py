"""What the web API's system tests and benchmark share: a board with its
HTTP port on loopback, raw exchanges, the firmware's free heap."""
import re
import socket
import time

from support.board_harness import Board, Session, PROMPT  # noqa: F401
from support import board_harness as bh

JSON_HEADERS = (b"Access-Control-Allow-Origin: *\r\n"
                b"Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n"
                b"Access-Control-Allow-Headers: *\r\n")
JSON_SET = JSON_HEADERS + b"Content-Type: application/json\r\n"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _serving(board):
    """The board and its HTTP port once the web server listens; a board
    that never gets there is stopped before the error goes on."""
    try:
        port = board.listening_port("http")
        board.wait_for(r"\[WebSrv\] .*Listening on port 80", timeout=60)
        return board, port
    except BaseException:
        board.stop()
        raise


def start_board(board_dir, *extra):
    return _serving(Board(board_dir, "--no-coprocessor", "--cli-port", "0", "--http-port", "0", *extra))


def exchange(port, raw, source="127.0.0.1", timeout=20):
    """Sends raw bytes and returns everything until the server closes."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(bh.scaled(timeout))
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(raw)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                raise AssertionError("reset after %r" % out)
            if not chunk:
                return out
            out += chunk


def request(port, method, target, headers=b"", body=b"", source="127.0.0.1"):
    """One request with Connection: close; the whole reply."""
    head = b"%s %s HTTP/1.1\r\nHost: d\r\nConnection: close\r\n" % (method.encode(), target.encode())
    if body:
        head += b"Content-Length: %d\r\n" % len(body)
    return exchange(port, head + headers + b"\r\n" + body, source)


def reply(status, body, headers=JSON_SET):
    reason = {200: b"OK", 400: b"Bad Request", 403: b"Forbidden", 404: b"Not Found",
              405: b"Method Not Allowed", 411: b"Length Required", 500: b"Internal Server Error"}[status]
    return b"HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n\r\n%s" % (status, reason, headers, len(body), body)


def ok():
    return reply(200, b'{"result":"OK"}\n')


def error(status, text):
    return reply(status, b'{"error":"%s"}\n' % text)


def free_heap(board_dir):
    """The firmware's free heap in bytes, from its command line."""
    session = Session(board_dir)
    try:
        session.wait_for(PROMPT)
        session.send(b"free\r")
        text = session.wait_for(PROMPT).decode("utf-8", "replace")
        return int(re.search(r"Free heap size: (\d+)", text).group(1)), \
            int(re.search(r"Minimum heap size: (\d+)", text).group(1))
    finally:
        session.close()


def wait_heap_back(board_dir, baseline, slack=2048, limit=60):
    """The free heap once it is back within `slack` of the baseline (the
    limit only ends a broken build)."""
    deadline = bh.deadline(limit)
    while True:
        now, _ = free_heap(board_dir)
        if now >= baseline - slack or time.monotonic() > deadline:
            return now
        time.sleep(0.2)


def start_board_with_wifi(board_dir, *extra):
    """A board with the co-processor program and the port of its HTTP API;
    connect_wifi_static joins its access point."""
    return _serving(Board(board_dir, "--cli-port", "0", "--http-port", "0", *extra))


def connect_wifi_static(board_dir, board):
    """Wi-Fi connected to the co-processor program's access point "Cafe" at
    a static address: channel 1 alone, so it works in every network mode."""
    board.wait_cli()
    reply_line = board.command("cop ap add Cafe open")
    if reply_line != "ok":
        raise AssertionError("cop ap add: %s" % reply_line)
    session = Session(board_dir, timeout=120)
    try:
        session.wait_for(PROMPT)
        session.send(b"wifi connect Cafe open static 192.168.77.50 255.255.255.0 192.168.77.1\r")
        text = session.wait_for(b"\r\n" + PROMPT).decode("utf-8", "replace")
    finally:
        session.close()
    if "Status: ok" not in text:
        raise AssertionError("wifi connect: %s" % text)
