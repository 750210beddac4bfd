// Declarations of quartz_kit.frozen: the instance layout and native method
// tables of FrozenDict and NullFrozenDict, the optional-arguments records of
// the freezing routines, and the type predicates those routines share.
#pragma once

#include "utils.hpp"

#include <cstddef>
#include <cstdint>

namespace qk::frozen {

struct FrozenDictObject;

// Optional arguments of `get`/`_get` (default) and of `c_freeze` and
// `to_frozen_dict` (return_items): a 32-bit count, then the value.
using GetOptArgs = OptArgs<PyObject*>;
using FreezeOptArgs = OptArgs<int32_t>;
static_assert(offsetof(FreezeOptArgs, value) == 4 && sizeof(FreezeOptArgs) == 8);

// FrozenDict's native method table, in its published slot order. Object
// results are new references (null on failure); `_contains`, `get_hash`,
// `_eq` and `_ne` return 0 with an exception set on failure. The slots taking
// `skip_dispatch` look for a Python-level override when it is 0.
struct FrozenDictVTable {
    PyObject* (*_get)(FrozenDictObject* self, PyObject* key, GetOptArgs* optional_args);
    PyObject* (*get)(FrozenDictObject* self, PyObject* key, int skip_dispatch, GetOptArgs* optional_args);
    PyObject* (*keys)(FrozenDictObject* self, int skip_dispatch);
    PyObject* (*values)(FrozenDictObject* self, int skip_dispatch);
    PyObject* (*items)(FrozenDictObject* self, int skip_dispatch);
    int (*_contains)(FrozenDictObject* self, PyObject* key);
    native_long (*get_hash)(FrozenDictObject* self, int skip_dispatch);
    int (*_eq)(FrozenDictObject* self, PyObject* other);
    int (*_ne)(FrozenDictObject* self, PyObject* other);
};

// NullFrozenDict's table: FrozenDict's nine slots (keys, values and items
// replaced), then its own. `_compute_hash` always fails (0, exception set).
struct NullFrozenDictVTable {
    FrozenDictVTable base;
    native_long (*_compute_hash)(FrozenDictObject* self, int skip_dispatch);
};

// Instance data of FrozenDict (and of NullFrozenDict, which adds nothing).
// After construction the keys of hash.data and the members of _fast_keys are
// the same objects, and neither changes again; the three caches go from None
// to their list once. A mapping whose keys are all plain makes its key set on
// first need: until then the data dict answers for it (same answer, no side
// effects). Clearing by the cycle collector drops every reference and leaves
// an instance that behaves as an empty mapping.
struct FrozenDictObject {
    BasicHashableObject base;      // quartz_kit.utils.BasicHashable's instance data
    const FrozenDictVTable* vtab;  // the instance type's table; never null after allocation
    HashCache hash;                // cached hash, entry count and the data dict of keys to frozen values
    PyObject* _fast_keys;          // set of exactly the keys of hash.data; None while hash.data is null (construction
                                   // unfinished, cleared) and, with key_kinds set, until the set is first needed
    PyObject* _keys;               // None, or the list of keys that keys() built
    PyObject* _values;             // None, or the list of values that values() built
    PyObject* _items;              // None, or the list of (key, value) tuples that items() built
    int32_t key_kinds;             // non-zero only while every key is plain, their kinds (mapping_kinds) are
                                   // compatible and the keys of hash.data are exactly those of the key set: a
                                   // lookup of a compatible plain key then needs one probe of hash.data
};

// None, an exact bool, an instance of str, bytes or int (type flags, so
// subclasses count), or a float or float subclass.
inline bool is_primitive_value(PyObject* obj) noexcept {
    if (obj == Py_None) return true;
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp == &PyBool_Type) return true;
    if (PyType_HasFeature(tp, Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS | Py_TPFLAGS_LONG_SUBCLASS))
        return true;
    return tp == &PyFloat_Type || PyType_IsSubtype(tp, &PyFloat_Type);
}

// Plain keys are those whose hashing and equality run no Python code and
// cannot fail: exact str, int, bool, float, bytes and None, and exact tuples
// of those (two levels deep). Looking a plain key up among compatible plain
// keys, in the key set or in the data dict, has no effect besides its answer,
// and both answer alike. A key's kinds say what it is made of; 0: not plain.
enum : int32_t { KEY_PLAIN = 1, KEY_STR = 2, KEY_INT = 4, KEY_BYTES = 8 };

inline int32_t plain_key_kinds(PyObject* key, int depth = 2) noexcept {
    PyTypeObject* tp = Py_TYPE(key);
    if (tp == &PyUnicode_Type) return KEY_PLAIN | KEY_STR;
    if (tp == &PyLong_Type || tp == &PyBool_Type) return KEY_PLAIN | KEY_INT;
    if (tp == &PyFloat_Type || key == Py_None) return KEY_PLAIN;
    if (tp == &PyBytes_Type) return KEY_PLAIN | KEY_BYTES;
    if (tp != &PyTuple_Type || depth == 0) return 0;
    int32_t kinds = KEY_PLAIN;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(key); i < n; ++i) {
        int32_t item = plain_key_kinds(PyTuple_GET_ITEM(key, i), depth - 1);
        if (!item) return 0;
        kinds |= item;
    }
    return kinds;
}

// Whether keys of kinds `a` may meet keys of kinds `b` in a probe without
// running Python code: comparing bytes with str or int can warn (python -b).
inline bool kinds_compatible(int32_t a, int32_t b) noexcept {
    const int32_t text_or_int = KEY_STR | KEY_INT;
    return a && b && !((a & KEY_BYTES) && (b & text_or_int)) && !((b & KEY_BYTES) && (a & text_or_int));
}

// The kinds of a whole key set from the union of its keys' kinds (0 when one
// was not plain): 0 too when its own keys could not meet quietly.
inline int32_t mapping_kinds(int32_t all_keys) noexcept {
    return kinds_compatible(all_keys, all_keys) ? all_keys : 0;
}

}  // namespace qk::frozen
