"""Prints how long the co-processor flash takes through the launcher: the
Kermit upload and the whole `update 917_ta` command, for two image sizes.
The bootloader's port is not paced, so the figures are the firmware's and
the co-processor program's own cost, not line time."""
import time
import unittest

import updater_system_test as updater

SIZES = (100000, 1000000)


class FlashBenchmark(updater.UpdaterTest):
    def test_flash_figures(self):
        self.boot()
        for size in SIZES:
            self.put("fw/ta.rps", updater.rps("1711.2.15.1.0.3.42", size=size, seed=4))
            mark = self.board.mark()
            start = time.monotonic()
            out = self.run_command("update 917_ta /ext/fw/ta.rps", b"Update succeeded", timeout=300)
            total = time.monotonic() - start
            lines = self.board.since(mark)

            def tick(text):
                return next(int(line.split()[0]) for line in lines if text in line)

            upload_ms = max(1, tick("File transfer done") - tick("Kermit init"))
            print("image %d bytes: Kermit upload %d ms (%.0f kB/s), whole command %.2f s, %d retries"
                  % (size, upload_ms, size / upload_ms, total, out.count("retrying")))
            for line in lines:
                if "[E][" in line or "Watchdog" in line:
                    print("  " + line)
            updater.wait_coprocessor(self.board, lambda stats: stats.get("state") == "frames")


if __name__ == "__main__":
    unittest.main()
