import os, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
os.environ.setdefault("ORLUME_BOARD", "/work/wt/i31-debug/build/host/sim/board/orlume_board")
os.environ.setdefault("ORLUME_FIRMWARE", "/work/wt/i31-debug/build/targets/tarvo/src/orlume_firmware")
import board_harness as h
import tempfile
h.LAUNCHER = os.environ["ORLUME_BOARD"]; h.FIRMWARE = os.environ["ORLUME_FIRMWARE"]
d = tempfile.mkdtemp()
b = h.Board(d)
class T(h.BoardTestCase): pass
t = T(); t.dir = d; t.board = b; t.sessions = []
t.pass_first_start()
b.wait_cli()
s = t.session()
for app in sys.argv[1:]:
    m = b.mark()
    s.send(("loader open %s\r" % app).encode())
    time.sleep(1.5)
    print("\n".join(b.since(m)))
    print(b.command("oled rows 30 1")[:60])
    m = b.mark()
    b.command("cop key back press"); time.sleep(0.1); b.command("cop key back release")
    time.sleep(1.0)
    print("\n".join(b.since(m)))
b.stop()
