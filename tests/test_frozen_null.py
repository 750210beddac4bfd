"""quartz_kit.frozen: NullFrozenDict, the sentinel mapping."""

import pytest

import quartz_kit.frozen as frozen
from quartz_kit.frozen import (
    NONE_ITEMS_TUPLE,
    NONE_TUPLE,
    NULL_FROZEN_DICT,
    NULL_KEY,
    NULL_TUPLE,
    FrozenDict,
    NullFrozenDict,
    freeze,
)


def test_null_constants():
    assert NULL_KEY == "__null__"
    assert NULL_TUPLE == (NULL_KEY,) and NULL_TUPLE[0] is NULL_KEY
    assert NONE_TUPLE == (None,)
    assert NONE_ITEMS_TUPLE == ((NULL_KEY, None),)
    assert type(NULL_FROZEN_DICT) is NullFrozenDict


@pytest.mark.parametrize("x", [NULL_FROZEN_DICT, NullFrozenDict()], ids=["shared", "new"])
def test_null_frozen_dict_behaviour(x):
    assert len(x) == 0 and not x
    assert NULL_KEY not in x and [1] not in x
    assert x["anything"] is None and x[[1]] is None and x[NULL_KEY] is None
    assert x.keys() is NULL_TUPLE and x.values() is NONE_TUPLE and x.items() is NONE_ITEMS_TUPLE
    assert list(x) == ["__null__"]
    assert dict(x) == {"__null__": None}
    assert x.get("a") is None and x.get(NULL_KEY, 5) == 5
    with pytest.raises(TypeError, match="unhashable"):
        x.get([1])
    assert x.get_hash() == -1
    assert repr(x) == str(x) == "NullFrozenDict()"
    assert freeze(x) is x
    for refuse in [lambda: hash(x), x._compute_hash]:
        with pytest.raises(NotImplementedError, match="^NullFrozenDict does not support hashing$"):
            refuse()
    with pytest.raises(NotImplementedError):
        {x: 1}


@pytest.mark.parametrize(
    "other, equal",
    [(NULL_FROZEN_DICT, True), (NullFrozenDict(), True), (FrozenDict(), False), ({}, False), (None, False), (1, False)],
    ids=repr,
)
def test_null_equality(other, equal):
    x = NullFrozenDict()
    assert (x == other) is equal
    assert (x != other) is (not equal)


def test_null_equality_ignores_instance_checks_and_uses_subclass_eq():
    class Pretender:
        @property
        def __class__(self):
            return NullFrozenDict

    assert (NullFrozenDict() == Pretender()) is False

    class Sub(NullFrozenDict):
        def __eq__(self, other):
            return other == "magic"

    s = Sub()
    assert (s != "magic") is False and (s != "other") is True
    assert NullFrozenDict.__eq__(NullFrozenDict(), s) is True
    assert repr(s) == "Sub()"
    with pytest.raises(TypeError, match="not supported"):
        NullFrozenDict() < NullFrozenDict()


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1,), {}, TypeError, "'int' object is not iterable"),
        (({},), {}, TypeError, r"^__init__\(\) takes exactly 0 positional arguments \(1 given\)$"),
        ((), {"data": None}, TypeError, r"^__init__\(\) got an unexpected keyword argument 'data'$"),
        ((1, 2), {}, TypeError, r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"),
    ],
)
def test_null_construction_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        NullFrozenDict(*args, **kwargs)


def test_null_listings_follow_the_module_globals(monkeypatch):
    replacement = ("other",)
    monkeypatch.setattr(frozen, "NULL_TUPLE", replacement)
    assert NULL_FROZEN_DICT.keys() is replacement
    assert list(NULL_FROZEN_DICT) == ["other"]
    monkeypatch.delattr(frozen, "NONE_TUPLE")
    with pytest.raises(NameError, match="^name 'NONE_TUPLE' is not defined$"):
        NULL_FROZEN_DICT.values()


def test_null_init_needs_null_key(monkeypatch):
    monkeypatch.delattr(frozen, "NULL_KEY")
    with pytest.raises(NameError, match="^name 'NULL_KEY' is not defined$"):
        NullFrozenDict()


def test_null_reinitialisation_keeps_it_null():
    x = NullFrozenDict()
    assert x.get_hash() == -1
    x.__init__()
    assert x.get_hash() == -1 and len(x) == 0 and list(x) == [NULL_KEY]
    with pytest.raises(TypeError, match="takes exactly 0"):
        x.__init__(1)


def test_null_subclass_keeps_null_behaviour_with_overridden_listing():
    class Sub(NullFrozenDict):
        def keys(self):
            return ("x",)

    s = Sub()
    assert list(s) == ["x"] and s["y"] is None and len(s) == 0
