"""FrozenDict's derived mappings (fromkeys, copy, |, set, delete, update), reversed() and JSON."""

import json
import types
from collections import OrderedDict

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quartz_kit
from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, NullFrozenDict, freeze, thaw


class UserKey:
    """A key whose hashing and equality are Python code, counting its hashes."""

    hashes = 0

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        UserKey.hashes += 1
        return hash(("user", self.n % 3))

    def __eq__(self, other):
        return isinstance(other, UserKey) and other.n == self.n

    def __repr__(self):
        return f"UserKey({self.n})"


class Sub(FrozenDict):
    pass


keys = st.text(max_size=2) | st.integers(-3, 3) | st.builds(UserKey, st.integers(0, 5)) | st.none()
values = st.recursive(
    st.none() | st.integers() | st.text(max_size=3),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=2), children, max_size=3),
    max_leaves=8,
)
dicts = st.dictionaries(keys, values, max_size=6)


def frozen_items(mapping):
    """The model: the dict's entries in order, values frozen."""
    return [(k, freeze(v)) for k, v in mapping.items()]


def check_result(result, expected_items):
    """A plain FrozenDict holding exactly these entries, with a sound key set."""
    assert type(result) is FrozenDict
    assert result.items() == expected_items and len(result) == len(expected_items)
    assert result == FrozenDict(expected_items) and hash(result) == hash(FrozenDict(expected_items))
    assert all(k in result and result[k] == v for k, v in expected_items)
    assert result._fast_keys == set(result)


@given(dicts, dicts)
def test_or_against_a_dict_model(left, right):
    fd = FrozenDict(left)
    before = fd.items()
    check_result(fd | right, frozen_items({**left, **right}))
    check_result(right | fd, frozen_items({**right, **dict(fd.items())}))
    check_result(fd | FrozenDict(right), frozen_items({**left, **right}))
    assert fd.items() == before


@given(dicts, keys, values, keys)
def test_set_and_delete_against_a_dict_model(data, key, value, gone):
    fd = FrozenDict(data)
    before = fd.items()
    check_result(fd.set(key, value), frozen_items({**data, key: value}))
    if gone in data:
        model = dict(data)
        del model[gone]
        check_result(fd.delete(gone), frozen_items(model))
    else:
        with pytest.raises(KeyError) as info:
            fd.delete(gone)
        assert info.value.args == (gone,)
    assert fd.items() == before


@given(dicts, st.lists(st.tuples(keys, values), max_size=5))
def test_update_against_a_dict_model(data, pairs):
    fd = FrozenDict(data)
    model = dict(data)
    model.update(pairs)
    check_result(fd.update(pairs), frozen_items(model))
    check_result(fd.update(dict(pairs)), frozen_items({**data, **dict(pairs)}))
    check_result(fd.update(iter(pairs)), frozen_items(model))


@given(st.lists(keys, max_size=6), values)
def test_fromkeys_against_dict_fromkeys(source, value):
    result = FrozenDict.fromkeys(source, value)
    check_result(result, frozen_items(dict.fromkeys(source, value)))
    assert FrozenDict.fromkeys(source).items() == list(dict.fromkeys(source).items())


@pytest.mark.parametrize(
    "other",
    [{"b": [2]}, OrderedDict(b=[2]), FrozenDict({"b": [2]}), types.MappingProxyType({"b": [2]})],
    ids=["dict", "dict subclass", "FrozenDict", "Mapping"],
)
def test_or_takes_any_mapping_on_either_side(other):
    fd = FrozenDict({"a": 1, "b": 0})
    assert (fd | other).items() == [("a", 1), ("b", (2,))]
    assert (other | fd).items() == [("b", 0), ("a", 1)]
    merged = fd
    merged |= other
    assert merged.items() == [("a", 1), ("b", (2,))] and fd.items() == [("a", 1), ("b", 0)]


@pytest.mark.parametrize("other", [[("a", 1)], "ab", 1, None, {"a"}], ids=repr)
def test_or_with_anything_but_a_mapping_is_refused(other):
    fd = FrozenDict({"a": 1})
    assert fd.__or__(other) is NotImplemented and fd.__ror__(other) is NotImplemented
    with pytest.raises(TypeError, match="unsupported operand"):
        fd | other
    with pytest.raises(TypeError, match="unsupported operand"):
        other | fd


def test_derived_mappings_copy_instead_of_refreezing_or_rehashing():
    nested = freeze({"deep": [1, [2]]})
    keys = [UserKey(n) for n in range(4)]
    fd = FrozenDict([(k, nested) for k in keys] + [("t", (1, (2,)))])
    UserKey.hashes = 0
    derived = [fd.set("new", 1), fd.delete("t"), fd.update({"x": 1}), fd | {"x": 1}]
    assert UserKey.hashes == 0  # the stored keys were not hashed again
    for result in derived:
        assert all(result[k] is nested for k in keys)  # nor their values frozen again
    assert fd.set("new", 1)["t"] is fd["t"]


@pytest.mark.parametrize("x", [NULL_FROZEN_DICT, NullFrozenDict()], ids=["shared", "new"])
def test_a_null_mapping_derives_as_the_empty_mapping_it_reports(x):
    assert (x | {"a": 1}).items() == [("a", 1)] and ({"a": 1} | x).items() == [("a", 1)]
    assert x.set("a", 1).items() == [("a", 1)] and x.update([("a", 1)]).items() == [("a", 1)]
    with pytest.raises(KeyError):
        x.delete("__null__")
    assert type(x.set("a", 1)) is FrozenDict


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda fd: fd.set([1], 2), TypeError, "unhashable"),
        (lambda fd: fd.delete([1]), TypeError, "unhashable"),
        (lambda fd: fd.update([("a", 1, 2)]), ValueError, r"^too many values to unpack \(expected 2\)$"),
        (lambda fd: fd.update(5), TypeError, "not iterable"),
        (lambda fd: fd | {[1]: 2}.get, TypeError, "unhashable|unsupported"),
        (lambda fd: fd.set("a"), TypeError, r"^set\(\) takes exactly 2 positional arguments \(1 given\)$"),
        (lambda fd: fd.delete(), TypeError, r"^delete\(\) takes exactly 1 positional argument \(0 given\)$"),
        (lambda fd: fd.update(other=1, x=2), TypeError, r"^update\(\) got an unexpected keyword argument 'x'$"),
        (lambda fd: fd.copy(1), TypeError, r"^copy\(\) takes no arguments \(1 given\)$"),
        (lambda fd: FrozenDict.fromkeys(), TypeError, r"^fromkeys\(\) takes at least 1 positional argument"),
        (lambda fd: FrozenDict.fromkeys([[1]]), TypeError, "unhashable"),
    ],
)
def test_errors_leave_the_mapping_as_it_was(call, error, message):
    fd = FrozenDict({"a": 1})
    with pytest.raises(error, match=message):
        call(fd)
    assert fd.items() == [("a", 1)] and fd._fast_keys == {"a"}


def test_keyword_arguments():
    fd = FrozenDict({"a": 1})
    assert fd.set(key="b", value=2) == fd.set("b", 2) and fd.delete(key="a") == FrozenDict()
    assert fd.update(other={"b": 2}) == fd | {"b": 2}
    assert FrozenDict.fromkeys(iterable="ab", value=0) == FrozenDict({"a": 0, "b": 0})


def test_fromkeys_freezes_the_value_once_and_gives_a_subclass_its_type():
    result = FrozenDict.fromkeys("ab", [1])
    assert result["a"] == (1,) and result["a"] is result["b"]
    assert FrozenDict.fromkeys(iter(())) == FrozenDict() and type(FrozenDict().fromkeys("a")) is FrozenDict

    sub = Sub.fromkeys("ab", {"c": [1]})
    assert type(sub) is Sub and sub == FrozenDict({"a": {"c": (1,)}, "b": {"c": (1,)}})

    class Built(FrozenDict):
        calls = []

        def __init__(self, data=None):
            Built.calls.append(dict(data))

    assert type(Built.fromkeys("a", 1)) is Built and Built.calls == [{"a": 1}]


def test_copy_is_the_mapping_itself_except_for_subclasses():
    fd = FrozenDict({"a": [1]})
    assert fd.copy() is fd and NULL_FROZEN_DICT.copy() is NULL_FROZEN_DICT

    class Tagged(FrozenDict):
        pass

    tagged = Tagged({"a": [1]})
    tagged.note = "mine"
    copied = tagged.copy()
    assert type(copied) is Tagged and copied == tagged and copied is not tagged and not hasattr(copied, "note")

    class Null(NullFrozenDict):
        pass

    assert type(Null().copy()) is Null


def test_fromkeys_of_the_null_mapping_is_refused_by_its_constructor():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        NullFrozenDict.fromkeys("ab")


def test_reversed_matches_a_dict_model():
    data = {"b": 1, 3: 2, (1,): 3, None: 4}
    assert list(reversed(FrozenDict(data))) == list(reversed(data))
    assert list(reversed(FrozenDict(data).set("z", 0))) == ["z", *reversed(data)]


@pytest.mark.parametrize(
    "value, expected",
    [
        (freeze({"a": [1, {"b": (2, None)}]}), '{"a": [1, {"b": [2, null]}]}'),
        ([FrozenDict({"x": 1}), (FrozenDict(),)], '[{"x": 1}, [{}]]'),
        ({"k": FrozenDict([(1, "one")])}, '{"k": {"1": "one"}}'),
    ],
    ids=["nested", "in a list", "int keys"],
)
def test_json_dumps_with_thaw_as_default(value, expected):
    assert json.dumps(value, default=quartz_kit.thaw) == expected


def test_json_needs_its_own_answer_for_sets_and_the_null_mapping():
    # Sets are no JSON type: thaw gives a set back, and json asks again.
    with pytest.raises(RecursionError):
        json.dumps(freeze({"s": {1}}), default=thaw)

    def default(o):
        return sorted(o) if isinstance(o, (set, frozenset)) else thaw(o)

    assert json.dumps(freeze({"s": {1}}), default=default) == '{"s": [1]}'
    with pytest.raises(ValueError, match="Circular reference"):
        json.dumps(NULL_FROZEN_DICT, default=thaw)
