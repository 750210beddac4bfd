"""What type checkers infer for quartz_kit.frozen (checked with mypy --strict and pyright)."""

from typing import Any, assert_type

from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, NullFrozenDict, freeze, is_primitive, thaw

# Construction keeps the key type, and the value type where freezing keeps it.
assert_type(FrozenDict({"a": 1}), FrozenDict[str, int])
assert_type(FrozenDict({"a": 1.5, "b": 2}), FrozenDict[str, float])
assert_type(FrozenDict({1: "x"}), FrozenDict[int, str])
pairs: list[tuple[str, bytes]] = [("a", b"x")]
assert_type(FrozenDict(pairs), FrozenDict[str, bytes])
assert_type(FrozenDict({"a": [1]}), FrozenDict[str, Any])  # the list becomes a tuple
assert_type(FrozenDict({"a": FrozenDict({"b": 1})}), FrozenDict[str, FrozenDict[str, int]])
assert_type(FrozenDict(), FrozenDict[Any, Any])

fd = FrozenDict({"a": 1})
assert_type(fd["a"], int)
assert_type(fd.get("a"), int | None)
assert_type(fd.get("a", "none"), int | str)
assert_type(fd.keys(), list[str])
assert_type(fd.values(), list[int])
assert_type(fd.items(), list[tuple[str, int]])
assert_type(fd.get_hash(), int)
assert_type(list(reversed(fd)), list[str])

# Derived mappings widen to what they may hold.
assert_type(fd.set("b", "two"), FrozenDict[str, int | str])
assert_type(fd.set(2, 3), FrozenDict[str | int, int])
assert_type(fd.delete("a"), FrozenDict[str, int])
assert_type(fd.update({"b": 2.5}), FrozenDict[str, int | float])
int_pairs: list[tuple[int, int]] = [(1, 2)]
assert_type(fd.update(int_pairs), FrozenDict[str | int, int])
assert_type(fd | {"b": None}, FrozenDict[str, int | None])
assert_type({"b": None} | fd, FrozenDict[str, None | int])
assert_type(fd.copy(), FrozenDict[str, int])
assert_type(FrozenDict.fromkeys(["a", "b"]), FrozenDict[str, None])
assert_type(FrozenDict.fromkeys("ab", 0), FrozenDict[str, int])
numbers: list[int] = [1, 2]
assert_type(FrozenDict.fromkeys(numbers, [0]), FrozenDict[int, Any])

# freeze() infers what it can.
assert_type(freeze({"a": 1}), FrozenDict[str, int])
assert_type(freeze({"a": [1]}), FrozenDict[str, Any])
assert_type(freeze({"a": fd}), FrozenDict[str, FrozenDict[str, int]])
assert_type(freeze([1, 2]), tuple[int, ...])
assert_type(freeze(("a", "b")), tuple[str, ...])
assert_type(freeze([[1]]), tuple[Any, ...])
assert_type(freeze({1, 2}), frozenset[int])
assert_type(freeze("s"), str)
assert_type(freeze(None), None)
assert_type(freeze(fd), FrozenDict[str, int])
assert_type(is_primitive(1), bool)

# thaw() gives the plain containers back.
assert_type(thaw(fd), dict[str, Any])
assert_type(thaw((1, 2)), list[Any])
assert_type(thaw(frozenset({1})), set[int])
assert_type(thaw(3), int)
assert_type(thaw(NULL_FROZEN_DICT), NullFrozenDict)

# The null mapping.
assert_type(NULL_FROZEN_DICT.keys(), tuple[str])
assert_type(NULL_FROZEN_DICT["anything"], None)
assert_type(NullFrozenDict().items(), tuple[tuple[str, None]])
