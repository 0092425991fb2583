"""A fake clock for ``time.sleep``: records each wait, never waits."""

from __future__ import annotations


class FakeClock:
    def __init__(self):
        self.now = 0.0
        self.sleeps: list[float] = []
        self.log: list | None = None  # optional shared log for ordering checks

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds
        if self.log is not None:
            self.log.append(("sleep", seconds))

    def time(self):
        return self.now
