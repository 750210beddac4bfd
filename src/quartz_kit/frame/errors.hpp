// Error exits, traceback entries, notes and errors raised during destruction.
//
// Every native routine an error passes through adds a traceback entry named
// by its qualified name, so that a failure inside the package reads like one
// in Python code. The entries' code objects are cached per (name, line) in
// errors.cpp: error paths such as a KeyError from __getitem__ can be hot in
// user code. Everything here but the destruction guard (a template) is
// compiled once, out of line, in the frame library: error paths add no code
// to the hot paths that call them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../common.hpp"
#include "../platform.hpp"
#include "reference.hpp"

namespace qk {

// Adds a traceback entry named `qualname` (a string literal) to the pending
// exception, at the caller's source line. Failures while building the entry
// are swallowed: the original error matters more.
QK_COLD void add_traceback(const char* qualname, source_location loc = source_location::current()) noexcept;

// Error exits that add the routine's traceback entry (at the caller's line)
// and return the routine's failure value: `return qk::fail("quartz_kit.x.f");`.
QK_COLD PyObject* fail(const char* qualname, source_location loc = source_location::current()) noexcept;

// The same for routines returning a status: FUNC_FAILURE of quartz_kit.common.
QK_COLD Py_ssize_t fail_status(const char* qualname, source_location loc = source_location::current()) noexcept;

// The same for routines whose failure value is another one (-1 of a slot
// returning int, false, a sentinel): `return qk::fail_as(-1, "quartz_kit.x.f");`.
// Inline, so that the caller's compiler sees the value returned; the call of
// the cold add_traceback keeps the path out of the hot code.
template <class T>
QK_ALWAYS_INLINE T fail_as(T failure, const char* qualname, source_location loc = source_location::current()) noexcept {
    add_traceback(qualname, loc);
    return failure;
}

// Raises KeyError(key). The key is wrapped in a one-item tuple of arguments,
// so that a tuple key is the exception's one argument rather than its args.
QK_COLD void raise_key_error(PyObject* key) noexcept;

// Raises the TypeError of an argument of the wrong type, in the wording of
// the package's generated argument checks.
QK_COLD void raise_argument_type(const char* name, const char* expected, PyObject* got) noexcept;

// Attaches `note` (BaseException.add_note) to the pending exception: a line
// under the message that tells the user what to do. A failure to attach it is
// swallowed, so the original exception is what propagates.
QK_COLD void add_note(const char* note) noexcept;

// Reports the pending exception as unraisable under `where`.
QK_COLD void write_unraisable(const char* where) noexcept;

// Runs `release` with any pending exception set aside; an error raised
// meanwhile is reported as unraisable under `where` ("<type>.__dealloc__").
template <class F>
inline void dealloc_guarded(const char* where, F&& release) noexcept {
    PyObject* saved = PyErr_GetRaisedException();
    release();
    if (PyErr_Occurred()) write_unraisable(where);
    PyErr_SetRaisedException(saved);
}

}  // namespace qk
