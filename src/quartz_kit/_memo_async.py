"""Coroutine functions memoised by quartz_kit.lru_cache.

A hit returns the coroutine `hit`, which returns the stored result. A miss
returns the coroutine `call`. When awaited it looks the key up again,
then either joins the call of the function already in flight for that key
(another task's) or makes the call itself, stores the awaited result and
hands it to the tasks that joined. Only asyncio's public interface is used:
each joining task waits on a future of its own loop, so tasks of several
loops (in several threads) can share one call.
"""

from __future__ import annotations

import asyncio
import inspect
from typing import Any

from .memo import _lookup, _store, _tally

_MISSING = object()
# The outcome that sends the joined tasks back to look again: the leading
# task left without a result (cancelled, or closed), and the next one leads.
_RETRY = object()


class _Flight:
    """The call in flight for one key: the task making it and the futures of
    the tasks waiting for its outcome."""

    __slots__ = ("task", "waiters", "outcome")

    def __init__(self, task: asyncio.Task[Any]) -> None:
        self.task = task
        self.waiters: list[asyncio.Future[Any]] = []
        self.outcome: object = None  # set before the waiters are woken


def _settle(future: asyncio.Future[Any], outcome: object) -> None:
    if not future.done():  # a waiter cancelled meanwhile
        future.set_result(outcome)


def _land(pending: dict[Any, _Flight], key: object, flight: _Flight, outcome: object) -> None:
    if pending.get(key) is flight:
        del pending[key]
    flight.outcome = outcome
    here = _running_loop()
    for future in flight.waiters:
        loop = future.get_loop()
        if loop is here:
            _settle(future, outcome)
        else:
            try:
                loop.call_soon_threadsafe(_settle, future, outcome)
            except RuntimeError:  # that loop is closed: nobody is left to wake
                pass


def _running_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


async def call(wrapper: Any, pending: dict[Any, _Flight], key: object, func: Any, /, *args: Any, **kwargs: Any) -> Any:
    """The awaited result of func(*args, **kwargs), stored under key in
    wrapper's store, or shared with the call already in flight for key."""
    while True:
        value = _lookup(wrapper, key, _MISSING)
        if value is not _MISSING:
            return value
        task = asyncio.current_task() if _running_loop() is not None else None
        flight = pending.get(key)
        if flight is None or task is None or flight.task is task:
            break  # no call to join: this task calls (so does one that would wait on itself)
        _tally(wrapper, True)
        future = task.get_loop().create_future()
        flight.waiters.append(future)
        # A flight that landed in another thread before this future joined
        # it left its outcome.
        outcome: Any = flight.outcome
        if outcome is None:
            try:
                outcome = await future
            finally:
                if future.cancelled():
                    try:
                        flight.waiters.remove(future)
                    except ValueError:
                        pass
        if outcome is _RETRY:
            continue
        ok, result = outcome
        if ok:
            return result
        raise result

    _tally(wrapper, False)
    mine = None
    if task is not None and flight is None:
        mine = pending[key] = _Flight(task)
    try:
        result = await func(*args, **kwargs)
        _store(wrapper, key, result)
    except BaseException as exc:
        if mine is not None:
            # Exceptions reach every waiting task and are not stored; a call
            # that was cancelled or closed passes the lead on instead.
            _land(pending, key, mine, (False, exc) if isinstance(exc, Exception) else _RETRY)
        raise
    if mine is not None:
        _land(pending, key, mine, (True, result))
    return result


async def hit(value: Any) -> Any:
    """What a hit returns: a coroutine of the stored result."""
    return value


def mark(wrapper: Any) -> None:
    """Marks a wrapper of a coroutine function as one for inspect."""
    inspect.markcoroutinefunction(wrapper)
