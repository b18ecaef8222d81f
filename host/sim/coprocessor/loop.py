"""The program's event loop: one thread, a selector and timers."""

import heapq
import itertools
import selectors
import time


class Loop:
    """Selector plus timers, one thread."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.timers = []
        self.sequence = itertools.count()

    def later(self, delay, callback):
        entry = [time.monotonic() + delay, next(self.sequence), callback]
        heapq.heappush(self.timers, entry)
        return entry

    @staticmethod
    def cancel(entry):
        if entry is not None:
            entry[2] = None

    def run(self):
        while True:
            timeout = None
            while self.timers and self.timers[0][2] is None:
                heapq.heappop(self.timers)
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, mask in self.selector.select(timeout):
                key.data(key.fileobj, mask)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, callback = heapq.heappop(self.timers)
                if callback is not None:
                    callback()
