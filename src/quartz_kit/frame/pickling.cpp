#include "pickling.hpp"

#include <cstdio>
#include <cstring>

#include "conversions.hpp"
#include "errors.hpp"
#include "reference.hpp"

namespace qk {

namespace {

// Both refusals take any arguments, so the message is the same whatever the
// caller (pickle, copy, or a direct call) passes. Every type of the package is
// static, so a heap type here is a subclass made in Python.
PyObject* refuse_reduce(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    bool subclass = self && (Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE);
    add_note(subclass ? SUBCLASS_PICKLING_NOTE : PICKLING_NOTE);
    return nullptr;
}

PyMethodDef refuse_reduce_def = {
    "__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(refuse_reduce)),
    METH_FASTCALL | METH_KEYWORDS,
    "__reduce__($self, /)\n--\n\n"
    "Refuses pickling and copying with TypeError; quartz_kit.enable_pickling() lets pickle and copy handle the "
    "type instead."};
PyMethodDef refuse_setstate_def = {
    "__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(refuse_reduce)),
    METH_FASTCALL | METH_KEYWORDS,
    "__setstate__($self, state, /)\n--\n\n"
    "Refuses restoring a state with TypeError (the pickles of quartz_kit.enable_pickling() never call it)."};

int install_refusal(PyTypeObject* type, PyObject* module) noexcept {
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
    PyObject* got;
    int has_setstate = dict_get_string(tdict, "__setstate__", &got);
    Ref own_setstate = Ref::steal(got);  // only its presence matters
    if (has_setstate < 0) return -1;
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

}  // namespace

int refuse_pickling(PyTypeObject* type, PyObject* module) noexcept {
    if (install_refusal(type, module) == 0) return 0;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
    if (cause) {
        PyObject* err = PyErr_GetRaisedException();
        PyException_SetCause(err, cause);  // steals cause
        PyErr_SetRaisedException(err);
    }
    return -1;
}

}  // namespace qk
