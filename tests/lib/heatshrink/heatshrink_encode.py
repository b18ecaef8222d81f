#!/usr/bin/env python3
"""Test-side heatshrink encoder: greedy LZSS with the decoder's bit layout.

Written independently of the firmware's decoder so that each checks the
other. Usage: heatshrink_encode.py WINDOW_SZ2 LOOKAHEAD_SZ2 < raw > packed
"""
import sys


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.bits = 0

    def put(self, value, count):
        for i in range(count - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.bits += 1
            if self.bits == 8:
                self.out.append(self.acc)
                self.acc = 0
                self.bits = 0

    def finish(self):
        if self.bits:
            self.out.append(self.acc << (8 - self.bits))
        return bytes(self.out)


def encode(data, window_sz2, lookahead_sz2, min_match=3):
    window = 1 << window_sz2
    max_count = 1 << lookahead_sz2
    # Zero-filled history before the start, as the decoder's window is.
    history = bytes(window) + data
    w = BitWriter()
    pos = window
    while pos < len(history):
        best_len, best_dist = 0, 0
        limit = min(max_count, len(history) - pos)
        for dist in range(1, window + 1):
            length = 0
            while length < limit and history[pos - dist + length] == history[pos + length]:
                length += 1
            if length > best_len:
                best_len, best_dist = length, dist
                if length == limit:
                    break
        if best_len >= min_match:
            w.put(0, 1)
            w.put(best_dist - 1, window_sz2)
            w.put(best_len - 1, lookahead_sz2)
            pos += best_len
        else:
            w.put(1, 1)
            w.put(history[pos], 8)
            pos += 1
    return w.finish()


if __name__ == "__main__":
    ws, ls = int(sys.argv[1]), int(sys.argv[2])
    sys.stdout.buffer.write(encode(sys.stdin.buffer.read(), ws, ls))
