// The module frame shared by every quartz_kit extension module.
//
// Header-only on purpose: each extension is its own shared object, built with
// hidden visibility, so each gets a private copy of this code and of the inline
// variables below (notably the bound constants of quartz_kit.common).
//
// Conventions used throughout the package:
//   * Routines returning PyObject* return a new reference, or nullptr with a
//     Python exception set.
//   * Routines returning a native value return a sentinel with an exception
//     set; callers test PyErr_Occurred() because the sentinel is also a value.
//   * No C++ exception crosses any boundary (built with -fno-exceptions).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstring>
#include <utility>

#include "common.hpp"
#include "platform.hpp"

namespace qk {

// ---------------------------------------------------------------------------
// Owning reference
// ---------------------------------------------------------------------------

// Owns at most one strong reference. steal() adopts a reference the caller
// already owns, borrow() takes a new one; release() hands the reference back.
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // Drops the current reference (last, so a finaliser sees a consistent Ref).
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = std::exchange(p_, stolen);
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Traceback entries
// ---------------------------------------------------------------------------

namespace detail {

struct TracebackSite {
    const char* name;    // compared by identity only (names are string literals); co_name otherwise
    unsigned line;
    PyCodeObject* code;  // owned for the life of the process
};

// Code objects are cached per (name, line): error paths such as a KeyError from
// __getitem__ can be hot in user code, and building a code object each time
// would dominate them. The table never frees its entries (process lifetime).
inline TracebackSite traceback_sites[256];
inline size_t traceback_site_count = 0;
inline PyObject* traceback_globals = nullptr;

// "quartz_kit/<file>" for the path of a source file (all of them live in
// src/quartz_kit), with either separator, so that entries read the same
// whatever the build machine's layout or operating system.
inline void short_file_name(const char* path, char (&out)[128]) noexcept {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::snprintf(out, sizeof out, "quartz_kit/%s", base);
}

inline PyCodeObject* traceback_code(const char* name, const source_location& loc) noexcept {
    unsigned line = loc.line();
    for (size_t i = 0; i < traceback_site_count; ++i) {
        TracebackSite& s = traceback_sites[i];
        if (s.line == line && (s.name == name || PyUnicode_CompareWithASCIIString(s.code->co_name, name) == 0)) {
            Py_INCREF(s.code);
            return s.code;
        }
    }
    char file[128];
    short_file_name(loc.file_name(), file);
    PyCodeObject* code = PyCode_NewEmpty(file, name, static_cast<int>(line));
    if (code && traceback_site_count < sizeof(traceback_sites) / sizeof(traceback_sites[0])) {
        Py_INCREF(code);
        traceback_sites[traceback_site_count++] = {name, line, code};
    }
    return code;
}

}  // namespace detail

// Adds a traceback entry named `qualname` (a string literal) to the pending
// exception, at the caller's source line. Failures while building the entry
// are swallowed: the original error matters more. Kept out of line so that
// error paths add no code to the hot paths.
QK_COLD inline void add_traceback(
    const char* qualname, source_location loc = source_location::current()) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (!detail::traceback_globals) detail::traceback_globals = PyDict_New();
    PyCodeObject* code = detail::traceback_globals ? detail::traceback_code(qualname, loc) : nullptr;
    PyFrameObject* frame = nullptr;
    if (code) {
        frame = PyFrame_New(PyThreadState_Get(), code, detail::traceback_globals, nullptr);
        Py_DECREF(code);
    }
    if (!frame) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// Error exits that add the routine's traceback entry (at the caller's line)
// and return the routine's failure value: `return qk::fail("quartz_kit.x.f");`.
QK_COLD inline PyObject* fail(
    const char* qualname, source_location loc = source_location::current()) noexcept {
    add_traceback(qualname, loc);
    return nullptr;
}

// The same for routines returning a status: FUNC_FAILURE of quartz_kit.common.
QK_COLD inline Py_ssize_t fail_status(
    const char* qualname, source_location loc = source_location::current()) noexcept {
    add_traceback(qualname, loc);
    return *common.FUNC_FAILURE;
}

// Attaches `note` (BaseException.add_note) to the pending exception: a line
// under the message that tells the user what to do. A failure to attach it is
// swallowed, so the original exception is what propagates.
QK_COLD inline void add_note(const char* note) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    PyObject* text = PyUnicode_FromString(note);
    PyObject* done = text ? PyObject_CallMethod(exc, "add_note", "O", text) : nullptr;
    Py_XDECREF(text);
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
    PyErr_SetRaisedException(exc);
}

// The note under every refusal to pickle or copy one of the package's types,
// and the one for subclasses made in Python, which enable_pickling() leaves
// alone (its reducers are registered for the exact types).
inline constexpr const char PICKLING_NOTE[] = "call quartz_kit.enable_pickling() once to allow it";
inline constexpr const char SUBCLASS_PICKLING_NOTE[] =
    "quartz_kit.enable_pickling() covers the package's own types, not subclasses: define __reduce__ on the "
    "subclass to allow it";

// A METH_FASTCALL (| METH_KEYWORDS) function as the PyCFunction a method table holds.
template <class F>
constexpr PyCFunction as_method(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// ---------------------------------------------------------------------------
// Small conversions
// ---------------------------------------------------------------------------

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
    PyObject* name = PyUnicode_FromString(key);
    if (!name) {
        *result = nullptr;
        return -1;
    }
    int found = dict_get(dict, name, result);
    Py_DECREF(name);
    return found;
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
    PyObject* as_int = nb->nb_int(obj);
    if (as_int && !PyLong_Check(as_int)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(as_int)->tp_name);
        Py_CLEAR(as_int);
    }
    return as_int;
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
inline void raise_unpack_error(Py_ssize_t expected, Py_ssize_t found) noexcept {
    if (found > expected)
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    else
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
}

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

// ---------------------------------------------------------------------------
// Argument errors and the argument parser
// ---------------------------------------------------------------------------

inline void raise_argtuple_invalid(const char* func, bool exact, Py_ssize_t min, Py_ssize_t max,
                                   Py_ssize_t found) noexcept {
    const char* more_or_less;
    Py_ssize_t expected;
    if (found < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func,
                 more_or_less, expected, expected == 1 ? "" : "s", found);
}

// For methods that take no arguments: positional and keyword arguments are
// refused with the package's wording. Returns false with TypeError set.
inline bool check_no_args(const char* func, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs != 0) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", func, "takes no arguments", nargs);
        return false;
    }
    if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", func, "takes no keyword arguments");
        return false;
    }
    return true;
}

// For functions taking exactly one positional-only argument.
inline bool check_one_arg(const char* func, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", func, "takes no keyword arguments");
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

// For arguments declared as exactly `str` (optionally admitting None).
inline bool check_exact_str(PyObject* obj, const char* argname, bool none_ok = true) noexcept {
    if (PyUnicode_CheckExact(obj) || (none_ok && obj == Py_None)) [[likely]]
        return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 "str", Py_TYPE(obj)->tp_name);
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
        PyObject* made[N];
        for (size_t i = 0; i < N; ++i) {
            made[i] = intern(names[i]);
            if (!made[i]) {
                for (size_t j = 0; j < i; ++j) Py_DECREF(made[j]);
                return false;
            }
        }
        for (size_t i = 0; i < N; ++i) interned[i] = made[i];  // kept for the life of the process
        return true;
    }
};

// ---------------------------------------------------------------------------
// Optional-arguments records and override dispatch
// ---------------------------------------------------------------------------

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

struct FunctionObject;
inline bool is_native_method(PyObject* attr, void* native) noexcept;

// Looks `name` up on `self`. When the attribute is this type's own native
// method (`native`, the C function behind it), sets *result to nullptr and
// returns 0: the caller runs its native body. Otherwise calls the override
// with `args` and stores its result: returns 1. Returns -1 on error.
inline int dispatch_override(PyObject* self, PyObject* name, void* native, PyObject* const* args, size_t nargs,
                             PyObject** result) noexcept {
    *result = nullptr;
    Ref attr = Ref::steal(PyObject_GetAttr(self, name));
    if (!attr) return -1;
    if (is_native_method(attr.get(), native)) return 0;
    *result = PyObject_Vectorcall(attr.get(), args, nargs, nullptr);
    return *result ? 1 : -1;
}

// The C signature of METH_FASTCALL | METH_KEYWORDS methods (spelt with a
// leading underscore by 3.12's headers).
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---------------------------------------------------------------------------
// Method function objects
// ---------------------------------------------------------------------------

// Methods that must carry a module, a qualified name and annotations are
// installed as instances of this small function type instead of the
// interpreter's method descriptors. It is a method descriptor as far as the
// interpreter's call fast path goes (no bound-method object per call).
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyMethodDef* def;       // METH_FASTCALL | METH_KEYWORDS, self first
    PyTypeObject* owner;    // the type whose instances it accepts (static, immortal here)
    PyObject* qualname;     // "Type.method"
    PyObject* module;       // module name
    PyObject* annotations;  // dict
};

namespace detail {

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
        return nullptr;
    }
    PyObject* self = args[0];
    if (!PyObject_TypeCheck(self, f->owner)) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object",
                     f->def->ml_name, f->owner->tp_name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    auto meth = reinterpret_cast<FastMethod>(reinterpret_cast<void (*)(void)>(f->def->ml_meth));
    return meth(self, args + 1, nargs - 1, kwnames);
}

inline PyObject* function_descr_get(PyObject* func, PyObject* obj, PyObject*) noexcept {
    if (!obj || obj == Py_None) return Py_NewRef(func);
    return PyMethod_New(func, obj);
}

inline void function_dealloc(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->annotations);
    PyObject_Free(self);
}

inline PyObject* function_repr(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

inline PyObject* function_get_name(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject*>(self)->def->ml_name);
}
inline PyObject* function_get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
inline PyObject* function_get_module(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module);
}
// A docstring may open with a text signature in the interpreter's own
// convention, "name($self, key, /)\n--\n\n"; __doc__ is what follows it and
// __text_signature__ the part from the opening parenthesis (what
// inspect.signature() parses). Returns where the documentation proper starts.
inline const char* skip_text_signature(const char* name, const char* doc) noexcept {
    if (!doc) return nullptr;
    size_t len = std::strlen(name);
    if (std::strncmp(doc, name, len) != 0 || doc[len] != '(') return doc;
    const char* end = std::strstr(doc + len, ")\n--\n\n");
    return end ? end + 6 : doc;
}

inline PyObject* function_get_doc(PyObject* self, void*) noexcept {
    const PyMethodDef* def = reinterpret_cast<FunctionObject*>(self)->def;
    const char* doc = skip_text_signature(def->ml_name, def->ml_doc);
    if (!doc) Py_RETURN_NONE;
    return PyUnicode_FromString(doc);
}
inline PyObject* function_get_text_signature(PyObject* self, void*) noexcept {
    const PyMethodDef* def = reinterpret_cast<FunctionObject*>(self)->def;
    const char* body = skip_text_signature(def->ml_name, def->ml_doc);
    if (!body || body == def->ml_doc) Py_RETURN_NONE;
    const char* open = def->ml_doc + std::strlen(def->ml_name);
    // body points past ")\n--\n\n"; the signature keeps its closing parenthesis.
    return PyUnicode_FromStringAndSize(open, (body - 5) - open);
}
inline PyObject* function_get_annotations(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->annotations);
}

inline PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_get_qualname, nullptr, nullptr, nullptr},
    {"__module__", function_get_module, nullptr, nullptr, nullptr},
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", function_get_text_signature, nullptr, nullptr, nullptr},
    {"__annotations__", function_get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_itemsize = 0,
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
};

}  // namespace detail

inline bool is_native_method(PyObject* attr, void* native) noexcept {
    if (PyCFunction_Check(attr))
        return reinterpret_cast<void*>(PyCFunction_GET_FUNCTION(attr)) == native;
    if (PyMethod_Check(attr)) {
        PyObject* func = PyMethod_GET_FUNCTION(attr);
        if (Py_IS_TYPE(func, &detail::function_type))
            return reinterpret_cast<void*>(reinterpret_cast<FunctionObject*>(func)->def->ml_meth) == native;
    }
    return false;
}

// One method installed as a FunctionObject; `def` must have static storage.
struct MethodSpec {
    PyMethodDef* def;
    const char* return_annotation;  // nullptr: no annotation
};

// Installs methods into a readied type's dict as FunctionObjects.
inline int install_methods(PyTypeObject* type, const char* module_name, const MethodSpec* specs,
                           size_t count) noexcept {
    if (PyType_Ready(&detail::function_type) < 0) return -1;
    const char* dot = std::strrchr(type->tp_name, '.');
    const char* type_name = dot ? dot + 1 : type->tp_name;
    Ref module = Ref::steal(PyUnicode_FromString(module_name));
    if (!module) return -1;
    for (size_t i = 0; i < count; ++i) {
        auto* f = PyObject_New(FunctionObject, &detail::function_type);
        if (!f) return -1;
        f->vectorcall = detail::function_vectorcall;
        f->def = specs[i].def;
        f->owner = type;
        f->qualname = PyUnicode_FromFormat("%s.%s", type_name, specs[i].def->ml_name);
        f->module = Py_NewRef(module.get());
        f->annotations = PyDict_New();
        Ref func = Ref::steal(reinterpret_cast<PyObject*>(f));
        if (!f->qualname || !f->annotations) return -1;
        if (specs[i].return_annotation) {
            Ref ann = Ref::steal(PyUnicode_FromString(specs[i].return_annotation));
            if (!ann || PyDict_SetItemString(f->annotations, "return", ann.get()) < 0) return -1;
        }
        if (PyDict_SetItemString(type->tp_dict, specs[i].def->ml_name, func.get()) < 0) return -1;
    }
    PyType_Modified(type);
    return 0;
}

// ---------------------------------------------------------------------------
// Capsules, method tables and type imports
// ---------------------------------------------------------------------------


// Stores a capsule (ptr, signature) under `name` in the module's __pyx_capi__
// dict, creating the dict when the module has none yet.
inline int export_capsule(PyObject* module, const char* name, void* ptr, const char* signature) noexcept {
    PyObject* mdict = PyModule_GetDict(module);
    PyObject* found;
    if (dict_get_string(mdict, "__pyx_capi__", &found) < 0) return -1;
    Ref capi = Ref::steal(found);
    if (!capi) {
        capi = Ref::steal(PyDict_New());
        if (!capi || PyObject_SetAttrString(module, "__pyx_capi__", capi.get()) < 0) return -1;
    }
    Ref capsule = Ref::steal(PyCapsule_New(ptr, signature, nullptr));
    if (!capsule) return -1;
    return PyDict_SetItemString(capi.get(), name, capsule.get());
}

// Publishes a type's native method table as the name-less capsule
// __pyx_vtable__ in the type's own dict.
inline int publish_vtable(PyTypeObject* type, const void* vtable) noexcept {
    Ref capsule = Ref::steal(PyCapsule_New(const_cast<void*>(vtable), nullptr, nullptr));
    if (!capsule || PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

// Fetches the method table of an imported type from its own dict.
inline void* fetch_vtable(PyTypeObject* type) noexcept {
    Ref key = Ref::steal(intern("__pyx_vtable__"));
    if (!key) return nullptr;
    PyObject* found;
    int present = dict_get(type->tp_dict, key.get(), &found);
    if (present <= 0) {
        if (present == 0) PyErr_SetObject(PyExc_KeyError, key.get());
        return nullptr;
    }
    Ref capsule = Ref::steal(found);
    void* ptr = PyCapsule_IsValid(capsule.get(), nullptr) ? PyCapsule_GetPointer(capsule.get(), nullptr) : nullptr;
    if (!ptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
    }
    return ptr;
}

// Imports module.name and checks that it is a type at least `expected_size`
// bytes large (a larger type only warns). Returns a new reference.
inline PyTypeObject* import_type(const char* module_name, const char* type_name, Py_ssize_t expected_size) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    Ref obj = Ref::steal(PyObject_GetAttrString(module.get(), type_name));
    if (!obj) return nullptr;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(obj.get());
    Py_ssize_t basicsize = type->tp_basicsize;
    Py_ssize_t size = basicsize;
    if (type->tp_itemsize) {
        Py_ssize_t alignment = expected_size % 8 ? expected_size % 8 : 8;
        size += type->tp_itemsize < alignment ? alignment : type->tp_itemsize;
    }
    const char* fmt =
        "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd "
        "from PyObject";
    if (size < expected_size) {
        PyErr_Format(PyExc_ValueError, fmt, module_name, type_name, expected_size, size);
        return nullptr;
    }
    if (basicsize > expected_size) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 0, fmt, module_name, type_name, expected_size, basicsize) < 0)
            return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(obj.release());
}

// ---------------------------------------------------------------------------
// Pickling refusal
// ---------------------------------------------------------------------------

namespace detail {

// Both refusals take any arguments, so the message is the same whatever the
// caller (pickle, copy, or a direct call) passes. Every type of the package is
// static, so a heap type here is a subclass made in Python.
inline PyObject* refuse_reduce(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    bool subclass = self && (Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE);
    add_note(subclass ? SUBCLASS_PICKLING_NOTE : PICKLING_NOTE);
    return nullptr;
}

inline PyMethodDef refuse_reduce_def = {
    "__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(refuse_reduce)),
    METH_FASTCALL | METH_KEYWORDS,
    "__reduce__($self, /)\n--\n\n"
    "Refuses pickling and copying with TypeError; quartz_kit.enable_pickling() lets pickle and copy handle the "
    "type instead."};
inline PyMethodDef refuse_setstate_def = {
    "__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(refuse_reduce)),
    METH_FASTCALL | METH_KEYWORDS,
    "__setstate__($self, state, /)\n--\n\n"
    "Refuses restoring a state with TypeError (the pickles of quartz_kit.enable_pickling() never call it)."};

inline int install_refusal(PyTypeObject* type, PyObject* module) noexcept {
    PyObject* tdict = type->tp_dict;
    for (const char* own : {"__getstate__", "__reduce_ex__", "__reduce__"}) {
        PyObject* got;
        if (dict_get_string(tdict, own, &got) < 0) return -1;
        Ref found = Ref::steal(got);
        bool ours = found && PyObject_TypeCheck(found.get(), &PyMethodDescr_Type) &&
                    reinterpret_cast<PyMethodDescrObject*>(found.get())->d_method == &refuse_reduce_def;
        // The type pickles (or refuses) on its own terms; a refusal installed by
        // an earlier, failed initialisation is installed again below.
        if (found && !ours) return 0;
    }
    Ref reduce = Ref::steal(PyDescr_NewMethod(type, &refuse_reduce_def));
    Ref setstate = Ref::steal(PyDescr_NewMethod(type, &refuse_setstate_def));
    if (!reduce || !setstate) return -1;
    if (PyDict_SetItemString(tdict, "__reduce__", reduce.get()) < 0) return -1;
    PyObject* own_setstate;
    int has_setstate = dict_get_string(tdict, "__setstate__", &own_setstate);
    if (has_setstate < 0) return -1;
    Py_XDECREF(own_setstate);
    if (!has_setstate && PyDict_SetItemString(tdict, "__setstate__", setstate.get()) < 0) return -1;
    PyType_Modified(type);

    // The module keeps the two refusal functions too, under names private to
    // the type, so that several types of one module do not collide.
    const char* dot = std::strrchr(type->tp_name, '.');
    const char* short_name = dot ? dot + 1 : type->tp_name;
    Ref modname = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (!modname) return -1;
    for (PyMethodDef* def : {&refuse_reduce_def, &refuse_setstate_def}) {
        Ref func = Ref::steal(PyCFunction_NewEx(def, nullptr, modname.get()));
        if (!func) return -1;
        char attr[256];
        std::snprintf(attr, sizeof attr, "_%s%s", short_name, def->ml_name);
        if (PyObject_SetAttrString(module, attr, func.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace detail

inline int refuse_pickling(PyTypeObject* type, PyObject* module) noexcept {
    if (detail::install_refusal(type, module) == 0) return 0;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
    if (cause) {
        PyObject* err = PyErr_GetRaisedException();
        PyException_SetCause(err, cause);  // steals cause
        PyErr_SetRaisedException(err);
    }
    return -1;
}

// Type set-up: ready the type (its method table is filled statically),
// publish the table, bind the type in the module, install pickling refusal.
inline int ready_type(PyObject* module, PyTypeObject* type, const void* vtable) noexcept {
    if (PyType_Ready(type) < 0) return -1;
    if (vtable && publish_vtable(type, vtable) < 0) return -1;
    const char* dot = std::strrchr(type->tp_name, '.');
    if (PyObject_SetAttrString(module, dot ? dot + 1 : type->tp_name, reinterpret_cast<PyObject*>(type)) < 0)
        return -1;
    return refuse_pickling(type, module);
}

// ---------------------------------------------------------------------------
// Destruction helper
// ---------------------------------------------------------------------------

// Runs `release` with any pending exception set aside; an error raised
// meanwhile is reported as unraisable under `where` ("<type>.__dealloc__").
template <class F>
inline void dealloc_guarded(const char* where, F&& release) noexcept {
    PyObject* saved = PyErr_GetRaisedException();
    release();
    if (PyErr_Occurred()) {
        Ref name = Ref::steal(PyUnicode_FromString(where));
        PyErr_WriteUnraisable(name.get());
    }
    PyErr_SetRaisedException(saved);
}

// ---------------------------------------------------------------------------
// Module creation and execution
// ---------------------------------------------------------------------------

// Process-wide state of one module; never freed.
struct ModuleRecord {
    PyObject* module = nullptr;  // strong reference once exec has started; null when not (or no longer) loaded
    PyObject* dict = nullptr;    // the module's namespace (borrowed from module)
    PyObject* builtins = nullptr;  // the builtins module's namespace (borrowed; lives as long as the interpreter)
    int64_t interpreter_id = -1;  // interpreter that first created the module
};

// A module global looked up by name at call time: the module's namespace
// first, then the builtins. New reference, or null with NameError
// "name '...' is not defined".
inline PyObject* lookup_global(const ModuleRecord& rec, PyObject* name) noexcept {
    PyObject* value = nullptr;
    int found = rec.dict ? dict_get(rec.dict, name, &value) : 0;
    if (found == 0 && rec.builtins) found = dict_get(rec.builtins, name, &value);
    if (found > 0) return value;
    if (found == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

struct Export {
    const char* name;
    void* pointer;
    const char* signature;
};

struct TypeImport {
    const char* module;
    const char* name;
    Py_ssize_t size;
    PyTypeObject** type;  // receives a new reference
    void** vtable;        // receives the method table, or nullptr when none is wanted
};

// Modules name only what they have: every other field keeps its default.
struct ModuleSpec {
    const char* short_name;  // "frozen"
    const char* qualname;    // "quartz_kit.frozen"
    const char* init_name;   // "init quartz_kit.frozen"
    ModuleRecord* record;
    int (*build_constants)() = nullptr;              // interned names and messages
    const Export* exports = nullptr;
    size_t export_count = 0;
    int (*setup_types)(PyObject* module) = nullptr;
    const TypeImport* imports = nullptr;
    size_t import_count = 0;
    bool import_common = false;
    int (*body)(PyObject* module) = nullptr;
};

// Size of builtins.type as this build sees it.
inline constexpr Py_ssize_t HEAP_TYPE_SIZE = static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject));

namespace detail {

inline int copy_spec_attr(PyObject* spec, PyObject* mdict, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    Ref owned = Ref::steal(value);
    if (!allow_none && value == Py_None) return 0;
    return PyDict_SetItemString(mdict, to, value);
}

inline int import_common_constants() noexcept {
    Ref module = Ref::steal(PyImport_ImportModule("quartz_kit.common"));
    if (!module) return -1;
    for (const CommonSlot& slot : COMMON_SLOTS) {
        Ref capi = Ref::steal(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
        if (!capi) return -1;
        Ref capsule;
        if (PyDict_Check(capi.get())) {
            PyObject* found;
            if (dict_get_string(capi.get(), slot.name, &found) < 0) return -1;
            capsule = Ref::steal(found);
        } else {
            capsule = Ref::steal(PyMapping_GetItemString(capi.get(), slot.name));
            if (!capsule && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
            if (PyErr_Occurred()) return -1;
        }
        if (!capsule) {
            PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", "quartz_kit.common",
                         "variable", slot.name);
            return -1;
        }
        if (!PyCapsule_IsValid(capsule.get(), slot.signature)) {
            const char* got = "";
            if (PyCapsule_CheckExact(capsule.get())) {
                got = PyCapsule_GetName(capsule.get());
                if (!got) got = "";
            }
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                         "variable", "quartz_kit.common", slot.name, slot.signature, got);
            return -1;
        }
        void* ptr = PyCapsule_GetPointer(capsule.get(), slot.signature);
        if (!ptr) return -1;
        *reinterpret_cast<const void**>(reinterpret_cast<char*>(&common) + slot.offset) = ptr;
    }
    return 0;
}

inline int check_version(const char* qualname) noexcept {
    int rt_major = static_cast<int>((Py_Version >> 24) & 0xff);
    int rt_minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (rt_major == PY_MAJOR_VERSION && rt_minor == PY_MINOR_VERSION) return 0;
    char message[200];  // the text is cut to at most 199 characters
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, qualname, "does not match", rt_major, rt_minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

inline int exec_steps(const ModuleSpec& spec, PyObject* module) noexcept {
    ModuleRecord& rec = *spec.record;
    rec.module = Py_NewRef(module);
    rec.dict = PyModule_GetDict(module);
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins || PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0) return -1;
    rec.builtins = PyModule_GetDict(builtins.get());  // the interpreter keeps the module alive
    if (check_version(spec.qualname) < 0) return -1;
    if (spec.build_constants && spec.build_constants() < 0) return -1;

    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    if (!qualname) return -1;
    int present = PyDict_Contains(modules, qualname.get());
    if (present < 0 || (!present && PyDict_SetItem(modules, qualname.get(), module) < 0)) return -1;

    for (size_t i = 0; i < spec.export_count; ++i)
        if (export_capsule(module, spec.exports[i].name, spec.exports[i].pointer, spec.exports[i].signature) < 0)
            return -1;
    if (spec.setup_types && spec.setup_types(module) < 0) return -1;
    for (size_t i = 0; i < spec.import_count; ++i) {
        const TypeImport& imp = spec.imports[i];
        PyTypeObject* type = import_type(imp.module, imp.name, imp.size);
        if (!type) return -1;
        Py_XSETREF(*imp.type, type);
        if (imp.vtable && !(*imp.vtable = fetch_vtable(type))) return -1;
    }
    if (spec.import_common && import_common_constants() < 0) return -1;
    if (spec.body && spec.body(module) < 0) return -1;
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyObject_SetAttrString(module, "__test__", test.get()) < 0) return -1;
    return 0;
}

}  // namespace detail

inline PyObject* module_create(const ModuleSpec& spec, PyObject* module_spec) noexcept {
    ModuleRecord& rec = *spec.record;
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (rec.interpreter_id == -1) {
        rec.interpreter_id = id;
    } else if (rec.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (rec.module) return Py_NewRef(rec.module);
    Ref name = Ref::steal(PyObject_GetAttrString(module_spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* mdict = PyModule_GetDict(module.get());
    if (detail::copy_spec_attr(module_spec, mdict, "loader", "__loader__", true) < 0 ||
        detail::copy_spec_attr(module_spec, mdict, "origin", "__file__", true) < 0 ||
        detail::copy_spec_attr(module_spec, mdict, "parent", "__package__", true) < 0 ||
        detail::copy_spec_attr(module_spec, mdict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

inline int module_exec(const ModuleSpec& spec, PyObject* module) noexcept {
    ModuleRecord& rec = *spec.record;
    if (rec.module) {
        if (rec.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", spec.short_name);
        return -1;
    }
    if (detail::exec_steps(spec, module) == 0) return 0;
    add_traceback(spec.init_name);
    Py_CLEAR(rec.module);
    rec.dict = nullptr;
    return -1;
}

}  // namespace qk

// Defines the module's definition (create and exec slots only) and its entry
// point PyInit_<short_name>. `spec` is a qk::ModuleSpec with static storage.
#define QK_DEFINE_MODULE(short_name, spec)                                                              \
    static PyObject* qk_module_create(PyObject* module_spec, PyModuleDef*) {                            \
        return qk::module_create(spec, module_spec);                                                    \
    }                                                                                                   \
    static int qk_module_exec(PyObject* module) { return qk::module_exec(spec, module); }               \
    static PyModuleDef_Slot qk_module_slots[] = {                                                       \
        {Py_mod_create, reinterpret_cast<void*>(qk_module_create)},                                     \
        {Py_mod_exec, reinterpret_cast<void*>(qk_module_exec)},                                         \
        {0, nullptr},                                                                                   \
    };                                                                                                  \
    static PyModuleDef qk_module_def = {                                                                \
        .m_base = PyModuleDef_HEAD_INIT,                                                                \
        .m_name = #short_name,                                                                          \
        .m_doc = nullptr,                                                                               \
        .m_size = 0,                                                                                    \
        .m_methods = nullptr,                                                                           \
        .m_slots = qk_module_slots,                                                                     \
        .m_traverse = nullptr,                                                                          \
        .m_clear = nullptr,                                                                             \
        .m_free = nullptr,                                                                              \
    };                                                                                                  \
    PyMODINIT_FUNC PyInit_##short_name(void) { return PyModuleDef_Init(&qk_module_def); }
