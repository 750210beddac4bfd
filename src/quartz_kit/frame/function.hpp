// The package's function type, quartz_kit.function, for methods that carry a
// module, a qualified name, a text signature and annotations.
//
// A docstring may open with a text signature in CPython's convention,
// "name($self, key, /)\n--\n\n"; the type serves the part after it as
// __doc__ and the signature as __text_signature__, so inspect.signature()
// works while __doc__ stays the documentation alone. To the interpreter's call
// fast path it is a method descriptor: no bound-method object per call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "reference.hpp"

namespace qk {

// A METH_FASTCALL (| METH_KEYWORDS) function as the PyCFunction a method table holds.
template <class F>
constexpr PyCFunction as_method(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// The C signature of METH_FASTCALL | METH_KEYWORDS methods (spelt with a
// leading underscore by 3.12's headers).
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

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

// The type object (readied by install_methods).
extern PyTypeObject function_type;

// Where the documentation proper starts in `doc`, past a leading text
// signature "name(...)\n--\n\n" when there is one.
const char* skip_text_signature(const char* name, const char* doc) noexcept;

// One method installed as a FunctionObject; `def` must have static storage.
struct MethodSpec {
    PyMethodDef* def;
    const char* return_annotation;  // nullptr: no annotation
};

// Installs methods into a readied type's dict as FunctionObjects.
int install_methods(PyTypeObject* type, const char* module_name, const MethodSpec* specs, size_t count) noexcept;

}  // namespace qk
