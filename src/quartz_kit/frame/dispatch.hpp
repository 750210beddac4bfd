// Optional-arguments records and override dispatch.
//
// The overridable methods of the native tables (FrozenDict.get, the queue's
// put and get, ...) look their own name up on an instance of a Python
// subclass when called natively without skip_dispatch, and run a Python-level
// override instead of the native body when one is found. dispatch() is the
// inline start of such a method: its test (may_override) keeps the native call
// of an exact type free of any look-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "../platform.hpp"
#include "function.hpp"

namespace qk {

// Native routines with optional arguments take a pointer to such a record
// (part of the native interface). Every routine of the package has at most
// one optional argument.
template <class T>
using OptArgs = quartz_kit::OptArgs<T>;

template <class T>
inline T opt_or(const OptArgs<T>* rec, T fallback) noexcept {
    return rec && rec->count > 0 ? rec->value : fallback;
}

// Whether a native method called without skip_dispatch must look for a
// Python-level override: only instances of Python subclasses, abstract types,
// or types with an instance dict can carry one.
inline bool may_override(PyObject* self) noexcept {
    PyTypeObject* t = Py_TYPE(self);
    return (t->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT)) != 0 || t->tp_dictoffset != 0;
}

// Whether `attr`, an attribute looked up on an instance, is the native
// method whose C function is `native` (a builtin method, or a bound
// quartz_kit.function).
bool is_native_method(PyObject* attr, void* native) noexcept;

// Looks `name` up on `self`. When the attribute is this type's own native
// method (`native`, the C function behind it), sets *result to nullptr and
// returns 0: the caller runs its native body. Otherwise calls the override
// with `args` and stores its result: returns 1. Returns -1 on error.
int dispatch_override(PyObject* self, PyObject* name, void* native, PyObject* const* args, size_t nargs,
                      PyObject** result) noexcept;

// The address of a routine as a plain pointer: the form in which the
// override test and the export records take it.
template <class F>
inline void* native_address(F* f) noexcept {
    return reinterpret_cast<void*>(f);
}

// The start of an overridable method of a native table: 0 (with *result
// null) when the native body is to run, because the caller set
// `skip_dispatch` or the instance cannot carry an override; otherwise as
// dispatch_override.
inline int dispatch(PyObject* self, int skip_dispatch, PyObject* name, void* native, PyObject* const* args,
                    size_t nargs, PyObject** result) noexcept {
    *result = nullptr;
    if (skip_dispatch || !may_override(self)) [[likely]]
        return 0;
    return dispatch_override(self, name, native, args, nargs, result);
}

}  // namespace qk
