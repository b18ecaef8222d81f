"""Benchmark of the web server (figures, not a test): wrk at 1 and 16
connections for GET /api/version and a 64 KiB static file, beside nginx
(one worker) serving the same file on this machine in the same run. The
firmware runs at the device's heap size; its minimum free heap is printed."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HEAP_BYTES = 2275344
os.environ["ORLUME_HEAP_BYTES"] = str(HEAP_BYTES)
from web_api import free_heap, free_port, ok, request, start_board

DURATION = os.environ.get("ORLUME_BENCH_SECONDS", "5")


def wrk(url, connections):
    out = subprocess.run(["wrk", "-t1", "-c%d" % connections, "-d%ss" % DURATION, "--latency", url],
                         capture_output=True, text=True, timeout=120).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    pct = dict(re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", out, re.M))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return (float(rps.group(1)) if rps else 0.0), pct, (errors.group(0) if errors else "")


def nginx(root, port, work):
    os.chmod(work, 0o755)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("worker_processes 1; daemon off; pid %s/nginx.pid; error_log %s/error.log;\n"
                "events { worker_connections 1024; }\n"
                "http { access_log off; sendfile on; keepalive_requests 1000000;\n"
                "  server { listen 127.0.0.1:%d; root %s; } }\n" % (work, work, port, root))
    return subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def main():
    work = tempfile.mkdtemp(prefix="orlume-bench-")
    board, port = start_board(os.path.join(work, "board"))
    web = None
    try:
        page = os.urandom(64 << 10)
        for folder in ["/ext/apps_assets", "/ext/apps_assets/web_server", "/ext/apps_assets/web_server/www"]:
            request(port, "POST", "/api/storage/mkdir?path=" + folder)
        assert request(port, "POST", "/api/storage/write?path=/ext/apps_assets/web_server/www/page.bin",
                       body=page) == ok()
        root = os.path.join(work, "www")
        os.makedirs(root)
        with open(os.path.join(root, "page.bin"), "wb") as f:
            f.write(page)
        nport = free_port()
        web = nginx(root, nport, work)
        before, _ = free_heap(board.board_dir)
        rows = []
        for connections in (1, 16):
            rows.append(("firmware", "/api/version", connections,
                         wrk("http://127.0.0.1:%d/api/version" % port, connections)))
            rows.append(("firmware", "64 KiB file", connections,
                         wrk("http://127.0.0.1:%d/page.bin" % port, connections)))
            rows.append(("nginx", "64 KiB file", connections,
                         wrk("http://127.0.0.1:%d/page.bin" % nport, connections)))
        after, minimum = free_heap(board.board_dir)
        print("%-9s %-13s %5s %12s %10s %10s %10s %10s  %s" % ("server", "request", "conns", "req/s", "p50", "p75",
                                                            "p90", "p99", "errors"))
        for server, what, connections, (rps, pct, errors) in rows:
            print("%-9s %-13s %5d %12.1f %10s %10s %10s %10s  %s" % (
                server, what, connections, rps, pct.get("50", "-"), pct.get("75", "-"), pct.get("90", "-"),
                pct.get("99", "-"), errors))
        print("firmware heap: %d bytes; free before %d, after %d, minimum free %d" % (HEAP_BYTES, before, after,
                                                                                     minimum))
    finally:
        if web is not None:
            web.terminate()
            web.wait(10)
        board.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
