"""Tests of quartz_kit.plain_fifo.SimpooQueue."""

from __future__ import annotations

import copy
import ctypes
import gc
import importlib
import os
import pickle
import subprocess
import sys
import textwrap
import traceback
import types
import typing
import weakref
from collections import UserList

import pytest

import quartz_kit.common as common
import quartz_kit.plain_fifo as plain_fifo
from quartz_kit.plain_fifo import SimpooQueue

MAX_CAPACITY = 1_000_000
SANITIZED = bool(os.environ.get("QK_SANITIZED"))


class Item:
    """A weak-referenceable payload."""

    def __init__(self, tag: object = None) -> None:
        self.tag = tag

    def __repr__(self) -> str:
        return f"Item({self.tag!r})"


# --- white-box views -----------------------------------------------------------
#
# The instance layout is part of the module's native contract: the object
# header, the method-table pointer, then the storage record (nodes, capacity,
# size, free, head, tail).

from native_access import HEADER, SIZE_NOT_SET, WORD, method_table  # noqa: E402
from native_access import queue_storage as storage  # noqa: E402


def capacity(q: SimpooQueue) -> int:
    return storage(q)["capacity"]


def test_layout_size() -> None:
    assert SimpooQueue.__basicsize__ == HEADER + 7 * WORD
    s = storage(SimpooQueue())
    assert (s["capacity"], s["size"], s["free"], s["head"], s["tail"]) == (16, 0, 0, SIZE_NOT_SET, SIZE_NOT_SET)


# --- native method table ---------------------------------------------------------

from native_access import capsule_name as _capsule_name  # noqa: E402
from native_access import capsule_pointer as _capsule_pointer  # noqa: E402


class OptArgs(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32), ("value", ctypes.py_object)]


_O = ctypes.py_object
_STATUS = ctypes.c_ssize_t
SLOT_TYPES = {
    "_push": ctypes.PYFUNCTYPE(_STATUS, _O, _O),
    "_pop": ctypes.PYFUNCTYPE(_O, _O),
    "_extend": ctypes.PYFUNCTYPE(_STATUS, _O, _O),
    "_peek_tail": ctypes.PYFUNCTYPE(_O, _O),
    "_peek_head": ctypes.PYFUNCTYPE(_O, _O),
    "_get_iter": ctypes.PYFUNCTYPE(_O, _O),
    "put": ctypes.PYFUNCTYPE(_O, _O, _O, ctypes.c_int),
    "enqueue": ctypes.PYFUNCTYPE(_O, _O, _O, ctypes.c_int),
    "get": ctypes.PYFUNCTYPE(_O, _O, ctypes.c_int),
    "dequeue": ctypes.PYFUNCTYPE(_O, _O, ctypes.c_int),
    "peek": ctypes.PYFUNCTYPE(_O, _O, ctypes.c_int, ctypes.POINTER(OptArgs)),
    "extend": ctypes.PYFUNCTYPE(_O, _O, _O, ctypes.c_int),
}


class VTable:
    def __init__(self) -> None:
        table = method_table(SimpooQueue, len(SLOT_TYPES))
        for (name, proto), pointer in zip(SLOT_TYPES.items(), table):
            setattr(self, name, proto(pointer))


@pytest.fixture(scope="module")
def vt() -> VTable:
    return VTable()


# --- construction ----------------------------------------------------------------


def _gen(n: int):
    yield from range(n)


class ListSub(list):
    def __iter__(self):  # the in-place path never consults it
        raise AssertionError("list subclasses are read in place")


class TupleSub(tuple):
    pass


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (None, []),
        ([], []),
        ((), []),
        ([1, 2, 3], [1, 2, 3]),
        ((1, 2, 3), [1, 2, 3]),
        (ListSub([4, 5]), [4, 5]),
        (TupleSub((6, 7)), [6, 7]),
        (range(4), [0, 1, 2, 3]),
        ("abc", ["a", "b", "c"]),
        (b"\x01\x02", [1, 2]),
        (_gen(3), [0, 1, 2]),
        ({"k1": 1, "k2": 2}, ["k1", "k2"]),
        (UserList([8, 9]), [8, 9]),
        (iter([None, None]), [None, None]),
    ],
    ids=repr,
)
def test_construct_from(data: object, expected: list) -> None:
    q = SimpooQueue(data)
    assert q.size == len(expected)
    assert list(q) == expected
    assert q.empty


@pytest.mark.parametrize("via_keyword", [False, True])
def test_construct_from_another_queue_drains_it(via_keyword: bool) -> None:
    source = SimpooQueue([1, 2, 3])
    q = SimpooQueue(data=source) if via_keyword else SimpooQueue(source)
    assert source.size == 0
    assert list(q) == [1, 2, 3]


def test_construct_with_small_capacity_grows_before_adding() -> None:
    q = SimpooQueue([1, 2, 3], 2)
    assert capacity(q) == 4
    assert list(q) == [1, 2, 3]


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        (0, 1),
        (1, 1),
        (True, 1),
        (16, 16),
        (8.9, 8),  # through __int__
        (MAX_CAPACITY, MAX_CAPACITY),
        (MAX_CAPACITY + 1, MAX_CAPACITY),
        (2**63, MAX_CAPACITY),
    ],
)
def test_capacity_is_clamped_to_the_storage_limits(given: object, expected: int) -> None:
    q = SimpooQueue(capacity=given)
    assert capacity(q) == expected
    q.put("x")
    q.extend(["y", "z"])
    assert list(q) == ["x", "y", "z"]


class IntLike:
    def __init__(self, value: object) -> None:
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize(
    ("given", "exc", "message"),
    [
        (-1, OverflowError, "can't convert negative value to size_t"),
        (IntLike(-3), OverflowError, "can't convert negative value to size_t"),
        ("8", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (IntLike("8"), TypeError, "__int__ returned non-int (type str)"),
        (2**64, OverflowError, None),
    ],
)
def test_capacity_conversion_errors(given: object, exc: type, message: str | None) -> None:
    with pytest.raises(exc) as info:
        SimpooQueue(capacity=given)
    if message is not None:
        assert str(info.value) == message


def test_capacity_int_subclass_and_index_only_objects() -> None:
    class Index:
        def __index__(self) -> int:
            return 4

    assert capacity(SimpooQueue(capacity=IntLike(5))) == 5
    with pytest.raises(TypeError, match="an integer is required"):
        SimpooQueue(capacity=Index())  # __index__ alone is not __int__ on 3.12+


def test_capacity_conversion_cannot_reach_the_queue_being_made() -> None:
    # The capacity's __int__ used to run with the new queue already known to
    # the collector but its storage not yet set up: items put into it there
    # were forgotten by the set-up, and never released.
    put: list[weakref.ref[Item]] = []

    class Prowl:
        def __int__(self) -> int:
            for o in gc.get_objects():
                if isinstance(o, SimpooQueue) and o.size == 0:
                    item = Item("early")
                    o.put(item)
                    put.append(weakref.ref(item))
            return 4

    q = SimpooQueue(capacity=Prowl())
    q.put(1)
    assert list(q) == [1] and capacity(q) == 4
    gc.collect()
    assert [r() for r in put] == [None] * len(put)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: SimpooQueue(1, 2, 3), "__cinit__() takes at most 2 positional arguments (3 given)"),
        (lambda: SimpooQueue(size=3), "__cinit__() got an unexpected keyword argument 'size'"),
        (lambda: SimpooQueue([], data=[]), "__cinit__() got multiple values for keyword argument 'data'"),
        (lambda: SimpooQueue().put(), "put() takes exactly 1 positional argument (0 given)"),
        (lambda: SimpooQueue().put(1, 2), "put() takes exactly 1 positional argument (2 given)"),
        (lambda: SimpooQueue().put(1, item=2), "put() got multiple values for keyword argument 'item'"),
        (lambda: SimpooQueue().enqueue(value=1), "enqueue() got an unexpected keyword argument 'value'"),
        (lambda: SimpooQueue().extend(), "extend() takes exactly 1 positional argument (0 given)"),
        (lambda: SimpooQueue([1]).get(1), "get() takes no arguments (1 given)"),
        (lambda: SimpooQueue([1]).get(x=1), "get() takes no keyword arguments"),
        (lambda: SimpooQueue([1]).dequeue(1, 2), "dequeue() takes no arguments (2 given)"),
        (lambda: SimpooQueue([1]).peek(True, False), "peek() takes at most 1 positional argument (2 given)"),
        (lambda: SimpooQueue([1]).peek(right=True), "peek() got an unexpected keyword argument 'right'"),
        (lambda: SimpooQueue([1]).__next__(1), "__next__() takes no arguments (1 given)"),
    ],
)
def test_argument_errors(call, message: str) -> None:
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_forms() -> None:
    q = SimpooQueue(capacity=4, data=(1,))
    q.put(item=2)
    q.enqueue(item=3)
    q.extend(iterable=[4, 5])
    assert q.peek(left=False) == q.peek(left=None) == 5
    assert q.peek(left=True) == 1
    assert list(q) == [1, 2, 3, 4, 5]


# --- adds, takes, peeks -------------------------------------------------------------


def test_fifo_order_and_aliases() -> None:
    q = SimpooQueue()
    assert q.put(1) is None
    assert q.enqueue(2) is None
    assert q.extend([3, 4]) is None
    assert [q.get(), q.dequeue(), q.get(), q.dequeue()] == [1, 2, 3, 4]


@pytest.mark.parametrize(
    ("left", "expected"),
    [
        ((), 1),
        ((True,), 1),
        ((1,), 1),
        (("no",), 1),
        (([0],), 1),
        ((False,), 2),
        ((None,), 2),
        ((0,), 2),
        (("",), 2),
        (([],), 2),
    ],
    ids=repr,
)
def test_peek_ends_follow_truth_of_left(left: tuple, expected: int) -> None:
    q = SimpooQueue()
    q.put(1)
    q.put(2)
    assert q.peek(*left) == expected
    assert q.size == 2


def test_peek_single_item_is_both_ends() -> None:
    q = SimpooQueue(["only"])
    assert q.peek() == q.peek(False) == "only"


def test_peek_left_truth_error_leaves_queue() -> None:
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    q = SimpooQueue([1, 2])
    with pytest.raises(ZeroDivisionError):
        q.peek(Bad())
    assert list(q) == [1, 2]


def test_peek_left_whose_truth_drains_the_queue() -> None:
    q = SimpooQueue([1, 2])

    class Draining:
        def __bool__(self) -> bool:
            list(q)
            return True

    with pytest.raises(IndexError, match="^peek from empty SimpooQueue$"):
        q.peek(Draining())


@pytest.mark.parametrize(
    ("operation", "message"),
    [
        (lambda q: q.get(), "pop from empty SimpooQueue"),
        (lambda q: q.dequeue(), "pop from empty SimpooQueue"),
        (lambda q: q.peek(), "peek from empty SimpooQueue"),
        (lambda q: q.peek(False), "peek from empty SimpooQueue"),
    ],
)
@pytest.mark.parametrize("history", ["fresh", "drained"])
def test_empty_queue_errors(operation, message: str, history: str) -> None:
    q = SimpooQueue()
    if history == "drained":
        q.extend(range(5))
        list(q)
    with pytest.raises(IndexError) as info:
        operation(q)
    assert str(info.value) == message
    assert q.empty and q.size == 0
    q.put("after")
    assert list(q) == ["after"]


def test_traceback_names_the_routines() -> None:
    q = SimpooQueue()
    with pytest.raises(IndexError) as info:
        q.get()
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert names[-2:] == ["quartz_kit.plain_fifo.SimpooQueue.get", "quartz_kit.plain_fifo.SimpooQueue._pop"]
    with pytest.raises(TypeError) as info:
        SimpooQueue(capacity="x")
    assert traceback.extract_tb(info.tb)[-1].name == "quartz_kit.plain_fifo.SimpooQueue.__cinit__"


# --- state: properties, truth, length -------------------------------------------------


def test_empty_queue_state() -> None:
    q = SimpooQueue()
    assert (q.empty, q.not_empty, q.size, len(q), bool(q), list(q)) == (True, False, 0, 0, False, [])


def test_state_follows_contents() -> None:
    q = SimpooQueue([None, None])
    assert (q.empty, q.not_empty, q.size, len(q), bool(q)) == (False, True, 2, 2, True)
    q.get()
    assert (q.size, len(q), bool(q)) == (1, 1, True)
    q.get()
    assert (q.empty, q.not_empty, q.size, bool(q)) == (True, False, 0, False)


@pytest.mark.parametrize("name", ["empty", "not_empty", "size"])
def test_properties_are_read_only(name: str) -> None:
    with pytest.raises(AttributeError):
        setattr(SimpooQueue(), name, 1)


def test_instances_have_no_attribute_dict() -> None:
    with pytest.raises(AttributeError):
        SimpooQueue().extra = 1  # type: ignore[attr-defined]


# --- iteration ----------------------------------------------------------------------


def test_iteration_drains_front_to_back() -> None:
    q = SimpooQueue([1, 2, 3])
    assert iter(q) is q
    assert [x for x in q] == [1, 2, 3]
    assert q.size == 0
    assert list(q) == []


def test_items_put_while_iterating_are_yielded() -> None:
    q = SimpooQueue([1, 2])
    seen = []
    for x in q:
        seen.append(x)
        if x < 4:
            q.put(x + 2)
    assert seen == [1, 2, 3, 4, 5]


def test_iteration_resumes_after_the_end() -> None:
    q = SimpooQueue([1])
    it = iter(q)
    assert next(it) == 1
    with pytest.raises(StopIteration):
        next(it)
    assert next(it, "default") == "default"
    q.put(2)
    assert next(it) == 2


def test_explicit_next_method() -> None:
    q = SimpooQueue("ab")
    assert q.__next__() == "a"
    assert q.__next__() == "b"
    with pytest.raises(StopIteration):
        q.__next__()


# --- extend ----------------------------------------------------------------------------


def test_extend_with_itself_adds_a_snapshot() -> None:
    q = SimpooQueue([1, 2])
    q.extend(q)
    assert list(q) == [1, 2, 1, 2]
    q.extend(q)  # empty
    assert q.empty


def test_extend_with_a_generator_that_uses_the_queue() -> None:
    q = SimpooQueue([1])

    def gen():
        q.put("from generator")
        yield "a"
        yield q.get()

    q.extend(gen())
    assert list(q) == ["from generator", "a", 1]


def test_extend_failures_add_nothing() -> None:
    q = SimpooQueue([1])

    def broken():
        yield 2
        raise KeyError("mid-way")

    with pytest.raises(KeyError):
        q.extend(broken())
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        q.extend(5)
    with pytest.raises(TypeError):
        SimpooQueue(object())
    assert list(q) == [1]


def test_extend_empty_sequences_do_not_grow() -> None:
    q = SimpooQueue(capacity=1)
    q.put(0)
    for empty in ([], (), "", range(0)):
        q.extend(empty)
    assert capacity(q) == 1
    assert list(q) == [0]


# --- growth ----------------------------------------------------------------------------


def test_growth_from_one_slot_keeps_order() -> None:
    q = SimpooQueue(capacity=1)
    caps = []
    for i in range(9):
        q.put(i)
        caps.append(capacity(q))
    assert caps == [1, 2, 4, 4, 8, 8, 8, 8, 16]
    assert list(q) == list(range(9))


def test_slots_are_reused_without_growth() -> None:
    q = SimpooQueue(range(16))
    for _ in range(5):
        assert list(q) == list(range(16))
        q.extend(range(16))
    assert capacity(q) == 16
    s = storage(q)
    assert s["size"] == 16 and s["free"] == SIZE_NOT_SET


def test_last_freed_slot_is_first_reused() -> None:
    q = SimpooQueue([1, 2, 3])
    head = storage(q)["head"]
    q.get()
    assert storage(q)["free"] == head
    q.put(4)
    assert storage(q)["tail"] == head
    assert list(q) == [2, 3, 4]


def test_bulk_add_grows_once_up_front() -> None:
    q = SimpooQueue(range(10))
    assert capacity(q) == 16
    q.extend(list(range(10, 110)))
    assert capacity(q) == 128
    assert list(q) == list(range(110))


def test_bulk_add_after_a_partial_drain() -> None:
    q = SimpooQueue(range(12), capacity=16)
    for expected in range(7):
        assert q.get() == expected
    q.extend(tuple(range(12, 40)))
    assert list(q) == list(range(7, 40))
    q.extend(range(40, 45))
    q.put(45)
    assert list(q) == list(range(40, 46))


def test_growth_stops_at_max_capacity() -> None:
    q = SimpooQueue(capacity=524_288)
    q.extend([None] * 524_288)
    q.put(None)
    assert capacity(q) == MAX_CAPACITY
    assert q.size == 524_289


def test_full_queue_refuses_adds_and_keeps_items() -> None:
    marker = Item("last")
    q = SimpooQueue([None] * (MAX_CAPACITY - 1))
    q.put(marker)
    assert q.size == MAX_CAPACITY
    before = sys.getrefcount(marker)
    for add in (lambda: q.put(1), lambda: q.enqueue(1), lambda: q.extend([1]), lambda: q.extend((1, 2))):
        with pytest.raises(OverflowError, match="1000000"):
            add()
    with pytest.raises(OverflowError, match="MAX_CAPACITY"):
        q.extend(range(3))
    assert q.size == MAX_CAPACITY
    assert q.peek(False) is marker
    assert sys.getrefcount(marker) == before
    q.get()
    q.put(2)
    assert q.peek(False) == 2


def test_bulk_add_beyond_the_limit_adds_nothing() -> None:
    q = SimpooQueue([0] * (MAX_CAPACITY - 5))
    with pytest.raises(OverflowError):
        q.extend([1] * 6)
    assert q.size == MAX_CAPACITY - 5
    q.extend([1] * 5)
    assert q.size == MAX_CAPACITY
    with pytest.raises(OverflowError):
        SimpooQueue([None] * (MAX_CAPACITY + 1))


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs address space the limit takes away")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS as on Linux")
def test_allocation_failure_raises_memory_error_and_keeps_the_queue() -> None:
    script = textwrap.dedent(
        """
        import resource
        from quartz_kit.plain_fifo import SimpooQueue

        q = SimpooQueue(range(10), capacity=16)
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        limit = pages * resource.getpagesize() + 8 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            SimpooQueue(capacity=10**6)
        except MemoryError:
            print("init")
        try:
            q.extend([0] * 600_000)
        except MemoryError:
            print("grow")
        assert list(q) == list(range(10)), "queue changed"
        q.extend(range(20))
        assert list(q) == list(range(20))
        print("ok")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert out.stdout.split() == ["init", "grow", "ok"], out.stderr


@pytest.mark.skipif(not common._invariant_checks, reason="only the debug build (-DQK_DEBUG=ON) checks invariants")
def test_debug_build_stops_at_a_corrupted_storage() -> None:
    script = textwrap.dedent(
        """
        import ctypes
        from quartz_kit.plain_fifo import SimpooQueue

        q = SimpooQueue([1, 2, 3])
        size = id(q) + object.__basicsize__ + 3 * ctypes.sizeof(ctypes.c_void_p)
        ctypes.c_size_t.from_address(size).value = 0  # the queue list still holds three slots
        q.get()
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode != 0
    assert "quartz_kit invariant failed" in out.stderr


# --- reference ownership ------------------------------------------------------------------


def test_taken_item_is_owned_by_the_caller_alone() -> None:
    q = SimpooQueue()
    obj = Item()
    ref = weakref.ref(obj)
    q.put(obj)
    del obj
    x = q.get()
    assert ref() is x
    del x
    assert ref() is None


def test_destruction_releases_every_item_once() -> None:
    kept = Item("kept")
    base = sys.getrefcount(kept)
    items = [Item(i) for i in range(40)]
    refs = [weakref.ref(i) for i in items]
    q = SimpooQueue(capacity=4)
    q.extend(items)
    for _ in range(5):
        q.get()  # taken slots must not be released again
    q.put(kept)
    q.put(kept)
    assert sys.getrefcount(kept) == base + 2
    del items
    assert sum(r() is not None for r in refs) == 35
    del q
    gc.collect()
    assert all(r() is None for r in refs)
    assert sys.getrefcount(kept) == base


def test_item_queued_twice_is_held_twice() -> None:
    obj = Item()
    base = sys.getrefcount(obj)
    q = SimpooQueue([obj, obj])
    q.extend((obj,))
    assert sys.getrefcount(obj) == base + 3
    assert q.get() is obj
    assert sys.getrefcount(obj) == base + 2
    assert q.peek() is obj and q.peek(False) is obj
    assert sys.getrefcount(obj) == base + 2
    list(q)
    assert sys.getrefcount(obj) == base


def test_failed_bulk_adds_leave_reference_counts() -> None:
    obj = Item()
    base = sys.getrefcount(obj)
    q = SimpooQueue([None] * (MAX_CAPACITY - 1))
    with pytest.raises(OverflowError):
        q.extend([obj, obj])
    with pytest.raises(ValueError):
        q.extend(_raise_after(obj))
    del q
    assert sys.getrefcount(obj) == base


def _raise_after(obj: object):
    yield obj
    raise ValueError


def test_finalisers_run_after_the_queue_is_gone() -> None:
    log: list[object] = []
    other = SimpooQueue()

    class Noisy:
        def __init__(self, tag: int) -> None:
            self.tag = tag

        def __del__(self) -> None:
            log.append(self.tag)
            other.put(self.tag)  # may touch other queues freely

    q = SimpooQueue([Noisy(i) for i in range(3)])
    del q
    gc.collect()
    assert sorted(log) == [0, 1, 2]
    assert sorted(other) == [0, 1, 2]


# --- cyclic garbage collection -------------------------------------------------------------


class Job(Item):
    """A work item that may refer back to its queue."""


def _cycle_through_put(q: SimpooQueue, job: Job) -> None:
    q.put(job)
    job.q = q


def _cycle_through_extend(q: SimpooQueue, job: Job) -> None:
    q.extend([None, job, "tail"])
    job.q = q


def _cycle_after_takes(q: SimpooQueue, job: Job) -> None:
    q.extend(range(10))
    for _ in range(7):
        q.get()  # the job goes into a recycled slot
    q.put(job)
    job.q = q


def _cycle_through_a_list(q: SimpooQueue, job: Job) -> None:
    q.put([[job]])
    job.q = [q]


def _queue_holds_itself(q: SimpooQueue, job: Job) -> None:
    q.put(q)
    q.put(job)


@pytest.mark.parametrize(
    "make_cycle",
    [_cycle_through_put, _cycle_through_extend, _cycle_after_takes, _cycle_through_a_list, _queue_holds_itself],
)
def test_cycles_through_items_are_collected(make_cycle) -> None:
    q = SimpooQueue(capacity=2)
    job = Job()
    make_cycle(q, job)
    ref = weakref.ref(job)
    del q, job
    gc.collect()
    assert ref() is None


def test_cycle_through_a_subclass_instance_is_collected() -> None:
    class Q(SimpooQueue):
        pass

    q = Q([1])
    q.me = q  # through the instance dict
    q.put(q)  # and through the items
    ref = weakref.ref(q)
    del q
    gc.collect()
    assert ref() is None


def test_collector_sees_exactly_the_queued_items() -> None:
    a, b, c = Item("a"), Item("b"), Item("c")
    q = SimpooQueue([a, b], capacity=1)
    assert gc.is_tracked(q)
    q.get()
    q.put(c)
    q.put(c)
    assert gc.get_referents(q) == [b, c, c]
    list(q)
    assert gc.get_referents(q) == []


def test_collected_queue_releases_items_outside_the_cycle_once() -> None:
    outsider = Item("outsider")
    base = sys.getrefcount(outsider)
    q = SimpooQueue([outsider, outsider])
    job = Job()
    _cycle_through_put(q, job)
    del q, job
    gc.collect()
    assert sys.getrefcount(outsider) == base


def test_finaliser_in_a_collected_cycle_finds_a_usable_queue() -> None:
    seen: list[object] = []

    class Finalised(Job):
        def __del__(self) -> None:
            self.q.put("late")
            seen.append(self.q.size)

    q = SimpooQueue(["early"])
    _cycle_through_put(q, Finalised())
    del q
    gc.collect()
    assert seen == [3]


def test_destroying_a_deep_chain_of_queues_does_not_overflow_the_stack() -> None:
    # Each queue holds the previous one: destroying the last destroys a
    # million queues, one inside the other.
    script = textwrap.dedent(
        """
        from quartz_kit.plain_fifo import SimpooQueue

        class Q(SimpooQueue):
            pass

        for cls in (SimpooQueue, Q):
            q = None
            for _ in range(1_000_000 if cls is SimpooQueue else 100_000):
                q = cls((q,), 1)
            del q
        print("ok")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert (out.returncode, out.stdout.strip()) == (0, "ok"), out.stderr[-2000:]


# --- generic alias ---------------------------------------------------------------------------


def test_class_getitem_gives_a_generic_alias() -> None:
    alias = SimpooQueue[int]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is SimpooQueue and alias.__args__ == (int,)
    assert isinstance(alias([1]), SimpooQueue)


def test_subscripts_in_annotations_evaluated_at_import(tmp_path, monkeypatch) -> None:
    # No `from __future__ import annotations` there: the annotations are
    # evaluated while the module is imported.
    (tmp_path / "typed_jobs.py").write_text(
        textwrap.dedent(
            """
            from quartz_kit.plain_fifo import SimpooQueue

            PENDING: SimpooQueue[str] = SimpooQueue(["a"])

            def drain(q: SimpooQueue[int]) -> list[int]:
                return list(q)
            """
        )
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("typed_jobs")
    assert typing.get_type_hints(module.drain) == {"q": SimpooQueue[int], "return": list[int]}
    assert module.__annotations__ == {"PENDING": SimpooQueue[str]}


# --- subclasses ----------------------------------------------------------------------------


class Counted(SimpooQueue):
    """A subclass with an attribute dict and its own __init__."""

    def __init__(self, data=None, capacity=16) -> None:
        self.label = "counted"


def test_subclass_receives_construction_arguments() -> None:
    q = Counted([1, 2], capacity=1)
    assert q.label == "counted"
    assert list(q) == [1, 2]
    with pytest.raises(TypeError, match="__cinit__"):
        Counted([1], 2, 3)


@pytest.mark.parametrize(
    ("value", "truth"),
    [(0, False), (1, True), (-1, True), (2.5, True), (0.4, False), (False, False), (IntLike(0), False)],
)
def test_subclass_not_empty_decides_truth(value: object, truth: bool) -> None:
    class Q(SimpooQueue):
        @property
        def not_empty(self):
            return value

    assert bool(Q([1])) is truth
    assert bool(Q()) is truth


@pytest.mark.parametrize(
    ("value", "exc", "message"),
    [
        ("yes", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (2**70, OverflowError, None),
    ],
)
def test_subclass_not_empty_conversion_errors(value: object, exc: type, message: str | None) -> None:
    class Q(SimpooQueue):
        not_empty = value

    with pytest.raises(exc) as info:
        bool(Q([1]))
    if message:
        assert str(info.value) == message
    assert traceback.extract_tb(info.tb)[-1].name == "quartz_kit.plain_fifo.SimpooQueue.__bool__"


def test_subclass_size_decides_length() -> None:
    class Q(SimpooQueue):
        size = 7

    class Negative(SimpooQueue):
        size = -1

    class NotIndex(SimpooQueue):
        size = 1.5

    assert len(Q()) == 7
    with pytest.raises(ValueError):
        len(Negative())
    with pytest.raises(TypeError):
        len(NotIndex())


def test_subclass_without_overrides_behaves_like_the_type() -> None:
    q = Counted("xyz")
    assert (len(q), bool(q), q.peek(), q.peek(False)) == (3, True, "x", "z")
    assert list(q) == ["x", "y", "z"]
    assert (len(q), bool(q)) == (0, False)


def test_python_methods_of_a_subclass_ignore_overrides() -> None:
    class Q(SimpooQueue):
        def get(self):
            return "override"

    q = Q([1])
    assert q.get() == "override"
    assert SimpooQueue.get(q) == 1


def test_subclass_finaliser_after_failed_construction() -> None:
    seen = []

    class Q(SimpooQueue):
        def __del__(self) -> None:
            seen.append((self.size, bool(self)))
            self.put("late")  # the half-built queue must still work

    with pytest.raises(TypeError):
        Q(capacity="bad")  # refused before the queue exists: nothing to finalise
    with pytest.raises(TypeError):
        Q(5)
    gc.collect()
    assert seen == [(0, False)]


def test_subclass_finaliser_may_resurrect_the_queue() -> None:
    saved: list[SimpooQueue] = []
    item = Item("kept")
    ref = weakref.ref(item)

    class Q(SimpooQueue):
        def __del__(self) -> None:
            saved.append(self)

    q = Q([item, 2])
    del q, item
    gc.collect()
    (back,) = saved
    assert list(back) == [ref(), 2]
    back.put(3)
    saved.clear()
    del back
    gc.collect()
    assert ref() is None


# --- native method table and override dispatch --------------------------------------------


class Overriding(SimpooQueue):
    def __init__(self, *args, **kwargs) -> None:
        self.calls: list[tuple] = []

    def put(self, item):
        self.calls.append(("put", item))
        return "put!"

    def enqueue(self, item):
        self.calls.append(("enqueue", item))
        return "enqueue!"

    def get(self):
        self.calls.append(("get",))
        return "get!"

    def dequeue(self):
        self.calls.append(("dequeue",))
        return "dequeue!"

    def peek(self, *left):
        self.calls.append(("peek", *left))
        return "peek!"

    def extend(self, iterable):
        self.calls.append(("extend", iterable))
        return "extend!"


def _slot_calls(vt: VTable, q: SimpooQueue, skip: int) -> list:
    return [
        vt.put(q, "a", skip),
        vt.enqueue(q, "b", skip),
        vt.extend(q, ["c", "d"], skip),
        vt.peek(q, skip, None),
        vt.peek(q, skip, ctypes.pointer(OptArgs(1, False))),
        vt.peek(q, skip, ctypes.pointer(OptArgs(0, False))),
        vt.get(q, skip),
        vt.dequeue(q, skip),
    ]


def test_slots_dispatch_to_python_overrides(vt: VTable) -> None:
    q = Overriding([1])
    results = _slot_calls(vt, q, 0)
    assert results == ["put!", "enqueue!", "extend!", "peek!", "peek!", "peek!", "get!", "dequeue!"]
    assert q.calls == [
        ("put", "a"),
        ("enqueue", "b"),
        ("extend", ["c", "d"]),
        ("peek",),
        ("peek", False),
        ("peek",),
        ("get",),
        ("dequeue",),
    ]
    assert SimpooQueue.size.__get__(q) == 1


@pytest.mark.parametrize(
    ("cls", "skip"),
    [(SimpooQueue, 0), (SimpooQueue, 1), (Counted, 0), (Counted, 1), (Overriding, 1)],
)
def test_slots_run_native_bodies(vt: VTable, cls: type, skip: int) -> None:
    q = cls([1])
    results = _slot_calls(vt, q, skip)
    assert results == [None, None, None, 1, "d", 1, 1, "a"]
    assert SimpooQueue.size.__get__(q) == 3
    assert getattr(q, "calls", []) == []


def test_unmarked_slots_never_dispatch(vt: VTable) -> None:
    q = Overriding()
    assert vt._push(q, "x") == 0
    assert vt._extend(q, ("y", "z")) == 0
    assert vt._extend(q, iter(["w"])) == 0
    assert vt._peek_head(q) == "x"
    assert vt._peek_tail(q) == "w"
    it = vt._get_iter(q)
    assert list(it) == ["x", "y", "z", "w"]
    assert vt._pop(q) == "x"
    assert q.calls == []
    assert SimpooQueue.size.__get__(q) == 3


def test_slot_errors(vt: VTable) -> None:
    q = SimpooQueue()
    for call in (lambda: vt._pop(q), lambda: vt.get(q, 1), lambda: vt.dequeue(q, 0)):
        with pytest.raises(IndexError, match="pop from empty SimpooQueue"):
            call()
    for call in (lambda: vt._peek_head(q), lambda: vt._peek_tail(q), lambda: vt.peek(q, 1, None)):
        with pytest.raises(IndexError, match="peek from empty SimpooQueue"):
            call()
    with pytest.raises(TypeError):
        vt._extend(q, 3)


def test_override_lookup_errors_propagate(vt: VTable) -> None:
    class Q(SimpooQueue):
        @property
        def put(self):
            raise LookupError("no put")

    with pytest.raises(LookupError):
        vt.put(Q(), 1, 0)
    assert vt.put(Q(), 1, 1) is None


def test_get_iter_snapshot_keeps_the_queue(vt: VTable) -> None:
    q = SimpooQueue([1, 2, 3])
    it = vt._get_iter(q)
    q.put(4)
    assert list(it) == [1, 2, 3]
    assert q.size == 4


# --- module frame facts ----------------------------------------------------------------------


def test_exports_in_capi() -> None:
    capi = plain_fifo.__pyx_capi__
    assert sorted(capi) == ["MAX_CAPACITY", "PY_FOUR"]
    assert _capsule_name(capi["PY_FOUR"]) == b"Py_ssize_t const "
    assert _capsule_name(capi["MAX_CAPACITY"]) == b"size_t const "
    four = _capsule_pointer(capi["PY_FOUR"], b"Py_ssize_t const ")
    limit = _capsule_pointer(capi["MAX_CAPACITY"], b"size_t const ")
    assert ctypes.c_ssize_t.from_address(four).value == 4
    assert ctypes.c_size_t.from_address(limit).value == 1_000_000


def test_vtable_capsule_is_nameless_and_own() -> None:
    cap = SimpooQueue.__dict__["__pyx_vtable__"]
    assert _capsule_pointer(cap, None)
    assert "__pyx_vtable__" not in Counted.__dict__


def test_module_namespace() -> None:
    public = {name for name in vars(plain_fifo) if not name.startswith("_")}
    assert public == {"SimpooQueue"}
    assert plain_fifo.__test__ == {}
    assert SimpooQueue.__module__ == "quartz_kit.plain_fifo"


def test_reimport_gives_the_same_module() -> None:
    import importlib

    saved = sys.modules.pop("quartz_kit.plain_fifo")
    try:
        again = importlib.import_module("quartz_kit.plain_fifo")
        assert again is saved
        assert again.SimpooQueue is SimpooQueue
    finally:
        sys.modules["quartz_kit.plain_fifo"] = saved


def test_docstrings() -> None:
    assert SimpooQueue.__doc__.startswith("A first-in, first-out queue of objects.")
    expected = {
        "put": "SimpooQueue.put(self, item)",
        "enqueue": "SimpooQueue.enqueue(self, item)",
        "get": "SimpooQueue.get(self)",
        "dequeue": "SimpooQueue.dequeue(self)",
        "extend": "SimpooQueue.extend(self, iterable)",
        "peek": "SimpooQueue.peek(self, left=True)",
    }
    assert {name: getattr(SimpooQueue, name).__doc__ for name in expected} == expected
    for name in ("empty", "not_empty", "size"):
        assert getattr(SimpooQueue, name).__doc__ is None


@pytest.mark.parametrize(
    "action",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda q: q.__reduce__(), lambda q: q.__setstate__({})],
)
def test_pickling_and_copying_are_refused(action) -> None:
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__\n"):
        action(SimpooQueue([1]))


# --- membership, reversal, representation, signatures ---------------------------


class Eq:
    """Equal to `target`; calls `effect(queue)` from every comparison."""

    def __init__(self, q: SimpooQueue, effect, target: object = "never") -> None:
        self.q, self.effect, self.target, self.calls = q, effect, target, 0

    def __eq__(self, other: object) -> bool:
        self.calls += 1
        self.effect(self.q)
        return other == self.target

    __hash__ = None  # type: ignore[assignment]


@pytest.mark.parametrize(
    ("items", "value", "expected"),
    [
        ([1, 2, 3], 3, True),
        ([1, 2, 3], 3.0, True),
        ([1, 2, 3], 4, False),
        ([], None, False),
        ([float("nan")], None, False),
        (["a", (1, 2)], (1, 2), True),
    ],
    ids=repr,
)
def test_membership_looks_without_taking(items: list, value: object, expected: bool) -> None:
    q = SimpooQueue(items)
    assert (value in q) is expected
    assert (value not in q) is not expected
    assert list(q) == items


def test_membership_by_identity_first() -> None:
    nan = float("nan")
    q = SimpooQueue([1, nan])
    assert nan in q
    assert q.size == 2


def test_membership_after_takes_and_growth_walks_the_queue_order() -> None:
    q = SimpooQueue(capacity=2)
    for i in range(10):
        q.put(i)
        if i % 3 == 0:
            q.get()
    assert [x for x in range(10) if x in q] == [4, 5, 6, 7, 8, 9]
    assert q.size == 6


def test_membership_comparison_error_propagates_and_keeps_the_queue() -> None:
    class Bad:
        def __eq__(self, other: object) -> bool:
            raise ZeroDivisionError

    q = SimpooQueue([Bad(), 1])
    with pytest.raises(ZeroDivisionError):
        1 in q  # noqa: B015
    assert q.size == 2


@pytest.mark.parametrize(
    ("effect", "outcome"),
    [
        # Each comparison adds an item: the walk still ends after the items
        # queued at the start.
        (lambda q: q.put(0), False),
        (lambda q: q.extend(range(100)), False),
        # Taking the item being compared (or everything) cannot be walked past.
        (lambda q: q.get(), RuntimeError),
        (lambda q: list(q), RuntimeError),
    ],
    ids=["put", "extend", "get", "drain"],
)
def test_membership_when_comparisons_change_the_queue(effect, outcome) -> None:
    q = SimpooQueue()
    probes = [Eq(q, effect) for _ in range(3)]
    q.extend(probes)
    if outcome is RuntimeError:
        with pytest.raises(RuntimeError, match="^SimpooQueue mutated during membership test$"):
            "x" in q  # noqa: B015
    else:
        assert ("x" in q) is outcome
        assert sum(p.calls for p in probes) == 3


def test_membership_when_a_comparison_takes_earlier_items() -> None:
    # The compared item stays: the walk goes on from it.
    q = SimpooQueue([0, 1])
    probe = Eq(q, lambda q: q.get() if q.peek() == 0 else None, target=5)
    q.extend([probe, 5])
    assert 5 in q
    assert list(q) == [1, probe, 5]


def test_membership_when_a_comparison_frees_the_queue_in_a_subprocess() -> None:
    # The slot of the compared item is reused by a put after the drain: the
    # walk must not follow the free list.
    code = textwrap.dedent(
        """
        from quartz_kit.plain_fifo import SimpooQueue
        q = SimpooQueue(capacity=4)
        class Probe:
            def __eq__(self, other):
                while q:
                    q.get()
                q.put(self)
                return False
        q.extend([Probe(), Probe(), 1])
        try:
            1 in q
        except RuntimeError as e:
            print("refused", q.size)
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "refused 1"


def test_reversed_is_refused_without_draining() -> None:
    q = SimpooQueue([1, 2, 3])
    with pytest.raises(TypeError, match="not reversible"):
        reversed(q)
    assert q.size == 3


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        ([], "SimpooQueue([])"),
        ([1, "a", None], "SimpooQueue([1, 'a', None])"),
        (list(range(8)), "SimpooQueue([0, 1, 2, 3, 4, 5, 6, 7])"),
        (list(range(9)), "SimpooQueue([0, 1, 2, 3, 4, 5, 6, 7, ...], size=9)"),
        (range(10**6), "SimpooQueue([0, 1, 2, 3, 4, 5, 6, 7, ...], size=1000000)"),
    ],
    ids=["empty", "mixed", "eight", "nine", "million"],
)
def test_repr_shows_the_front_items_and_the_size(data, expected: str) -> None:
    q = SimpooQueue(data)
    assert repr(q) == expected
    assert q.size == len(data)


def test_repr_of_a_subclass_and_of_a_queue_inside_itself() -> None:
    class Jobs(SimpooQueue):
        pass

    q = Jobs([1])
    q.put(q)
    assert repr(q) == "Jobs([1, Jobs([...])])"
    assert repr(q) == "Jobs([1, Jobs([...])])"  # the recursion guard was left


def test_repr_whose_item_reprs_change_the_queue() -> None:
    q = SimpooQueue()

    class Grabby:
        def __repr__(self) -> str:
            while q:
                q.get()
            q.extend(range(50))
            return "G"

    q.extend([Grabby(), Grabby(), 1])
    assert repr(q) == "SimpooQueue([G, G, 1])"
    assert q.size == 50


def test_repr_error_propagates_and_leaves_the_guard() -> None:
    class Bad:
        def __repr__(self) -> str:
            raise ZeroDivisionError

    q = SimpooQueue([Bad()])
    with pytest.raises(ZeroDivisionError):
        repr(q)
    q.get()
    assert repr(q) == "SimpooQueue([])"


def test_every_public_callable_has_a_signature() -> None:
    import inspect

    expected = {
        "put": "(self, /, item)",
        "enqueue": "(self, /, item)",
        "get": "(self, /)",
        "dequeue": "(self, /)",
        "extend": "(self, /, iterable)",
        "peek": "(self, /, left=True)",
        "__next__": "(self, /)",
        "__contains__": "(self, key, /)",
        "__class_getitem__": "(item, /)",
    }
    assert {name: str(inspect.signature(getattr(SimpooQueue, name))) for name in expected} == expected
    assert str(inspect.signature(SimpooQueue)) == "(data=None, capacity=16)"


def test_repr_of_deeply_nested_queues_raises_recursion_error() -> None:
    code = textwrap.dedent(
        """
        from quartz_kit.plain_fifo import SimpooQueue
        q = SimpooQueue()
        for _ in range(200_000):
            q = SimpooQueue([q])
        try:
            repr(q)
        except RecursionError:
            print("RecursionError")
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "RecursionError"
