"""TTLCache: lifetimes, the clock, arguments, ownership, pickling, locking and
the native method table."""

from __future__ import annotations

import copy
import copyreg
import ctypes
import gc
import inspect
import math
import pickle
import sys
import threading
import time
import weakref
from collections import OrderedDict

import pytest
from native_access import capsule_pointer

import quartz_kit
from quartz_kit import LRUCache, TTLCache, common, recency_map


class Clock:
    """A fake timer: reads `now` and counts its calls."""

    def __init__(self, now: float = 100.0) -> None:
        self.now = now
        self.reads = 0

    def __call__(self) -> float:
        self.reads += 1
        return self.now


class Value:
    """A value that weak references can follow."""


@pytest.fixture
def clock():
    return Clock()


def make(capacity=4, ttl=10.0, clock=None, **kw):
    return TTLCache(capacity, ttl, timer=clock, **kw)


# ---------------------------------------------------------------------------
# Lifetimes
# ---------------------------------------------------------------------------


def test_an_entry_expires_when_the_clock_reaches_its_deadline(clock):
    c = make(clock=clock)
    c["a"] = 1
    clock.now += 9.999
    assert c["a"] == 1 and "a" in c and len(c) == 1
    clock.now = 110.0  # exactly set time + ttl
    assert "a" not in c and c.get("a") is None and len(c) == 0 and c.keys() == []
    with pytest.raises(KeyError):
        c["a"]


def test_own_lifetimes_and_renewal(clock):
    c = make(clock=clock)
    c.set("short", 1, ttl=1)
    c.set("long", 2, ttl=math.inf)
    c.set("default", 3)
    clock.now += 5
    c["default"] = 4  # setting again renews the lifetime
    assert c.items() == [("long", 2), ("default", 4)]
    clock.now += 9
    assert c.items() == [("long", 2), ("default", 4)]
    clock.now += 1e12
    assert c.items() == [("long", 2)]


def test_a_full_cache_drops_an_expired_entry_before_the_least_recently_used(clock):
    c = make(capacity=3, clock=clock)
    c.set("old", 1)
    c.set("brief", 2, ttl=1)
    c.set("recent", 3)
    c.get("brief")  # most recently used, yet expired first
    clock.now += 1
    c["new"] = 4
    assert c.keys() == ["old", "recent", "new"]
    c["newer"] = 5  # nothing expired: the least recently used goes
    assert c.keys() == ["recent", "new", "newer"]


def test_expire_drops_every_expired_entry_and_says_how_many(clock):
    c = make(capacity=10, clock=clock)
    values = [Value() for _ in range(6)]
    refs = [weakref.ref(v) for v in values]
    for i, v in enumerate(values):
        c.set(i, v, ttl=i + 1)  # a heap of own lifetimes among queued ones
    del values
    clock.now += 3.5
    assert c.expire() == 3
    assert [r() is None for r in refs] == [True] * 3 + [False] * 3
    assert c.expire() == 0 and c.keys() == [3, 4, 5]


def test_expired_entries_are_absent_to_every_operation(clock):
    c = make(clock=clock)
    c.update({"a": 1, "b": 2})
    clock.now += 10
    assert c.peek("a", "d") == "d" and not c.has("a") and c.pop("b", "d") == "d"
    assert c.setdefault("a", 7) == 7 and c.items() == [("a", 7)]
    assert c.popitem() == ("a", 7)
    with pytest.raises(KeyError, match="TTLCache is empty"):
        c.popitem()
    c["x"] = 1
    clock.now += 10
    with pytest.raises(KeyError):
        del c["x"]
    assert c.head is None and c.tail is None and list(c) == [] and list(reversed(c)) == []


def test_hits_and_misses_count_get_and_subscription_only(clock):
    c = make(clock=clock)
    c["a"] = 1
    c.get("a"), c["a"], c.get("b"), c.peek("a"), ("a" in c), c.has("b")
    with pytest.raises(KeyError):
        c["b"]
    assert (c.hits, c.misses) == (2, 2)
    clock.now += 10
    c.get("a")  # expired: a miss
    assert (c.hits, c.misses) == (2, 3)
    c.reset_stats()
    assert (c.hits, c.misses) == (0, 0)
    c.get("a")
    c.clear()
    assert (c.hits, c.misses) == (0, 0)


def test_builtin_clock_expires_entries():
    c = TTLCache(4, 0.05)
    c["a"] = 1
    assert c["a"] == 1 and c.timer is None
    time.sleep(0.2)
    assert "a" not in c and len(c) == 0


# ---------------------------------------------------------------------------
# The clock is read once per operation
# ---------------------------------------------------------------------------

OPERATIONS = {
    "get": lambda c: c.get("a"),
    "getitem": lambda c: c["a"],
    "peek": lambda c: c.peek("a"),
    "has": lambda c: c.has("a"),
    "in": lambda c: "a" in c,
    "set": lambda c: c.set("b", 1),
    "set ttl": lambda c: c.set("b", 1, ttl=3),
    "setitem": lambda c: c.__setitem__("b", 1),
    "delitem": lambda c: c.__delitem__("a"),
    "delete": lambda c: c.delete("a"),
    "pop": lambda c: c.pop("a"),
    "popitem": lambda c: c.popitem(),
    "setdefault": lambda c: c.setdefault("z", 1),
    "update": lambda c: c.update({"x": 1, "y": 2, "z": 3}),
    "len": len,
    "length": lambda c: c.length(),
    "keys": lambda c: c.keys(),
    "items": lambda c: c.items(),
    "values": lambda c: c.values(),
    "iter": iter,  # (list(c) would read len(c) first: two operations)
    "reversed": reversed,
    "expire": lambda c: c.expire(),
    "head": lambda c: c.head,
    "tail": lambda c: c.tail,
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_each_operation_reads_the_timer_once(clock, op):
    c = make(capacity=2, clock=clock)
    c["a"] = 0
    c["q"] = 0  # full: an insertion evicts
    clock.reads = 0
    op(c)
    assert clock.reads == 1


@pytest.mark.parametrize("op", ["clear", "capacity", "ttl", "repr", "hits", "thread_safe"])
def test_operations_without_time_do_not_read_it(clock, op):
    c = make(clock=clock)
    clock.reads = 0
    {"clear": c.clear, "repr": lambda: repr(c)}.get(op, lambda: getattr(c, op))()
    assert clock.reads == 0


@pytest.mark.parametrize(
    "reading, error, message",
    [
        ("nan", ValueError, "not a finite number"),
        (math.inf, ValueError, "not a finite number"),
        (-math.inf, ValueError, "not a finite number"),
        ("soon", TypeError, "must be real number"),
        (None, TypeError, "must be real number"),
    ],
)
def test_a_timer_returning_garbage_raises_and_changes_nothing(reading, error, message):
    now = [5.0]
    c = TTLCache(4, 1, timer=lambda: now[0])
    c["a"] = 1
    now[0] = float(reading) if reading == "nan" else reading
    for op in OPERATIONS.values():
        with pytest.raises(error, match=message):
            op(c)
    now[0] = 5.0
    assert c.items() == [("a", 1)] and len(c) == 1


def test_a_timer_error_propagates_with_the_cache_unchanged():
    fail = [False]

    def timer():
        if fail[0]:
            raise ZeroDivisionError("clock broke")
        return 1.0

    c = TTLCache(4, 1, timer=timer)
    c["a"] = 1
    fail[0] = True
    with pytest.raises(ZeroDivisionError, match="clock broke"):
        c["b"] = 2
    fail[0] = False
    assert c.items() == [("a", 1)]


def test_timer_readings_may_be_ints_or_objects_with_float():
    class Reading:
        def __float__(self):
            return 3.0

    for timer in (lambda: 3, Reading):
        c = TTLCache(2, 1, timer=timer)
        c["a"] = 1
        assert c.__getstate__() == [("a", 1, 1.0)]


def test_a_timer_may_use_the_cache_itself():
    c = None
    depth = [0]

    def timer():
        if depth[0] == 0:  # an operation of its own, before the outer one starts
            depth[0] += 1
            c.set("reads", c.get("reads", 0) + 1)
            depth[0] -= 1
        return 1.0

    c = TTLCache(8, 5, timer=timer, thread_safe=True)
    c["a"] = 1
    assert c["a"] == 1 and c.peek("reads") == 3


def test_a_timer_going_back_keeps_the_cache_consistent():
    now = [100.0]
    c = TTLCache(3, 10, timer=lambda: now[0])
    for i, t in enumerate([100, 50, 70, 20, 200, 10]):
        now[0] = t
        c[i] = i
    # 3 (due at 30) made room for 4; 0 and 1 were evicted, the earliest due
    # of them not having expired then; 5 (due at 20) has expired by 60.5.
    now[0] = 60.5
    assert c.keys() == [2, 4]
    now[0] = 15
    c[6] = 6
    now[0] = 24.9
    assert c.expire() == 0 and len(c) == 3
    now[0] = 25
    assert c.expire() == 1 and c.keys() == [2, 4]


# ---------------------------------------------------------------------------
# Arguments, signatures, repr
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((4,), {}, TypeError, r"__init__\(\) takes exactly 2 positional arguments \(1 given\)"),
        ((4, 1, True), {}, TypeError, "at most|exactly"),
        ((4, 0), {}, ValueError, "ttl must be a positive number of seconds, not 0"),
        ((4, -1.5), {}, ValueError, "ttl must be a positive"),
        ((4, math.nan), {}, ValueError, "ttl must be a positive"),
        ((4, "1"), {}, TypeError, "must be real number"),
        ((-1, 1), {}, OverflowError, "can't convert negative value to size_t"),
        ((4, 1), {"timer": 5}, TypeError, "timer must be callable or None, not int"),
        ((4, 1), {"clock": 5}, TypeError, "unexpected keyword argument 'clock'"),
    ],
)
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        TTLCache(*args, **kwargs)


@pytest.mark.parametrize("ttl", [0, -1, math.nan, "x"])
def test_an_own_lifetime_must_be_positive(clock, ttl):
    c = make(clock=clock)
    with pytest.raises((ValueError, TypeError)):
        c.set("a", 1, ttl=ttl)
    assert len(c) == 0


def test_construction_defaults_and_properties(clock):
    c = TTLCache(0, 2)
    assert (c.capacity, c.ttl, c.thread_safe, c.timer) == (128, 2.0, False, None)
    assert TTLCache(2.9, 1).capacity == 2 and TTLCache(2**40, 1).capacity == 128
    c = TTLCache(3, 1.5, thread_safe=True, timer=clock)
    assert (c.capacity, c.ttl, c.thread_safe, c.timer) == (3, 1.5, True, clock)
    assert repr(c) == f"TTLCache(capacity=3, ttl=1.5, thread_safe=True, timer={clock!r})"
    assert repr(TTLCache(5, 60)) == "TTLCache(capacity=5, ttl=60.0)"
    assert repr(TTLCache.__new__(TTLCache)) == "TTLCache(<not initialised>)"


def test_an_uninitialised_cache_refuses_cleanly():
    c = TTLCache.__new__(TTLCache)
    for op in OPERATIONS.values():
        with pytest.raises(RuntimeError, match="not initialised"):
            op(c)


def test_reinitialising_replaces_the_state(clock):
    c = make(clock=clock)
    v = Value()
    r = weakref.ref(v)
    c["a"] = v
    del v
    c.__init__(2, 3)
    assert r() is None and len(c) == 0 and (c.capacity, c.ttl, c.timer) == (2, 3.0, None)


PUBLIC = [
    name
    for name in dir(TTLCache)
    if not name.startswith("__")
    or name in ("__enter__", "__exit__", "__iter__", "__reversed__", "__getstate__", "__setstate__", "__reduce__")
]


@pytest.mark.parametrize("name", [n for n in PUBLIC if callable(getattr(TTLCache, n))])
def test_every_method_has_a_signature_and_a_plain_docstring(name):
    method = getattr(TTLCache, name)
    inspect.signature(method)
    assert method.__doc__ and "--" not in method.__doc__ and not method.__doc__.startswith(name + "(")


def test_the_type_has_a_signature():
    assert str(inspect.signature(TTLCache)) == "(capacity, ttl, *, thread_safe=False, timer=None)"
    assert TTLCache.__doc__.startswith("A least-recently-used cache")
    assert str(inspect.signature(TTLCache.set)) == "(self, /, key, value, ttl=None)"


def test_type_is_final_and_generic():
    with pytest.raises(TypeError):
        type("Sub", (TTLCache,), {})
    assert TTLCache[str, int].__origin__ is TTLCache
    assert quartz_kit.TTLCache is TTLCache


def test_update_takes_mappings_and_pairs_and_refuses_bad_pairs(clock):
    c = make(capacity=8, clock=clock)

    class Keys:  # anything with keys() and [] is a mapping
        def keys(self):
            return ["k"]

        def __getitem__(self, k):
            return k * 2

    c.update(Keys())
    c.update([("p", 1), ["q", 2]])
    c.update(iter([("r", 3)]))
    assert c.items() == [("k", "kk"), ("p", 1), ("q", 2), ("r", 3)]
    with pytest.raises(ValueError, match="element #1 has length 3"):
        c.update([("s", 1), ("t", 2, 3)])
    with pytest.raises(TypeError, match="element #0"):
        c.update([5])
    assert c.keys()[-1] == "s"
    with pytest.raises(TypeError):
        c.update([([], 1)])


# ---------------------------------------------------------------------------
# Ownership
# ---------------------------------------------------------------------------

REMOVALS = {
    "expired on get": lambda c, clock: (setattr(clock, "now", clock.now + 10), c.get("k")),
    "expired by len": lambda c, clock: (setattr(clock, "now", clock.now + 10), len(c)),
    "expired by keys": lambda c, clock: (setattr(clock, "now", clock.now + 10), c.keys()),
    "expired on insertion": lambda c, clock: (setattr(clock, "now", clock.now + 10), c.update({1: 1, 2: 2})),
    "evicted": lambda c, clock: c.update({1: 1, 2: 2}),
    "replaced": lambda c, clock: c.set("k", 0),
    "popped": lambda c, clock: c.pop("k"),
    "deleted": lambda c, clock: c.delete("k"),
    "popitem": lambda c, clock: c.popitem(),
    "cleared": lambda c, clock: c.clear(),
    "cache dropped": lambda c, clock: c.__init__(1, 1),
}


@pytest.mark.parametrize("remove", REMOVALS.values(), ids=REMOVALS.keys())
def test_a_removed_value_is_released_exactly_once(clock, remove):
    c = make(capacity=2, clock=clock)
    key, value = ("k", object()), Value()
    c["k"] = value
    ref = weakref.ref(value)
    before = sys.getrefcount(value)
    result = remove(c, clock)
    del result
    assert sys.getrefcount(value) == before - 1
    del value
    assert ref() is None
    del key


def test_references_stay_balanced_under_churn(clock):
    keys = [f"key{i}" for i in range(20)]
    values = [Value() for _ in range(20)]
    counts = [sys.getrefcount(o) for o in keys + values]
    c = make(capacity=8, clock=clock)
    for step in range(400):
        i = (step * 7) % 20
        c.set(keys[i], values[i], ttl=(step % 5) + 0.5)
        c.get(keys[(step * 3) % 20])
        clock.now += 0.3
        if step % 50 == 0:
            c.expire()
    del c
    assert [sys.getrefcount(o) for o in keys + values] == counts


def test_cycles_through_values_and_the_timer_are_collected():
    class Holder:
        pass

    h = Holder()
    c = TTLCache(4, 10, timer=lambda: h.now)  # noqa: F821 (a closure over h, deleted below)
    h.now, h.cache = 1.0, c
    c["self"] = c
    c["holder"] = h
    ref = weakref.ref(h)
    del c, h
    gc.collect()
    assert ref() is None


def test_deleting_a_cache_releases_its_entries():
    c = TTLCache(4, 10)
    v = Value()
    r = weakref.ref(v)
    c["a"] = v
    del v, c
    assert r() is None


def test_sizeof_counts_the_native_memory():
    c = TTLCache(1000, 10)
    empty = sys.getsizeof(c)
    c.update((i, i) for i in range(1000))
    assert sys.getsizeof(c) > empty + 1000 * 16


def test_sizeof_follows_the_entries_not_the_capacity():
    c = TTLCache(10**7, 10)
    empty = sys.getsizeof(c)
    assert empty < 10**6
    c.update((i, i) for i in range(20_000))
    # A node (40 bytes), a lifetime (16) and two slots (24 each) an entry at least.
    assert empty + 20_000 * 100 < sys.getsizeof(c) < 10**7
    c.clear()
    assert sys.getsizeof(c) < 2 * empty


# ---------------------------------------------------------------------------
# Caches larger than the pool's first chunk
# ---------------------------------------------------------------------------


class ExpiringModel:
    """Live entries, least recently used first, each with its deadline."""

    def __init__(self, capacity: int, ttl: float, clock: Clock) -> None:
        self.capacity, self.ttl, self.clock = capacity, ttl, clock
        self.data: OrderedDict[int, tuple[str, float]] = OrderedDict()

    def set(self, k: int, ttl: float | None = None) -> tuple[str, float | None]:
        if k in self.data:
            self.data.move_to_end(k)
        elif len(self.data) >= self.capacity:
            self.data.popitem(last=False)
        self.data[k] = (f"v{k}", self.clock.now + (self.ttl if ttl is None else ttl))
        return f"v{k}", ttl

    def advance(self, to: float) -> None:
        self.clock.now = to
        for k in [k for k, (_, d) in self.data.items() if d <= to]:
            del self.data[k]


# The debug build checks the whole cache at every change: there only the
# smallest size runs.
CHECKED_EVERYWHERE = pytest.mark.skipif(common._invariant_checks, reason="quadratic under the debug build's checks")


@pytest.mark.parametrize(
    "n", [1_000, pytest.param(10_000, marks=CHECKED_EVERYWHERE), pytest.param(100_000, marks=CHECKED_EVERYWHERE)]
)
def test_large_caches_expire_evict_delete_and_refill(n, clock):
    c = make(n, 10.0, clock)
    model = ExpiringModel(n, 10.0, clock)

    def put(k, ttl=None):
        c.set(k, *model.set(k, ttl))

    def agree():
        assert len(c) == len(model.data)
        assert c.keys() == list(model.data)
        assert [(k, v, left) for k, v, left in c.__getstate__()] == [
            (k, v, d - clock.now) for k, (v, d) in model.data.items()
        ]

    # Every third entry lives shorter than the ones set before it: those go to
    # the heap, the others to the queue.
    for k in range(n):
        put(k, 5.0 if k % 3 == 0 else None)
    agree()
    for k in range(0, n, 7):
        del c[k]
        del model.data[k]
    model.advance(clock.now + 6)
    agree()
    for k in range(0, n, 7):  # into released nodes
        put(k)
    for k in range(n, n + n // 2):  # fills the cache, then evicts
        put(k, 20.0)
    for k in range(0, 2 * n, 11):
        entry = model.data.get(k)
        if entry is not None:
            model.data.move_to_end(k)
        assert c.get(k) == (entry[0] if entry else None)
    agree()
    model.advance(clock.now + 15)
    agree()
    assert len(c) == n // 2
    c.clear()
    for k in range(n):
        put(-k, 1.0 + k % 5)
    agree()
    model.advance(clock.now + 3)
    agree()


# ---------------------------------------------------------------------------
# Pickling and copying
# ---------------------------------------------------------------------------


def test_pickling_is_refused_until_enabled():
    c = TTLCache(4, 1)
    with pytest.raises(TypeError, match="TTLCache cannot be pickled") as info:
        c.__reduce__()
    assert info.value.__notes__ == ["call quartz_kit.enable_pickling() once to allow it"]


@pytest.fixture
def pickling():
    """enable_pickling() for one test; the process-wide registry is put back
    afterwards, so that other tests still see the refusals."""
    saved = dict(copyreg.dispatch_table)
    quartz_kit.enable_pickling()
    yield
    copyreg.dispatch_table.clear()
    copyreg.dispatch_table.update(saved)


def test_pickles_keep_the_time_left_recency_and_settings(pickling):
    clock = Clock(0.0)
    c = TTLCache(5, 10, thread_safe=True, timer=clock)
    c.set("a", 1, ttl=5)
    c.set("b", 2)
    c.set("gone", 3, ttl=1)
    c.get("a")
    clock.now = 2.0
    c["self"] = c
    loaded = pickle.loads(pickle.dumps(c))
    assert (loaded.capacity, loaded.ttl, loaded.thread_safe) == (5, 10.0, True)
    assert isinstance(loaded.timer, Clock) and loaded["self"] is loaded
    assert [(k, left) for k, _, left in loaded.__getstate__()] == [("b", 8.0), ("a", 3.0), ("self", 10.0)]
    loaded.timer.now = 5.0  # the loaded cache's own clock: "a" had 3 s left
    assert loaded.keys() == ["b", "self"]
    for copied in (copy.copy(c), copy.deepcopy(c)):
        assert copied.keys() == ["b", "a", "self"] and copied.timer.now == 2.0


def test_pickles_made_with_the_builtin_clock_load_with_their_time_left(pickling):
    c = TTLCache(5, 1000)
    c.set("a", 1, ttl=500)
    ((k, v, left),) = pickle.loads(pickle.dumps(c)).__getstate__()
    assert (k, v) == ("a", 1) and 499 < left <= 500 + 1e-9  # (seconds as doubles: rounding)


def test_setstate_validates_its_entries(clock):
    c = make(clock=clock)
    c.__setstate__([("a", 1, 3.0), ("old", 2, 0.0), ("neg", 3, -1)])
    assert c.__getstate__() == [("a", 1, 3.0)]
    with pytest.raises(TypeError, match="seconds left"):
        c.__setstate__([("a", 1)])


# ---------------------------------------------------------------------------
# Locking
# ---------------------------------------------------------------------------


def test_lock_holds_nest_and_must_be_taken_to_be_given_back():
    c = TTLCache(4, 10, thread_safe=True)
    with pytest.raises(RuntimeError, match="un-acquired"):
        c._unlock_it()
    c._lock_it()
    with c:
        c["a"] = 1
    entered = threading.Event()
    done = []

    def other():
        entered.set()
        c["b"] = 2  # waits for the hold
        done.append(True)

    t = threading.Thread(target=other)
    t.start()
    entered.wait()
    time.sleep(0.05)
    assert not done
    c._unlock_it()
    t.join(10)
    assert done and c.keys() == ["a", "b"]
    plain = TTLCache(4, 10)
    plain._lock_it()
    plain._unlock_it()  # nothing to hold without the lock
    plain._unlock_it()


def test_threads_share_a_thread_safe_cache():
    c = TTLCache(64, 0.002, thread_safe=True)
    errors = []

    def work(seed):
        try:
            for i in range(3000):
                k = (seed * 31 + i) % 100
                if i % 3:
                    c.set(k, i, ttl=0.001 * (1 + i % 4))
                else:
                    c.get(k)
                if i % 97 == 0:
                    len(c), c.items(), c.expire()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and len(c) <= 64


# ---------------------------------------------------------------------------
# Keys whose comparison uses the cache
# ---------------------------------------------------------------------------


class Meddler:
    """A key colliding with the int 7 whose comparison runs `action`."""

    action = None

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if Meddler.action:
            Meddler.action()
        return self is other


def test_a_comparison_using_the_cache_during_an_insertion_is_refused(clock):
    c = make(capacity=4, clock=clock)
    c[7] = "seven"
    c[Meddler()] = "first"  # a comparison with the int 7 is native: no Python code
    m = Meddler()
    Meddler.action = lambda: c.get("x")
    try:
        # The two Meddlers compare through Python: inside the set, the cache
        # refuses to be used.
        with pytest.raises(RuntimeError, match="inside its own set"):
            c[m] = "second"
    finally:
        Meddler.action = None
    assert m not in c and len(c) == 2
    c[m] = "second"
    assert c[m] == "second"


# ---------------------------------------------------------------------------
# The native method table
# ---------------------------------------------------------------------------


def vtable_slots(cls, count):
    base = capsule_pointer(cls.__dict__["__pyx_vtable__"], None)
    return ctypes.cast(base, ctypes.POINTER(ctypes.c_void_p))[:count]


LRU_SLOTS = 18
obj, ptr = ctypes.py_object, ctypes.c_void_p
native_long = ctypes.c_int32 if quartz_kit.common._native_long_bits == 32 else ctypes.c_int64


def missing_sentinel():
    slot = capsule_pointer(recency_map.__pyx_capi__["MISSING"], b"PyObject *")
    return ctypes.cast(slot, ctypes.POINTER(ctypes.py_object))[0]


def narrow(h):
    return native_long(h).value


def test_the_table_drives_a_ttl_cache_as_an_lru_cache(clock):
    """The first slots are LRUCache's, in its order: code written for an
    LRUCache's table works on a TTLCache; the lifetime slots follow."""
    slots = vtable_slots(TTLCache, LRU_SLOTS + 3)
    fn = lambda i, res, *args: ctypes.PYFUNCTYPE(res, *args)(slots[i])  # noqa: E731
    c = make(capacity=3, clock=clock)
    set_, get, length, _get, has = (
        fn(11, None, obj, obj, obj),
        fn(10, obj, obj, obj, ptr),
        fn(1, ctypes.c_size_t, obj),
        fn(3, obj, obj, native_long, obj, ptr),
        fn(9, ctypes.c_int, obj, obj),
    )
    set_(c, "a", 1)
    assert get(c, "a", None) == 1 and length(c) == 1 and has(c, "a") == 1
    assert _get(c, narrow(hash("zz")), "zz", None) is missing_sentinel()
    expire = fn(LRU_SLOTS, ctypes.c_ssize_t, obj)
    set_ttl = fn(LRU_SLOTS + 2, None, obj, obj, obj, ctypes.c_double)
    set_ttl(c, "brief", 2, 1.0)
    assert c.items() == [("a", 1), ("brief", 2)]
    clock.now += 1
    assert expire(c) == 1 and length(c) == 1
    clock.now += 10
    assert get(c, "a", None) is None and length(c) == 0
    with pytest.raises(ValueError):
        set_ttl(c, "x", 1, 0.0)
    with pytest.raises(TypeError):
        set_(c, [], 1)


def test_ttl_cache_hits_match_lru_cache_hits_for_the_same_keys():
    lru, ttl = LRUCache(100), TTLCache(100, 1e9)
    for c in (lru, ttl):
        c.update(zip(range(150), range(150))) if hasattr(c, "update") else [c.set(i, i) for i in range(150)]
        for i in range(0, 150, 3):
            c.get(i)
    assert ttl.keys() == lru.keys() and ttl.values() == lru.values()
