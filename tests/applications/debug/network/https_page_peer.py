#!/usr/bin/python3
"""One HTTPS page for the HTTPS debug test: `https_page_peer.py PKI_DIR PORT`
serves PAGE at every path on 127.0.0.1:PORT with the test CA's server
certificate, prints "ready" and then each request's first line, and ends
when its standard input closes."""

import http.server
import os
import ssl
import sys
import threading

PAGE = b"Orlume HTTPS test page\n"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        print(self.requestline, self.headers.get("Host"), flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


def main():
    pki, port = sys.argv[1], int(sys.argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
