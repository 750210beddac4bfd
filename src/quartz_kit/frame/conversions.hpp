// Conversions between Python objects and native values, and the dictionary
// lookups that report errors.
//
// The integer conversions implement the package's argument-conversion rules
// (an int directly, anything else through __int__ or __index__) with the
// interpreter's own messages; they sit on hot paths, so they stay inline.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <limits>

#include "../platform.hpp"
#include "reference.hpp"

namespace qk {

// Keeps the low-order bits of the interpreter's hash as a native long.
using quartz_kit::narrow_hash;

inline PyObject* intern(const char* s) noexcept { return PyUnicode_InternFromString(s); }

// Dictionary lookups that report errors, for every Python version supported
// (the borrowed-reference lookups PyDict_GetItem and PyDict_GetItemString
// swallow errors raised by a key's __eq__ or __hash__). Like the
// interpreter's PyDict_GetItemRef: 1 with a new reference in *result, 0 with
// *result null when the key is absent, -1 with an exception set.
inline int dict_get(PyObject* dict, PyObject* key, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, result);
#else
    PyObject* found = PyDict_GetItemWithError(dict, key);  // borrowed
    *result = Py_XNewRef(found);
    return found ? 1 : (PyErr_Occurred() ? -1 : 0);
#endif
}

inline int dict_get_string(PyObject* dict, const char* key, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemStringRef(dict, key, result);
#else
    Ref name = Ref::steal(PyUnicode_FromString(key));
    if (!name) {
        *result = nullptr;
        return -1;
    }
    return dict_get(dict, name.get(), result);
#endif
}

// The integer value of `obj` for the package's integer conversions: an int
// is used directly, anything else goes through its __int__. Returns a new
// reference to an int, or null with TypeError "an integer is required" or
// "__int__ returned non-int (type ...)".
inline PyObject* integer_value(PyObject* obj) noexcept {
    if (PyLong_Check(obj)) [[likely]]
        return Py_NewRef(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    Ref as_int = Ref::steal(nb->nb_int(obj));
    if (as_int && !PyLong_Check(as_int.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(as_int.get())->tp_name);
        return nullptr;
    }
    return as_int.release();
}

// Unsigned machine-size conversion (`capacity` and the like). Returns
// (size_t)-1 with an exception set on failure; a negative value raises
// OverflowError "can't convert negative value to size_t".
inline size_t to_size_t(PyObject* obj) noexcept {
    if (PyLong_Check(obj)) [[likely]]
        return PyLong_AsSize_t(obj);
    Ref as_int = Ref::steal(integer_value(obj));
    return as_int ? PyLong_AsSize_t(as_int.get()) : static_cast<size_t>(-1);
}

// Native long conversion of a Python-level result, with the same rules.
// Returns -1 with an exception set on failure (-1 is also a valid value).
inline native_long to_long(PyObject* obj) noexcept {
    Ref as_int = Ref::steal(integer_value(obj));
    if (!as_int) return -1;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(as_int.get(), &overflow);
    if (value == -1 && !overflow && PyErr_Occurred()) return -1;
    if constexpr (sizeof(native_long) < sizeof(long))
        overflow |= value < std::numeric_limits<native_long>::min() || value > std::numeric_limits<native_long>::max();
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to long");
        return -1;
    }
    return static_cast<native_long>(value);
}

// Native int conversion with the same rules.
inline int to_int(PyObject* obj) noexcept {
    native_long value = to_long(obj);
    if (value == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        }
        return -1;
    }
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    return static_cast<int>(value);
}

// The errors of unpacking `found` values where `expected` were wanted.
QK_COLD void raise_unpack_error(Py_ssize_t expected, Py_ssize_t found) noexcept;

// Signed machine-size conversion through the object's index value, with the
// interpreter's own errors. Returns -1 with an exception set on failure.
inline Py_ssize_t to_ssize_t(PyObject* obj) noexcept {
    if (PyLong_CheckExact(obj)) [[likely]] {
        auto* as_long = reinterpret_cast<PyLongObject*>(obj);
        if (PyUnstable_Long_IsCompact(as_long)) return PyUnstable_Long_CompactValue(as_long);
        return PyLong_AsSsize_t(obj);
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return -1;
    return PyLong_AsSsize_t(index.get());
}

// A native long as a Python int (never fails on range; may fail on memory).
inline PyObject* from_long(native_long v) noexcept { return PyLong_FromLong(v); }

}  // namespace qk
