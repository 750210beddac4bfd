/*
 * Defines quartz_kit.function, a light method descriptor around a PyMethodDef whose C function
 * takes self, an argument array and keyword names, and installs one per spec into a type's dict. A
 * call goes through vectorcall, which checks that the first argument is an instance of the owning
 * type and passes the rest on to the C function. Binding to an instance yields an ordinary bound
 * method. The getters expose the name, qualified name, module and annotations, and split __doc__
 * and __text_signature__ out of the docstring. install_methods readies the function type itself
 * but writes into the target type's tp_dict, so that dict must already exist.
 */
#include "function.hpp"

#include <cstring>

namespace qk {

// A docstring may open with a text signature in the interpreter's own
// convention, "name($self, key, /)\n--\n\n"; __doc__ is what follows it and
// __text_signature__ the part from the opening parenthesis (what
// inspect.signature() parses). Returns where the documentation proper starts.
const char* skip_text_signature(const char* name, const char* doc) noexcept {
    // A method without a docstring has neither documentation nor signature.
    if (!doc) return nullptr;
    size_t len = std::strlen(name);
    // The docstring must open with the exact name followed by '(': for "get", "get(...)" qualifies
    // but "getter(...)" does not, and then the whole docstring is documentation.
    if (std::strncmp(doc, name, len) != 0 || doc[len] != '(') return doc;
    const char* end = std::strstr(doc + len, ")\n--\n\n");
    // The 6 skips the six-character terminator, so "get($self, key, /)\n--\n\nReturn..." yields
    // "Return..."; without a terminator the docstring is kept whole.
    return end ? end + 6 : doc;
}

namespace {

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // With no arguments at all there is no self to check.
    if (nargs < 1) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
        return nullptr;
    }
    PyObject* self = args[0];
    // Subclass instances pass; any other object would be read by the C function as the owner's
    // layout.
    if (!PyObject_TypeCheck(self, f->owner)) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object",
                     f->def->ml_name, f->owner->tp_name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    // The stored PyCFunction is converted to the fast-call signature through a plain
    // function-pointer type.
    auto meth = reinterpret_cast<FastMethod>(reinterpret_cast<void (*)(void)>(f->def->ml_meth));
    // Self is passed apart, so the C function sees only the remaining positional arguments;
    // PyVectorcall_NARGS has already stripped the offset flag from the count.
    return meth(self, args + 1, nargs - 1, kwnames);
}

PyObject* function_descr_get(PyObject* func, PyObject* obj, PyObject*) noexcept {
    // Accessed on the class, or with None, the function itself is returned, so Type.method(obj,
    // ...) reaches vectorcall with obj first.
    if (!obj || obj == Py_None) return Py_NewRef(func);
    // The bound method prepends obj when called, which vectorcall then checks as self.
    return PyMethod_New(func, obj);
}

void function_dealloc(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // XDECREF because install_methods can free a half-built object whose qualname or annotations
    // failed to be created.
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->annotations);
    // The objects come from PyObject_New and are not tracked by the garbage collector, so plain
    // PyObject_Free is the matching release.
    PyObject_Free(self);
}

PyObject* function_repr(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* function_get_name(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject*>(self)->def->ml_name);
}
PyObject* function_get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
PyObject* function_get_module(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module);
}
PyObject* function_get_doc(PyObject* self, void*) noexcept {
    const PyMethodDef* def = reinterpret_cast<FunctionObject*>(self)->def;
    const char* doc = skip_text_signature(def->ml_name, def->ml_doc);
    // A missing docstring gives None.
    if (!doc) Py_RETURN_NONE;
    return PyUnicode_FromString(doc);
}
PyObject* function_get_text_signature(PyObject* self, void*) noexcept {
    const PyMethodDef* def = reinterpret_cast<FunctionObject*>(self)->def;
    const char* body = skip_text_signature(def->ml_name, def->ml_doc);
    // A body equal to ml_doc means no signature prefix was found.
    if (!body || body == def->ml_doc) Py_RETURN_NONE;
    // `open` points at the '(' that follows the name.
    const char* open = def->ml_doc + std::strlen(def->ml_name);
    // body points past ")\n--\n\n"; the signature keeps its closing parenthesis.
    return PyUnicode_FromStringAndSize(open, (body - 5) - open);
}
PyObject* function_get_annotations(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->annotations);
}

// Read-only attributes, since no entry has a setter; the all-null entry ends the table.
PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_get_qualname, nullptr, nullptr, nullptr},
    {"__module__", function_get_module, nullptr, nullptr, nullptr},
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", function_get_text_signature, nullptr, nullptr, nullptr},
    {"__annotations__", function_get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// tp_call forwards to the vectorcall slot, and the method-descriptor flag lets the interpreter
// call the function unbound, with self first, instead of creating a bound method.
PyTypeObject function_type = {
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

int install_methods(PyTypeObject* type, const char* module_name, const MethodSpec* specs, size_t count) noexcept {
    // Repeated on every call; PyType_Ready returns at once for a type that is already ready.
    if (PyType_Ready(&function_type) < 0) return -1;
    // The qualname uses the part after the last dot: tp_name "quartz_kit.frozen.FrozenDict" with
    // method "get" gives "FrozenDict.get".
    const char* dot = std::strrchr(type->tp_name, '.');
    const char* type_name = dot ? dot + 1 : type->tp_name;
    Ref module = Ref::steal(PyUnicode_FromString(module_name));
    if (!module) return -1;
    for (size_t i = 0; i < count; ++i) {
        auto* f = PyObject_New(FunctionObject, &function_type);
        if (!f) return -1;
        f->vectorcall = function_vectorcall;
        f->def = specs[i].def;
        f->owner = type;
        f->qualname = PyUnicode_FromFormat("%s.%s", type_name, specs[i].def->ml_name);
        // Each function holds its own reference to the one shared module string.
        f->module = Py_NewRef(module.get());
        f->annotations = PyDict_New();
        // From here on, func owns the object, so every early return below frees it through
        // function_dealloc.
        Ref func = Ref::steal(reinterpret_cast<PyObject*>(f));
        // Checked only after func owns the object, so a failed field does not leak it.
        if (!f->qualname || !f->annotations) return -1;
        if (specs[i].return_annotation) {
            Ref ann = Ref::steal(PyUnicode_FromString(specs[i].return_annotation));
            if (!ann || PyDict_SetItemString(f->annotations, "return", ann.get()) < 0) return -1;
        }
        // The dict takes its own reference and func's is dropped at the end of the pass; a failure
        // leaves the methods installed so far in place.
        if (PyDict_SetItemString(type->tp_dict, specs[i].def->ml_name, func.get()) < 0) return -1;
    }
    // Invalidates the type's cached attribute lookups after the direct tp_dict writes.
    PyType_Modified(type);
    return 0;
}

}  // namespace qk
