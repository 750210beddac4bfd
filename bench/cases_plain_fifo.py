"""SimpooQueue against collections.deque and queue.SimpleQueue.

Every implementation of a group runs the same loop over the same prepared
items; only the queue calls differ.
"""

from __future__ import annotations

import queue
from collections import deque
from collections.abc import Callable, Iterator

from harness import OURS, Case

from quartz_kit.plain_fifo import SimpooQueue

N = 1_000
ITEMS = [object() for _ in range(N)]
BULK = list(range(N))


def _steady_put_get(kind: str, standing: int) -> Callable[[], Callable[[], object]]:
    """put/get pairs on a queue that holds `standing` items throughout."""

    def make() -> Callable[[], object]:
        items = ITEMS
        if kind == OURS:
            q = SimpooQueue(ITEMS[:standing])

            def run() -> None:
                for x in items:
                    q.put(x)
                    q.get()

        elif kind == "collections.deque":
            d = deque(ITEMS[:standing])

            def run() -> None:
                for x in items:
                    d.append(x)
                    d.popleft()

        else:
            sq: queue.SimpleQueue[object] = queue.SimpleQueue()
            for x in ITEMS[:standing]:
                sq.put(x)

            def run() -> None:
                for x in items:
                    sq.put(x)
                    sq.get()

        return run

    return make


def _fill_then_drain(kind: str) -> Callable[[], Callable[[], object]]:
    """N puts, then take everything out the way each queue drains best."""

    def make() -> Callable[[], object]:
        items = ITEMS
        if kind == OURS:
            q = SimpooQueue()

            def run() -> None:
                for x in items:
                    q.put(x)
                for _ in q:
                    pass

        elif kind == "collections.deque":
            d = deque()
            steps = range(N)

            def run() -> None:
                for x in items:
                    d.append(x)
                for _ in steps:
                    d.popleft()

        else:
            sq: queue.SimpleQueue[object] = queue.SimpleQueue()
            steps = range(N)

            def run() -> None:
                for x in items:
                    sq.put(x)
                for _ in steps:
                    sq.get()

        return run

    return make


def _extend(kind: str) -> Callable[[], Callable[[], object]]:
    """extend a fresh queue by a 1,000-element list (construction and
    destruction included, the same for both)."""

    def make() -> Callable[[], object]:
        bulk = BULK
        if kind == OURS:

            def run() -> None:
                SimpooQueue().extend(bulk)

        else:

            def run() -> None:
                deque().extend(bulk)

        return run

    return make


def _construct(kind: str) -> Callable[[], Callable[[], object]]:
    """build a queue from a 1,000-element list."""

    def make() -> Callable[[], object]:
        bulk = BULK
        cls = SimpooQueue if kind == OURS else deque

        def run() -> None:
            cls(bulk)

        return run

    return make


def _peek(kind: str) -> Callable[[], Callable[[], object]]:
    def make() -> Callable[[], object]:
        steps = range(N)
        if kind == OURS:
            q = SimpooQueue(ITEMS)

            def run() -> None:
                for _ in steps:
                    q.peek()

        else:
            d = deque(ITEMS)

            def run() -> None:
                for _ in steps:
                    d[0]

        return run

    return make


def _contains(kind: str) -> Callable[[], Callable[[], object]]:
    """`x in q` over a queue of 1,000 ints, for a value that is not there (a walk of every item)."""

    def make() -> Callable[[], object]:
        q: SimpooQueue[int] | deque[int] = SimpooQueue(BULK) if kind == OURS else deque(BULK)
        missing = -1

        def run() -> None:
            missing in q  # noqa: B015

        return run

    return make


def cases() -> Iterator[Case]:
    for standing in (1, N):
        group = f"put+get, steady size {standing:,}"
        for kind in (OURS, "collections.deque", "queue.SimpleQueue"):
            yield Case(group, kind, _steady_put_get(kind, standing - 1), N)
    for kind in (OURS, "collections.deque", "queue.SimpleQueue"):
        yield Case("put 1,000 then drain", kind, _fill_then_drain(kind), N)
    for kind in (OURS, "collections.deque"):
        yield Case("extend fresh queue by 1,000-list", kind, _extend(kind), N)
    for kind in (OURS, "collections.deque"):
        yield Case("construct from 1,000-list", kind, _construct(kind), N)
    for kind in (OURS, "collections.deque"):
        yield Case("peek front (d[0])", kind, _peek(kind), N)
    for kind in (OURS, "collections.deque"):
        yield Case("`in` miss, 1,000 items (per item)", kind, _contains(kind), N)
