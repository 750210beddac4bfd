"""quartz_kit.frozen: freeze() and is_primitive(), rule by rule."""

import collections

import pytest
from frozen_support import Color, Opaque, Real, Text, entry_names

from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, NullFrozenDict, freeze, is_primitive
from quartz_kit.utils import BasicHashable, HashableValues

PRIMITIVES = [None, True, False, 3, -(2**100), 1.5, Real(2.5), "s", Text("t"), b"b", Color.RED]


@pytest.mark.parametrize("value", PRIMITIVES, ids=repr)
def test_primitives_are_primitive_and_pass_through(value):
    assert is_primitive(value) is True
    assert freeze(value) is value


@pytest.mark.parametrize(
    "value",
    [1 + 2j, frozenset(), bytearray(b"x"), Opaque(), [], (), {}, set(), range(3), FrozenDict()],
    ids=repr,
)
def test_other_values_are_not_primitive(value):
    assert is_primitive(value) is False


UNCHANGED = [frozenset({1, (2, 3)}), bytearray(b"x"), 1 + 2j, Opaque(), range(3), iter([]), object]


@pytest.mark.parametrize("value", UNCHANGED, ids=repr)
def test_other_kinds_pass_through_unchanged(value):
    assert freeze(value) is value


Point = collections.namedtuple("Point", "x y")  # noqa: PYI024 (the collections kind is the case)


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, [2, 3]], (1, (2, 3))),
        ((1, [2]), (1, (2,))),
        ([], ()),
        ({1, 2}, frozenset({1, 2})),
        ({(1, 2)}, frozenset({(1, 2)})),
        (Point(1, [2]), (1, (2,))),
        ([{1}, {"a": [1]}], (frozenset({1}), FrozenDict({"a": (1,)}))),
    ],
    ids=repr,
)
def test_containers_freeze_recursively(value, expected):
    result = freeze(value)
    assert result == expected
    assert type(result) is type(expected)


def test_tuples_are_rebuilt_as_plain_tuples():
    t = (1, 2)
    assert freeze(t) == t and freeze(t) is not t
    p = Point(1, 2)
    assert type(freeze(p)) is tuple


@pytest.mark.parametrize(
    "dict_type",
    [dict, collections.OrderedDict, lambda: collections.defaultdict(list)],
    ids=["dict", "OrderedDict", "defaultdict"],
)
def test_dicts_become_plain_frozen_dicts(dict_type):
    d = dict_type()
    d["a"] = {"b": [1]}
    d["c"] = 2
    result = freeze(d)
    assert type(result) is FrozenDict
    assert list(result) == ["a", "c"]
    inner = result["a"]
    assert type(inner) is FrozenDict and inner["b"] == (1,)


def test_already_frozen_values_are_returned_as_is():
    class Sub(FrozenDict):
        pass

    for value in [
        FrozenDict({"a": 1}),
        NULL_FROZEN_DICT,
        NullFrozenDict(),
        Sub(),
        HashableValues(1, [2]),
        BasicHashable(),
    ]:
        assert freeze(value) is value


def test_already_frozen_follows_the_isinstance_test():
    class Pretender:
        @property
        def __class__(self):
            return FrozenDict

    p = Pretender()
    assert isinstance(p, BasicHashable)
    assert freeze(p) is p
    assert freeze([p])[0] is p


def test_subclass_storage_is_read_directly():
    class LoudTuple(tuple):
        def __getitem__(self, i):
            raise AssertionError("item access consulted")

        def __iter__(self):
            raise AssertionError("iteration consulted")

    class LoudList(list):
        def __getitem__(self, i):
            raise AssertionError("item access consulted")

        def __iter__(self):
            raise AssertionError("iteration consulted")

    class LoudDict(dict):
        def items(self):
            raise AssertionError("items consulted")

        def __iter__(self):
            raise AssertionError("iteration consulted")

    assert freeze(LoudTuple([1, [2]])) == (1, (2,))
    assert freeze(LoudList([1, [2]])) == (1, (2,))
    assert freeze(LoudDict(a=[1])) == FrozenDict({"a": (1,)})
    assert FrozenDict(LoudDict(a=[1])) == FrozenDict({"a": (1,)})


def test_set_subclass_iteration_is_honoured():
    class Doubling(set):
        def __iter__(self):
            return iter([x * 2 for x in set.__iter__(self)])

    assert freeze(Doubling({1, 2})) == frozenset({2, 4})


@pytest.mark.parametrize(
    "build",
    [
        lambda: (lambda s: s.append(s) or s)([]),
        lambda: (lambda d: d.__setitem__("self", d) or d)({}),
        lambda: (lambda s: s.append((1, {"again": s})) or s)([]),
    ],
    ids=["list", "dict", "mixed"],
)
def test_self_containing_values_raise_recursion_error(build):
    value = build()
    with pytest.raises(RecursionError):
        freeze(value)
    with pytest.raises(RecursionError):
        FrozenDict({"k": value})


def test_deep_but_finite_nesting_freezes():
    value = current = []
    for _ in range(100):
        nxt = []
        current.append({"k": nxt})
        current = nxt
    result = freeze(value)
    for _ in range(100):
        result = result[0]["k"]
    assert result == ()


def test_errors_while_freezing_propagate():
    class BadIter(set):
        def __iter__(self):
            yield 1
            raise ValueError("boom")

    with pytest.raises(ValueError, match="boom") as info:
        freeze([1, {"a": BadIter()}])
    names = entry_names(info)
    assert "quartz_kit.frozen.to_frozen_set" in names and "quartz_kit.frozen.c_freeze" in names


def test_a_list_changed_while_freezing_does_not_crash():
    victim = [1, 2, 3, 4]

    class Shrinker:
        @property
        def __class__(self):
            victim.clear()
            return Shrinker

    shrinker = Shrinker()
    victim.insert(1, shrinker)
    result = freeze(victim)
    # the list is walked as it was when freezing first ran Python code
    assert result == (1, shrinker, 2, 3, 4) and victim == []


@pytest.mark.parametrize("func", [freeze, is_primitive])
def test_module_function_arguments(func):
    name = func.__name__
    assert func(obj=1) == (1 if func is freeze else True)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 1 positional argument \(0 given\)$"):
        func()
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 1 positional argument \(2 given\)$"):
        func(1, 2)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'x'$"):
        func(x=1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got multiple values for keyword argument 'obj'$"):
        func(1, obj=2)


def test_module_functions_docs():
    assert freeze.__doc__ == "freeze(obj)\n\nFreeze an object by making it immutable and thus hashable."
    assert is_primitive.__doc__ == "is_primitive(obj) -> bool"
    assert freeze.__module__ == is_primitive.__module__ == "quartz_kit.frozen"
