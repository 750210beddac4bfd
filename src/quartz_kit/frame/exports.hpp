// Native exports and imports between the package's modules: the capsules of
// `__pyx_capi__`, the method tables published as `__pyx_vtable__`, the
// type-import check and the binding of quartz_kit.common's 24 constants.
//
// The imports run the same code as the public <quartz_kit/capi.hpp> that
// other extensions use, reporting the interpreter's errors instead of
// ImportError. All of it runs once per module, at initialisation: it is
// compiled once, in the frame library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "../common.hpp"

namespace qk {

// One item of a module's `__pyx_capi__`.
struct Export {
    const char* name;
    void* pointer;
    const char* signature;
};

// One type a module imports from another at initialisation.
struct TypeImport {
    const char* module;
    const char* name;
    Py_ssize_t size;
    PyTypeObject** type;  // receives a new reference
    void** vtable;        // receives the method table, or nullptr when none is wanted
};

// Size of builtins.type as this build sees it.
inline constexpr Py_ssize_t HEAP_TYPE_SIZE = static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject));

// Stores a capsule (ptr, signature) under `name` in the module's __pyx_capi__
// dict, creating the dict when the module has none yet.
int export_capsule(PyObject* module, const char* name, void* ptr, const char* signature) noexcept;

// Publishes a type's native method table as the name-less capsule
// __pyx_vtable__ in the type's own dict.
int publish_vtable(PyTypeObject* type, const void* vtable) noexcept;

// Fetches the method table of an imported type from its own dict: KeyError
// when it has none, RuntimeError "invalid vtable found for imported type"
// when the capsule holds no pointer.
void* fetch_vtable(PyTypeObject* type) noexcept;

// Imports module.name and checks that it is a type at least `expected_size`
// bytes large (a larger type only warns). Returns a new reference.
PyTypeObject* import_type(const char* module_name, const char* type_name, Py_ssize_t expected_size) noexcept;

// Binds the 24 constants of quartz_kit.common into qk::common.
int import_common_constants() noexcept;

}  // namespace qk
