"""TTLCache in child interpreters: Python code run in the middle of an
operation (key comparisons, finalisers, the timer) that uses or replaces the
cache. Such code is not supported, but must not crash, hang or leak."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from quartz_kit import common

SANITIZED = bool(os.environ.get("QK_SANITIZED"))
LINUX = sys.platform.startswith("linux")
TESTS = str(Path(__file__).resolve().parent)

PRELUDE = """
import gc, sys, weakref
from quartz_kit import TTLCache

class Clock:
    def __init__(self):
        self.now = 0.0
    def __call__(self):
        return self.now

def survive(op):
    try:
        op()
    except (RuntimeError, KeyError) as exc:
        return type(exc).__name__
    return "ok"

def check(c):
    # Whatever happened, the cache answers consistently afterwards.
    keys = c.keys()
    assert len(keys) == len(c) == len(c.items()) == len(c.values()) <= c.capacity, (keys, len(c))
    assert list(reversed(c)) == keys[::-1]
    c.expire()
    for k in keys:
        c.get(k)
    c["after"] = 1
    assert c["after"] == 1
"""


def run_child(script: str, timeout: float = 120) -> list[str]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, *sys.path]))
    out = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr[-3000:]}"
    return out.stdout.split("\n")[:-1]


FINALISER = """
class Meddling:
    def __init__(self, action):
        self.action = action
    def __del__(self):
        self.action()

for thread_safe in (False, True):
    for action_name in ACTIONS:
        clock = Clock()
        c = TTLCache(4, 1, thread_safe=thread_safe, timer=clock)
        action = ACTIONS[action_name](c, clock)
        for i in range(4):
            c.set(i, Meddling(action), ttl=1 + i % 2)
        clock.now = 1.5
        {TRIGGER}
        del action
        check(c)
        c.clear()
        gc.collect()
print("done")
"""

ACTIONS = """
import itertools
counter = itertools.count(100)
ACTIONS = {
    "insert expired": lambda c, clock: lambda: c.set(next(counter), 0, ttl=0.001),
    "insert": lambda c, clock: lambda: c.__setitem__(next(counter), 0),
    "read everything": lambda c, clock: lambda: (len(c), c.items(), c.expire(), c.head),
    "clear": lambda c, clock: lambda: c.clear(),
    "popitem": lambda c, clock: lambda: survive(c.popitem),
    "reinitialise": lambda c, clock: lambda: survive(lambda: c.__init__(2, 1, timer=clock)),
    "move time": lambda c, clock: lambda: setattr(clock, "now", clock.now + 0.5),
}
"""

TRIGGERS = {
    "len": "len(c)",
    "expire": "c.expire()",
    "keys": "c.keys()",
    "get expired": "[c.get(i) for i in range(4)]",
    "insertions": "[c.__setitem__(('new', i), i) for i in range(6)]",
    "replace": "[c.set(i, None) for i in range(4)]",
    "clear": "c.clear()",
    "popitem": "[survive(c.popitem) for i in range(5)]",
    "pop": "[c.pop(i) for i in range(4)]",
    "reinitialise": "c.__init__(3, 1, timer=clock)",
    "update": "c.update((('u', i), i) for i in range(6))",
}


@pytest.mark.parametrize("trigger", TRIGGERS.values(), ids=TRIGGERS.keys())
def test_finalisers_using_the_cache_mid_operation(trigger):
    assert run_child(ACTIONS + FINALISER.replace("{TRIGGER}", trigger)) == ["done"]


COMPARISONS = """
class Key:
    # All Keys collide; their comparison runs ACTION first.
    def __init__(self, n):
        self.n = n
    def __hash__(self):
        return 12345
    def __eq__(self, other):
        ACTION[0]()
        return isinstance(other, Key) and self.n == other.n

import itertools
counter = itertools.count()
ACTION = [lambda: None]
results = set()
for thread_safe in (False, True):
    clock = Clock()
    c = TTLCache(4, 10, thread_safe=thread_safe, timer=clock)
    actions = {
        "raise": lambda: 1 / 0,
        "clear": c.clear,
        "insert": lambda: c.__setitem__(next(counter), 1),
        "delete": lambda: c.delete(Key(0)),
        "read": lambda: (len(c), c.keys()),
        "expire all": lambda: (setattr(clock, "now", clock.now + 100), c.expire()),
        "reinitialise": lambda: c.__init__(4, 10, timer=clock),
    }
    for name, action in actions.items():
        for op in ("get", "set", "pop", "has", "setdefault", "delete"):
            ACTION[0] = lambda: None
            c.clear()
            c[Key(0)] = 0
            c[Key(1)] = 1
            ACTION[0] = action
            try:
                {"get": lambda: c.get(Key(1)), "set": lambda: c.set(Key(2), 2),
                 "pop": lambda: c.pop(Key(1)), "has": lambda: Key(1) in c,
                 "setdefault": lambda: c.setdefault(Key(3), 3), "delete": lambda: c.delete(Key(1))}[op]()
            except (ZeroDivisionError, RuntimeError) as exc:
                results.add(type(exc).__name__)
            ACTION[0] = lambda: None
            check(c)
print(sorted(results))
"""


def test_key_comparisons_using_the_cache_mid_operation():
    (line,) = run_child(COMPARISONS)
    # A comparison that uses the cache inside a set is
    # refused (RuntimeError); one that deletes its own kind recurses.
    assert set(eval(line)) == {"RecursionError", "RuntimeError", "ZeroDivisionError"}


def test_a_timer_that_replaces_the_cache_state():
    script = """
    c = None
    calls = [0]
    def timer():
        calls[0] += 1
        if calls[0] % 3 == 0:
            survive(lambda: c.__init__(2, 5, timer=timer))  # the operation finds the new state
        return float(calls[0])
    c = TTLCache(3, 5, timer=timer)
    for i in range(200):
        c[i % 7] = i
        c.get(i % 5)
        len(c)
        c.items()
    check(c)
    print("done")
    """
    assert run_child(script) == ["done"]


def test_a_timer_that_drops_the_last_other_reference():
    script = """
    holder = {}
    def timer():
        holder.clear()  # the operation's own reference keeps the cache alive
        return 1.0
    holder["c"] = c = TTLCache(3, 5, timer=timer)
    ref = weakref.ref(timer)
    c["a"] = 1
    del c
    gc.collect()
    print("done")
    """
    assert run_child(script) == ["done"]


def test_deep_nesting_through_values_is_freed_without_overflowing_the_stack():
    script = """
    c = TTLCache(2, 100)
    for _ in range(200000):
        nxt = TTLCache(2, 100)
        nxt["inner"] = c
        c = nxt
    del c, nxt
    print("done")
    """
    assert run_child(script) == ["done"]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs address space the limit takes away")
@pytest.mark.skipif(not LINUX, reason="RLIMIT_AS and /proc as on Linux")
@pytest.mark.skipif(common._invariant_checks, reason="the debug build checks the whole cache at every change")
def test_growth_without_memory_raises_and_changes_nothing():
    """An insertion whose growth (slot array, node chunk, lifetime arrays)
    finds no memory raises MemoryError and changes nothing; the cache goes on
    working, and grows again once memory is there. Several limits, so that
    different arrays are the ones that fail."""
    lines = run_child(
        """
        import resource

        def address_space():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        keys = list(range(300_000))
        for headroom in (3, 8, 24):
            clock = Clock()
            c = TTLCache(10**8, 100.0, timer=clock)
            resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom * 2**20, hard))
            for n, k in enumerate(keys):
                try:
                    c.set(k, k, ttl=50.0 if k % 5 == 0 else None)
                except MemoryError as exc:
                    error = str(exc)
                    break
            else:
                raise AssertionError("no growth failed")
            assert n > 256 and len(c) == n and k not in c and c.tail == n - 1 and c.head == 0
            assert all(c.get(i) == i for i in range(0, n, 97))
            c[0] = "new"  # present keys are renewed, a released node is reused
            del c[1]
            c[k] = k
            assert len(c) == n and c.tail == k and c.get(0) == "new"
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            for k in keys[n + 1:n + 20_000]:
                c[k] = k
            looked_up = list(range(97, n, 97))
            expected = [i for i in range(2, n) if i % 97] + looked_up + [n, 0, *range(n + 1, n + 20_000)]
            assert c.keys() == expected
            clock.now += 60  # the entries set with the shorter lifetime expire
            assert c.keys() == [i for i in expected if i % 5 or i == 0 or i >= n]
            print(n, error)
            del c
        """
    )
    assert [line.split(" ", 1)[1] for line in lines] == ["Failed to insert into TTL cache"] * 3


@pytest.mark.skipif(sys.platform == "win32", reason="pthread_kill")
@pytest.mark.parametrize("how", ["interrupt_main", "signal"])
@pytest.mark.parametrize("op", ["get", "setitem", "lock_it", "with", "keys"])
def test_waiting_for_the_lock_is_interruptible(how, op):
    """Ctrl-C reaches a thread waiting for a thread-safe TTLCache that another
    thread holds: the operation raises KeyboardInterrupt, and the cache and its
    lock stay usable (free once the holder lets go, not held by the waiter)."""
    lines = run_child(
        f"""
        import _thread, signal, threading, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        main = threading.main_thread().ident

        def with_block(c):
            with c:
                raise AssertionError("the block must not run")

        op = {{"get": lambda c: c.get("k"), "setitem": lambda c: c.__setitem__("k", 2),
               "lock_it": lambda c: c._lock_it(), "with": with_block, "keys": lambda c: c.keys()}}[{op!r}]
        c = TTLCache(8, 1e9, thread_safe=True)
        c["k"] = 1
        held, release = threading.Event(), threading.Event()

        def holder():
            with c:
                held.set()
                time.sleep(0.1)  # the main thread is waiting for the lock by now
                if {how!r} == "signal":
                    signal.pthread_kill(main, signal.SIGINT)
                else:
                    _thread.interrupt_main()
                release.wait()

        t = threading.Thread(target=holder)
        t.start()
        held.wait()
        try:
            op(c)
        except KeyboardInterrupt:
            print("interrupted")
        else:
            print("done")
        release.set()
        t.join()
        c["after"] = 1
        try:
            c._unlock_it()
        except RuntimeError:
            print("free")
        """,
        timeout=60,
    )
    assert lines == ["interrupted", "free"]
