/*
 * Carries out the exports and imports that run at module initialisation. Function pointers go into
 * the module's __pyx_capi__ dict as named capsules, and a type's method table goes into the type's
 * dict as a name-less __pyx_vtable__ capsule. The import side delegates to the helpers of the
 * public C-API header, with the package's error reporting.
 */
#include "exports.hpp"

#include "../include/quartz_kit/capi.hpp"
#include "conversions.hpp"
#include "reference.hpp"

namespace qk {

namespace capi_import = quartz_kit::capi::detail;

int export_capsule(PyObject* module, const char* name, void* ptr, const char* signature) noexcept {
    PyObject* mdict = PyModule_GetDict(module);
    PyObject* found;
    // A lookup error is returned at once; an absent key leaves `found` null and the dict is
    // created below.
    if (dict_get_string(mdict, "__pyx_capi__", &found) < 0) return -1;
    Ref capi = Ref::steal(found);
    if (!capi) {
        capi = Ref::steal(PyDict_New());
        // Setting it as a module attribute stores it in the module dict, where later exports find
        // it through the lookup above.
        if (!capi || PyObject_SetAttrString(module, "__pyx_capi__", capi.get()) < 0) return -1;
    }
    // No destructor is given: the capsule does not own the pointer.
    Ref capsule = Ref::steal(PyCapsule_New(ptr, signature, nullptr));
    if (!capsule) return -1;
    // An existing entry of the same name is replaced.
    return PyDict_SetItemString(capi.get(), name, capsule.get());
}

int publish_vtable(PyTypeObject* type, const void* vtable) noexcept {
    Ref capsule = Ref::steal(PyCapsule_New(const_cast<void*>(vtable), nullptr, nullptr));
    // tp_dict is written directly, so PyType_Modified must follow to invalidate the interpreter's
    // cached attribute lookups for the type.
    if (!capsule || PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

void* fetch_vtable(PyTypeObject* type) noexcept {
    // Both null arguments and the package reporting mode select the lookup described in the
    // header.
    return const_cast<void*>(capi_import::own_vtable(type, nullptr, nullptr, capi_import::Reporting::package));
}

PyTypeObject* import_type(const char* module_name, const char* type_name, Py_ssize_t expected_size) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    return capi_import::imported_type(module.get(), module_name, type_name, expected_size,
                                      capi_import::Reporting::package);
}

// Fills the shared `common` record from quartz_kit.common.
int import_common_constants() noexcept { return capi_import::bind_common(&common, capi_import::Reporting::package); }

}  // namespace qk
