"""The status bar's icons as the back display shows them."""
import os
import sys

from support import board_harness as bh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "assets"))
import gen_status_bar  # noqa: E402

WIDTH = 160
HEIGHT = 80


def back_rows(board):
    """The back display's rows, one hex digit a pixel."""
    rows = []
    for first in range(0, HEIGHT, 20):
        reply = board.command("oled rows %d 20" % first)
        if not reply.startswith("ok "):
            raise AssertionError(reply)
        pixels = reply[3:].strip()
        rows += [pixels[i:i + WIDTH] for i in range(0, len(pixels), WIDTH)]
    return rows


def icon_shown(board, icon):
    """Whether the back display shows `icon` somewhere (lit where the icon
    is drawn, dark around its strokes)."""
    rows = back_rows(board)
    pattern = gen_status_bar.ICONS[icon]
    width, height = gen_status_bar.icon_size(icon)
    for y in range(len(rows) - height + 1):
        for x in range(WIDTH - width + 1):
            if all((rows[y + dy][x + dx] != "0") == (pattern[dy][dx] == "#")
                   for dy in range(height) for dx in range(width)):
                return True
    return False


def wait_icon(board, icon, timeout):
    """Waits until the status bar shows `icon`. It loads its Wi-Fi icon
    once, when the Wi-Fi service first reports, which comes late on a busy
    machine."""
    bh.wait_until(lambda: icon_shown(board, icon), "the status bar shows %s" % icon,
                  timeout=timeout)
