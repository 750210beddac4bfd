// Native keys of the LRU cache core and the comparison of key objects: decided
// without the interpreter for the primitives it can compare itself, through
// it (which may run Python code that changes the cache) for everything else.
#pragma once

#include "recency_map_records.hpp"

namespace qk::lru {

// A native key equal to EMPTY_KEY would read as an empty slot; such keys are
// filed under EMPTY_KEY with its sign bit flipped instead. With EMPTY_KEY 0
// (the hash of 0, 0.0, False and "") that is the most negative native long,
// which no int hashes to where the native long is 64 bits wide; any value
// would be correct, as equal native keys are always told apart by equality.
inline native_long slot_key(native_long key) noexcept {
    constexpr native_ulong sign = native_ulong{1} << (NATIVE_LONG_BITS - 1);
    return key == empty_key() ? static_cast<native_long>(static_cast<native_ulong>(key) ^ sign) : key;
}

// The answer of a comparison made without the interpreter: equal, unequal,
// or undecided (only the interpreter's comparison can tell).
enum class Match { unequal, equal, undecided };

inline Match match_if(bool equal) noexcept { return equal ? Match::equal : Match::unequal; }

// Exact str objects compare by content; str.__eq__ cannot be overridden, so
// this gives the same answer as the rich comparison without calling it.
inline bool exact_str_equal(PyObject* a, PyObject* b) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

inline bool exact_bytes_equal(PyObject* a, PyObject* b) noexcept {
    Py_ssize_t n = PyBytes_GET_SIZE(a);
    return n == PyBytes_GET_SIZE(b) &&
           std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<size_t>(n)) == 0;
}

inline bool is_exact_integer(PyTypeObject* t) noexcept { return t == &PyLong_Type || t == &PyBool_Type; }

// Exact int (or bool) objects compare by value: their comparison cannot be
// overridden, runs no Python code and cannot fail. Keys computed at the call
// site are equal ints but other objects than the stored ones (memoised
// arguments above all): a hit on one costs fewer instructions this way than
// through the guarded rich comparison (docs/design.md, recency_map).
inline bool exact_int_equal(PyObject* a, PyObject* b) noexcept {
    auto* la = reinterpret_cast<PyLongObject*>(a);
    auto* lb = reinterpret_cast<PyLongObject*>(b);
    if (PyUnstable_Long_IsCompact(la) && PyUnstable_Long_IsCompact(lb))
        return PyUnstable_Long_CompactValue(la) == PyUnstable_Long_CompactValue(lb);
#if defined(_PyLong_NON_SIZE_BITS) && defined(_PyLong_SIGN_MASK)
    // Larger ones by their representation, which the two functions above
    // read too: sign and digit count in lv_tag (beside a flag bit), then the
    // digits, normalised (no leading zero digit), so equal values have equal
    // digits: a few instructions where long_richcompare takes several dozen.
    const uintptr_t ta = la->long_value.lv_tag;
    const uintptr_t tb = lb->long_value.lv_tag;
    const uintptr_t digits = ta >> _PyLong_NON_SIZE_BITS;
    if (digits != tb >> _PyLong_NON_SIZE_BITS || (ta & _PyLong_SIGN_MASK) != (tb & _PyLong_SIGN_MASK)) return false;
    for (uintptr_t i = 0; i < digits; ++i)
        if (la->long_value.ob_digit[i] != lb->long_value.ob_digit[i]) return false;
    return true;
#else
    PyObject* r = PyLong_Type.tp_richcompare(a, b, Py_EQ);
    bool equal = r == Py_True;
    Py_XDECREF(r);
    return equal;
#endif
}

// An exact int (or bool) and an exact float, equal when the float's value is
// the integer's (1 == 1.0 and they hash alike). Decided here for integers
// that convert to a double exactly; larger ones are left to the interpreter.
inline Match int_float_equal(PyObject* i, PyObject* f) noexcept {
    auto* l = reinterpret_cast<PyLongObject*>(i);
    constexpr int64_t exact = int64_t{1} << 53;
    if (!PyUnstable_Long_IsCompact(l)) return Match::undecided;
    const int64_t v = PyUnstable_Long_CompactValue(l);
    if (v > exact || v < -exact) return Match::undecided;
    return match_if(static_cast<double>(v) == PyFloat_AS_DOUBLE(f));
}

// Tuples nested deeper than this are left to the interpreter.
inline constexpr unsigned MAX_KEY_NESTING = 4;

inline Match primitive_equal(PyObject* a, PyObject* b, unsigned depth) noexcept;

// Item by item, as the interpreter compares tuples: the first unequal pair
// decides, and it is reached without Python code only if every pair before it
// was decided here; an undecided pair leaves the whole comparison undecided.
QK_NOINLINE inline Match exact_tuple_equal(PyObject* a, PyObject* b, unsigned depth) noexcept {
    const Py_ssize_t n = PyTuple_GET_SIZE(a);
    if (n != PyTuple_GET_SIZE(b)) return Match::unequal;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Match m = primitive_equal(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i), depth);
        if (m != Match::equal) return m;
    }
    return Match::equal;
}

// Equality of two key objects decided without the interpreter where that is
// exact: the same object (equal, as for the interpreter's containment tests,
// even a NaN), or exact str, bytes, int, bool and float objects and tuples of
// them, whose comparisons cannot be overridden, run no Python code and cannot
// fail. Ints, bools and floats compare by value across their types (1 == 1.0
// == True, -0.0 == 0.0, a NaN equals no other object). Every other pair,
// mixed ones such as str and bytes included (their comparison may warn), is
// undecided.
inline Match primitive_equal(PyObject* a, PyObject* b, unsigned depth) noexcept {
    if (a == b) return Match::equal;
    PyTypeObject* ta = Py_TYPE(a);
    PyTypeObject* tb = Py_TYPE(b);
    if (ta == tb) {
        if (ta == &PyUnicode_Type) return match_if(exact_str_equal(a, b));
        if (ta == &PyLong_Type) return match_if(exact_int_equal(a, b));
        if (ta == &PyFloat_Type) return match_if(PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b));
        if (ta == &PyBytes_Type) return match_if(exact_bytes_equal(a, b));
        if (ta == &PyTuple_Type) return depth > 0 ? exact_tuple_equal(a, b, depth - 1) : Match::undecided;
        if (ta == &PyBool_Type) return Match::unequal;  // False and True, the only two
        return Match::undecided;
    }
    const bool int_a = is_exact_integer(ta);
    const bool int_b = is_exact_integer(tb);
    if (int_a && int_b) return match_if(exact_int_equal(a, b));
    if (int_a && tb == &PyFloat_Type) return int_float_equal(a, b);
    if (int_b && ta == &PyFloat_Type) return int_float_equal(b, a);
    return Match::undecided;
}

// The interpreter's comparison of two key objects. May run Python code.
QK_NOINLINE inline int key_objects_compare(CacheCore* c, PyObject* stored, PyObject* key) noexcept {
    // The stored key may be removed by the comparison itself: hold it.
    Py_INCREF(stored);
    ++c->comparing;
    int r = PyObject_RichCompareBool(stored, key, Py_EQ);
    Py_DECREF(stored);  // may run a finaliser: still counted as comparing
    --c->comparing;
    if (r < 0) add_traceback("quartz_kit.recency_map.key_equals");
    return r;
}

// A lookup restarts when a key comparison changed the table under it; a
// comparison that keeps changing it (say, deleting and re-inserting another
// key every time) would restart it forever, so after this many restarts the
// lookup gives up with RuntimeError.
inline constexpr unsigned MAX_PROBE_RESTARTS = 16;

QK_COLD inline void raise_mutated_during_lookup() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "LRUCache mutated during a key comparison");
}

// What comparing the key object of a live slot whose native key matched (the
// rest of key_equals) found: the same key, another one, an exception (set),
// or a table that Python code changed meanwhile (the lookup starts again).
enum class Seen { other, same, failed, changed };

QK_NOINLINE inline Seen compare_through_interpreter(CacheCore* c, PyObject* stored, PyObject* key) noexcept {
    const uint64_t version = c->version;
    const int eq = key_objects_compare(c, stored, key);
    if (eq < 0) [[unlikely]]
        return Seen::failed;
    if (c->version != version) [[unlikely]]
        return Seen::changed;
    return eq ? Seen::same : Seen::other;
}

inline Seen compare_keys(CacheCore* c, PyObject* stored, PyObject* key) noexcept {
    const Match m = primitive_equal(stored, key, MAX_KEY_NESTING);
    if (m != Match::undecided) [[likely]]
        return m == Match::equal ? Seen::same : Seen::other;
    return compare_through_interpreter(c, stored, key);
}

// A key known by its native key and an equality test rather than by a key
// object (LRUCache's `_get_matching`). The lookups take it where they take a
// key object (the probe's Key): every comparison goes through the test, as
// through the interpreter, since it may run Python code.
struct KeyTest {
    quartz_kit::LRUCacheKeyMatch equal;
    void* context;
};

inline Match primitive_equal(PyObject*, const KeyTest*, unsigned) noexcept { return Match::undecided; }

QK_NOINLINE inline Seen compare_keys(CacheCore* c, PyObject* stored, const KeyTest* key) noexcept {
    const uint64_t version = c->version;
    // Held as key_objects_compare holds it.
    Py_INCREF(stored);
    ++c->comparing;
    const int eq = key->equal(key->context, stored);
    Py_DECREF(stored);
    --c->comparing;
    if (eq < 0) [[unlikely]] {
        add_traceback("quartz_kit.recency_map.key_equals");
        return Seen::failed;
    }
    if (c->version != version) [[unlikely]]
        return Seen::changed;
    return eq ? Seen::same : Seen::other;
}

}  // namespace qk::lru
