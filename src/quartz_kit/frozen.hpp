// The native core of quartz_kit.frozen: the instance record of FrozenDict,
// the aliases of its published tables and records, and the plain predicates
// over keys, values and dicts that freezing, construction and thawing share.
// Nothing here runs Python code.
#pragma once

#include "utils.hpp"
#include "include/quartz_kit/frozen.hpp"

#include <cstddef>
#include <cstdint>

// The complete instance record of FrozenDict (and of NullFrozenDict, which
// adds nothing): the published head (BasicHashable's data, the table pointer,
// the hash record, the key set and the three caches), then the module's own
// field. After construction the keys of hash.data and the members of
// _fast_keys are the same objects (NullFrozenDict's initialisation replaces
// the data and keeps the set), and neither changes again. Once construction
// has returned, _fast_keys is None only after the cycle collector cleared the
// instance, which drops every reference and leaves an instance that behaves
// as an empty mapping (during construction it is None too, while nothing else
// can reach the instance).
struct quartz_kit::FrozenDict : quartz_kit::FrozenDictHead {
    int32_t key_kinds;  // non-zero only while every key is plain, their kinds (mapping_kinds) are
                        // compatible and the keys of hash.data are exactly those of the key set: a
                        // lookup of a compatible plain key then needs one probe of hash.data
};

namespace qk::frozen {

// The method tables and optional-arguments records are declared with the
// native interface.
using FrozenDictObject = quartz_kit::FrozenDict;
using GetOptArgs = quartz_kit::FrozenGetOptArgs;
using FreezeOptArgs = quartz_kit::FreezeOptArgs;
using FrozenDictVTable = quartz_kit::FrozenDictVTable;
using NullFrozenDictVTable = quartz_kit::NullFrozenDictVTable;

// None, an exact bool, an instance of str, bytes or int (type flags, so
// subclasses count), or a float or float subclass.
inline bool is_primitive_value(PyObject* obj) noexcept {
    if (obj == Py_None) return true;
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp == &PyBool_Type || tp == &PyFloat_Type) return true;
    unsigned long flags = tp->tp_flags;
    if (flags & (Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS | Py_TPFLAGS_LONG_SUBCLASS)) return true;
    // No class derives from float and from one of these (their instance
    // layouts conflict), so the containers skip the walk of their bases.
    const unsigned long not_float = Py_TPFLAGS_TUPLE_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_DICT_SUBCLASS |
                                    Py_TPFLAGS_BASE_EXC_SUBCLASS | Py_TPFLAGS_TYPE_SUBCLASS;
    return !(flags & not_float) && PyType_IsSubtype(tp, &PyFloat_Type);
}

// Plain keys are those whose hashing and equality run no Python code and
// cannot fail: exact str, int, bool, float, bytes and None, instances of
// subclasses of str, int and bytes that keep their base's hashing and
// comparison, and exact tuples of those (two levels deep). Looking a plain key
// up among compatible plain keys, in the key set or in the data dict, has no
// effect besides its answer, and both answer alike. A key's kinds say what it
// is made of; 0: not plain.
enum : int32_t { KEY_PLAIN = 1, KEY_STR = 2, KEY_INT = 4, KEY_BYTES = 8 };

// A subclass of str, int or bytes whose hash and rich comparison slots are
// still its base's: its instances hash and compare as the base's do. (A class
// that defines __eq__, __hash__ or any other comparison gets Python-level
// slots instead.)
inline int32_t subclass_key_kinds(PyTypeObject* tp) noexcept {
    PyTypeObject* base;
    int32_t kinds;
    if (PyType_FastSubclass(tp, Py_TPFLAGS_UNICODE_SUBCLASS)) {
        base = &PyUnicode_Type;
        kinds = KEY_PLAIN | KEY_STR;
    } else if (PyType_FastSubclass(tp, Py_TPFLAGS_LONG_SUBCLASS)) {
        base = &PyLong_Type;
        kinds = KEY_PLAIN | KEY_INT;
    } else if (PyType_FastSubclass(tp, Py_TPFLAGS_BYTES_SUBCLASS)) {
        base = &PyBytes_Type;
        kinds = KEY_PLAIN | KEY_BYTES;
    } else {
        return 0;
    }
    return tp->tp_hash == base->tp_hash && tp->tp_richcompare == base->tp_richcompare ? kinds : 0;
}

inline int32_t plain_key_kinds(PyObject* key, int depth = 2) noexcept {
    PyTypeObject* tp = Py_TYPE(key);
    if (tp == &PyUnicode_Type) return KEY_PLAIN | KEY_STR;
    if (tp == &PyLong_Type || tp == &PyBool_Type) return KEY_PLAIN | KEY_INT;
    if (tp == &PyFloat_Type || key == Py_None) return KEY_PLAIN;
    if (tp == &PyBytes_Type) return KEY_PLAIN | KEY_BYTES;
    if (tp != &PyTuple_Type) return subclass_key_kinds(tp);
    if (depth == 0) return 0;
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
inline int32_t mapping_kinds(int32_t all_keys) noexcept { return kinds_compatible(all_keys, all_keys) ? all_keys : 0; }

// What a pass over a dict's entries finds, without running Python code.
struct DictShape {
    int32_t kinds = KEY_PLAIN;     // mapping_kinds of the keys (0: not all plain, or clashing)
    bool primitive_values = true;  // every value is primitive: freezing leaves it as it is
};

inline DictShape dict_shape(PyObject* d) noexcept {
    DictShape shape;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) {
        int32_t kinds = plain_key_kinds(key);
        if (!kinds) return {0, false};
        shape.kinds |= kinds;
        // Exact str and int values, the usual ones, without the full test.
        PyTypeObject* tp = Py_TYPE(value);
        if (shape.primitive_values && tp != &PyUnicode_Type && tp != &PyLong_Type && !is_primitive_value(value))
            shape.primitive_values = false;
    }
    shape.kinds = mapping_kinds(shape.kinds);
    return shape;
}

}  // namespace qk::frozen
