// The argument parser and the argument errors of Python-facing functions.
//
// Every Python-facing function and method takes its arguments through these
// (METH_FASTCALL | METH_KEYWORDS, or a tuple and a dict for tp_new and
// tp_init), so the package's argument errors read the same everywhere. The
// checks are inline, so that a well-formed call costs little more than a
// look at its argument count; the message formatting is out of line.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "../platform.hpp"
#include "conversions.hpp"
#include "errors.hpp"

namespace qk {

// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
QK_COLD void raise_argtuple_invalid(const char* func, bool exact, Py_ssize_t min, Py_ssize_t max,
                                    Py_ssize_t found) noexcept;

// TypeError "%.200s() takes no keyword arguments".
QK_COLD void raise_no_keywords(const char* func) noexcept;

// For methods that take no arguments: positional and keyword arguments are
// refused with the package's wording. Returns false with TypeError set.
inline bool check_no_args(const char* func, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs != 0) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", func, "takes no arguments", nargs);
        return false;
    }
    if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) [[unlikely]] {
        raise_no_keywords(func);
        return false;
    }
    return true;
}

// For functions taking exactly one positional-only argument.
inline bool check_one_arg(const char* func, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) [[unlikely]] {
        raise_no_keywords(func);
        return false;
    }
    if (nargs != 1) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", func, "takes exactly one argument", nargs);
        return false;
    }
    return true;
}

// For initialisers taking no arguments, called with a tuple and a dict.
inline bool check_no_args_tuple(const char* func, PyObject* args, PyObject* kwds) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs != 0) {
        raise_argtuple_invalid(func, true, 0, 0, nargs);
        return false;
    }
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func);
            return false;
        }
    }
    pos = 0;
    PyDict_Next(kwds, &pos, &key, &value);
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
    return false;
}

// For arguments declared as exactly `str`. With `none_ok` None is admitted
// too: the Python-facing methods, whose parser never leaves an argument null
// (so the common call tests no null). Without it null is refused as well, as
// native callers of a table's slots may pass it.
inline bool check_exact_str(PyObject* obj, const char* argname, bool none_ok = true) noexcept {
    if (none_ok ? PyUnicode_CheckExact(obj) || obj == Py_None : obj && PyUnicode_CheckExact(obj)) [[likely]]
        return true;
    raise_argument_type(argname, "str", obj);
    return false;
}

// A function signature: `N` parameter names, the first `max_positional` of
// which may be passed by position, the first `required` of which must be
// supplied; the rest are keyword-only. Declare one static instance per
// function. Positional-only calls touch nothing but the argument array.
template <size_t N>
struct Signature {
    const char* func;
    const char* names[N];
    Py_ssize_t max_positional;
    Py_ssize_t required;
    PyObject* interned[N] = {};  // created on the first call with keywords

    // Fills `out` with borrowed references (nullptr where not supplied).
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* (&out)[N]) noexcept {
        if (!kwnames && nargs >= required && nargs <= max_positional) [[likely]] {
            // the common call: positional arguments only, and the right number of them
            for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(N); ++i) out[i] = i < nargs ? args[i] : nullptr;
            return true;
        }
        if (nargs > max_positional) [[unlikely]] {
            raise_argtuple_invalid(func, required == max_positional, required, max_positional, nargs);
            return false;
        }
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(N); ++i) out[i] = i < nargs ? args[i] : nullptr;
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t j = 0; j < nkw; ++j)
                if (!take_keyword(PyTuple_GET_ITEM(kwnames, j), args[nargs + j], nargs, out)) return false;
        }
        return check_required(nargs, out);
    }

    // The same for a call given as a tuple and a dict (tp_new, tp_init).
    bool parse_tuple(PyObject* args, PyObject* kwds, PyObject* (&out)[N]) noexcept {
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (nargs > max_positional) [[unlikely]] {
            raise_argtuple_invalid(func, required == max_positional, required, max_positional, nargs);
            return false;
        }
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(N); ++i)
            out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
        if (kwds) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwds, &pos, &key, &value))
                if (!take_keyword(key, value, nargs, out)) return false;
        }
        return check_required(nargs, out);
    }

private:
    bool take_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject* (&out)[N]) noexcept {
        if (!PyUnicode_Check(key)) [[unlikely]] {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func);
            return false;
        }
        if (!interned[0] && !intern_names()) return false;
        Py_ssize_t found = -1;
        for (size_t i = 0; i < N; ++i)  // interned identity first: the common case
            if (interned[i] == key) {
                found = static_cast<Py_ssize_t>(i);
                break;
            }
        if (found < 0)
            for (size_t i = 0; i < N; ++i)
                if (PyUnicode_Compare(interned[i], key) == 0) {
                    found = static_cast<Py_ssize_t>(i);
                    break;
                }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
            return false;
        }
        if (found < nargs || out[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", func, key);
            return false;
        }
        out[found] = value;
        return true;
    }

    bool check_required(Py_ssize_t nargs, PyObject* (&out)[N]) noexcept {
        for (Py_ssize_t i = nargs; i < required; ++i)
            if (!out[i]) [[unlikely]] {
                raise_argtuple_invalid(func, required == max_positional, required, max_positional, nargs);
                return false;
            }
        return true;
    }

    // All or nothing: the table is published only once every name is
    // interned, so a failure part-way (MemoryError) leaves it empty for the
    // next keyword call to fill, never half-filled.
    bool intern_names() noexcept {
        Ref made[N];
        for (size_t i = 0; i < N; ++i) {
            made[i] = Ref::steal(intern(names[i]));
            if (!made[i]) return false;
        }
        for (size_t i = 0; i < N; ++i) interned[i] = made[i].release();  // kept for the life of the process
        return true;
    }
};

}  // namespace qk
