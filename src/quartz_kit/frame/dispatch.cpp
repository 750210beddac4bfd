/*
 * Decides whether the attribute an instance yields under a method's name is still the type's own
 * native method and, when it is not, calls it as the Python-level override.
 */
#include "dispatch.hpp"

namespace qk {

bool is_native_method(PyObject* attr, void* native) noexcept {
    // A builtin method is matched by the C function pointer it wraps.
    if (PyCFunction_Check(attr)) return reinterpret_cast<void*>(PyCFunction_GET_FUNCTION(attr)) == native;
    if (PyMethod_Check(attr)) {
        PyObject* func = PyMethod_GET_FUNCTION(attr);
        // Only a bound quartz_kit.function is matched here; a bound plain Python function falls
        // through to false and is treated as an override.
        if (Py_IS_TYPE(func, &function_type))
            return reinterpret_cast<void*>(reinterpret_cast<FunctionObject*>(func)->def->ml_meth) == native;
    }
    return false;
}

int dispatch_override(PyObject* self, PyObject* name, void* native, PyObject* const* args, size_t nargs,
                      PyObject** result) noexcept {
    *result = nullptr;
    Ref attr = Ref::steal(PyObject_GetAttr(self, name));
    if (!attr) return -1;
    // Returning 0 leaves *result null, so the caller runs its native body.
    if (is_native_method(attr.get(), native)) return 0;
    *result = PyObject_Vectorcall(attr.get(), args, nargs, nullptr);
    return *result ? 1 : -1;
}

}  // namespace qk
