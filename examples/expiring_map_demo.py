"""TTLCache: entries that go stale, shown on a simulated clock."""

from __future__ import annotations

from quartz_kit import TTLCache


class SimulatedClock:
    """A timer for the cache: seconds that move only when told to."""

    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


def demo() -> None:
    clock = SimulatedClock()
    sessions: TTLCache[str, str] = TTLCache(3, 30.0, timer=clock)
    sessions["alice"] = "token-a"
    sessions["bob"] = "token-b"
    sessions.set("guest", "token-g", ttl=5.0)  # a lifetime of its own
    print("t=0:   ", sessions.items())
    clock.now = 5.0
    print("t=5:   ", sessions.keys(), "| 'guest' in sessions:", "guest" in sessions)
    clock.now = 20.0
    sessions["alice"] = "token-a2"  # setting again renews the 30 s
    sessions["carol"] = "token-c"
    print("t=20:  ", sessions.keys(), "| len:", len(sessions))
    clock.now = 31.0
    sessions.get("alice")
    sessions.get("bob")  # expired at t=30: a miss
    print("t=31:  ", sessions.items(), f"| hits={sessions.hits} misses={sessions.misses}")
    sessions["dave"] = "token-d"
    sessions["erin"] = "token-e"  # full: the least recently used live entry goes
    print("full:  ", sessions.keys())
    print("left:  ", [(key, seconds) for key, _, seconds in sessions.__getstate__()])
    clock.now = 100.0
    print("t=100: ", "expire() dropped", sessions.expire(), "->", repr(sessions).split(", timer")[0] + ")")


if __name__ == "__main__":
    demo()
