#!/usr/bin/python3
"""An HTTPS server with the test CA's certificate for the download tests.

`https_peer.py PKI_DIR FILES_DIR [PORT [ADDRESS]]` serves FILES_DIR's files
and a few odd answers on ADDRESS (127.0.0.1), prints its port on the first
line and each request path after:
- /cut/<name>: the file's Content-Length, half its bytes, then the close;
- /stall: a head with a length, then nothing until the client closes;
- /nolen/<name>: the file without a Content-Length, ended by the close;
- /keepalive/<name>: the file with its Content-Length, then the connection
  stays open until the client closes it;
- /redirect/<name>: 302 to /<name>;
- a missing file: 404."""

import http.server
import os
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        print(self.path, flush=True)
        root = self.server.files
        if self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            # However long the client takes to give up: a stall of fixed
            # length ended the download on a loaded machine.
            self.hold_until_closed()
            return
        kind, _, name = self.path.lstrip("/").partition("/")
        if kind == "redirect":
            self.send_response(302)
            self.send_header("Location", "/" + name)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind not in ("cut", "nolen", "keepalive"):
            kind, name = "", self.path.lstrip("/")
        path = os.path.join(root, os.path.basename(name))
        if not os.path.isfile(path):
            body = b"not here\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        data = open(path, "rb").read()
        self.send_response(200)
        if kind != "nolen":
            self.send_header("Content-Length", str(len(data)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data[: len(data) // 2] if kind == "cut" else data)
        self.wfile.flush()
        if kind == "keepalive":
            # Nothing more is sent; the answer was whole by its length.
            self.hold_until_closed()
        self.close_connection = True

    def hold_until_closed(self):
        self.connection.settimeout(None)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass


def main():
    pki, files = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    server.files = files
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Ends with the test: its standard input closes.
    sys.stdin.read()


if __name__ == "__main__":
    main()
