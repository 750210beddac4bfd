"""SimpooQueue against collections.deque as a model, driven by hypothesis."""

from __future__ import annotations

import ctypes
from collections import deque

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule
from native_access import SIZE_NOT_SET, WORD, queue_storage

from quartz_kit.plain_fifo import SimpooQueue

items = st.one_of(st.integers(-3, 3), st.sampled_from(["a", "b", None, (), 2.5]))
sequences = st.lists(items, max_size=12)


def check_storage(q: SimpooQueue, expected: list) -> None:
    """Walks both lists of the slot array and checks every invariant."""
    nodes, capacity, size, free, head, tail = queue_storage(q).values()
    assert 1 <= capacity <= 1_000_000
    slots = (ctypes.c_void_p * (2 * capacity)).from_address(nodes)

    def walk(start: int) -> list[int]:
        out = []
        index = start
        while index != SIZE_NOT_SET:
            assert 0 <= index < capacity and len(out) <= capacity
            out.append(index)
            successor = slots[2 * index + 1]
            index = SIZE_NOT_SET if successor is None else (successor - nodes) // (2 * WORD)
        return out

    queued = walk(head)
    freed = walk(free)
    assert size == len(queued) == len(expected)
    assert sorted(queued + freed) == list(range(capacity))
    assert (head == SIZE_NOT_SET) == (tail == SIZE_NOT_SET) == (size == 0)
    if queued:
        assert queued[0] == head and queued[-1] == tail
    assert all(slots[2 * i] is None for i in freed)
    stored = [ctypes.cast(slots[2 * i], ctypes.py_object).value for i in queued]
    assert all(a is b for a, b in zip(stored, expected))


class QueueMachine(RuleBasedStateMachine):
    def __init__(self) -> None:
        super().__init__()
        self.q: SimpooQueue | None = None
        self.model: deque = deque()

    @precondition(lambda self: self.q is None)
    @rule(data=st.one_of(st.none(), sequences, sequences.map(tuple)), capacity=st.integers(0, 5))
    def create(self, data, capacity: int) -> None:
        self.q = SimpooQueue(data, capacity)
        self.model = deque(data or ())

    @precondition(lambda self: self.q is not None)
    @rule(item=items, use_enqueue=st.booleans())
    def put(self, item, use_enqueue: bool) -> None:
        (self.q.enqueue if use_enqueue else self.q.put)(item)
        self.model.append(item)

    @precondition(lambda self: self.q is not None)
    @rule(use_dequeue=st.booleans())
    def get(self, use_dequeue: bool) -> None:
        take = self.q.dequeue if use_dequeue else self.q.get
        if self.model:
            assert take() is self.model.popleft()
        else:
            with pytest.raises(IndexError):
                take()

    @precondition(lambda self: self.q is not None)
    @rule(values=sequences, form=st.sampled_from(["list", "tuple", "iter", "self"]))
    def extend(self, values: list, form: str) -> None:
        if form == "self":
            # Doubling again and again would reach the queue's size limit
            # (tested elsewhere) and make every storage walk slow.
            if len(self.model) > 1_000:
                return
            self.q.extend(self.q)
            self.model.extend(list(self.model))
            return
        arg = {"list": list, "tuple": tuple, "iter": iter}[form](values)
        self.q.extend(arg)
        self.model.extend(values)

    @precondition(lambda self: self.q is not None)
    @rule(left=st.sampled_from([(), (True,), (False,), (None,), (1,), ("",)]))
    def peek(self, left: tuple) -> None:
        front = not left or bool(left[0])
        if self.model:
            assert self.q.peek(*left) is (self.model[0] if front else self.model[-1])
        else:
            with pytest.raises(IndexError):
                self.q.peek(*left)

    @precondition(lambda self: self.q is not None)
    @rule(count=st.integers(0, 6))
    def iterate(self, count: int) -> None:
        it = iter(self.q)
        for _ in range(count):
            if not self.model:
                with pytest.raises(StopIteration):
                    next(it)
                break
            assert next(it) is self.model.popleft()

    @precondition(lambda self: self.q is not None)
    @rule(value=items)
    def contains(self, value) -> None:
        assert (value in self.q) is (value in self.model)

    @precondition(lambda self: self.q is not None)
    @rule()
    def drain(self) -> None:
        assert list(self.q) == list(self.model)
        self.model.clear()

    @invariant()
    def agrees(self) -> None:
        if self.q is None:
            return
        assert len(self.q) == self.q.size == len(self.model)
        assert bool(self.q) is self.q.not_empty is (not self.q.empty) is bool(self.model)
        shown = list(self.model)[:8]
        expected = (
            f"SimpooQueue({shown!r})"
            if len(self.model) <= 8
            else f"SimpooQueue({shown!r}"[:-1] + f", ...], size={len(self.model)})"
        )
        assert repr(self.q) == expected
        check_storage(self.q, list(self.model))


TestQueueMachine = QueueMachine.TestCase
