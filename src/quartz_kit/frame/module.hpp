// Module lifecycle: the create and exec steps every module runs through, the
// type set-up, and the module's process-wide record.
//
// All module state is process-wide and lives until the process ends, which
// is why a module
//   * refuses a second interpreter (ImportError "Interpreter change detected
//     ..."): its types, tables and bound constants cannot be shared with one;
//   * has one module object: an import after the module left sys.modules, or
//     a reload, gets the same object back from the create step, and the exec
//     step returns at once, so nothing is run twice;
//   * refuses a second exec with another module object (RuntimeError "Module
//     '<name>' has already been imported. Re-initialisation is not
//     supported."), since that object would share the first one's state;
//   * warns when the interpreter's major.minor differs from the build's: the
//     type sizes it was compiled against may not hold;
//   * sets `__test__`, doctest's table of extra tests, to an empty dict: the
//     attribute is part of every module's published namespace, and the
//     module has no extra tests to offer.
// A failed exec adds the traceback entry "init <module>" and empties the
// record, so that a later import starts afresh. Runs once per module: out of
// line, in the frame library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "conversions.hpp"
#include "exports.hpp"

namespace qk {

// Process-wide state of one module; never freed.
struct ModuleRecord {
    PyObject* module = nullptr;    // strong reference once exec has started; null when not (or no longer) loaded
    PyObject* dict = nullptr;      // the module's namespace (borrowed from module)
    PyObject* builtins = nullptr;  // the builtins module's namespace (borrowed; lives as long as the interpreter)
    int64_t interpreter_id = -1;   // interpreter that first created the module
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

// Modules name only what they have: every other field keeps its default.
struct ModuleSpec {
    const char* short_name;  // "frozen"
    const char* qualname;    // "quartz_kit.frozen"
    const char* init_name;   // "init quartz_kit.frozen"
    ModuleRecord* record;
    int (*build_constants)() = nullptr;  // interned names and messages
    const Export* exports = nullptr;
    size_t export_count = 0;
    int (*setup_types)(PyObject* module) = nullptr;
    const TypeImport* imports = nullptr;
    size_t import_count = 0;
    bool import_common = false;
    int (*body)(PyObject* module) = nullptr;
};

// Type set-up: ready the type (its method table is filled statically),
// publish the table, bind the type in the module, install pickling refusal.
int ready_type(PyObject* module, PyTypeObject* type, const void* vtable) noexcept;

// The create and exec slots of a module's definition (see QK_DEFINE_MODULE).
PyObject* module_create(const ModuleSpec& spec, PyObject* module_spec) noexcept;
int module_exec(const ModuleSpec& spec, PyObject* module) noexcept;

}  // namespace qk

// Defines the module's definition (create and exec slots only) and its entry
// point PyInit_<short_name>. `spec` is a qk::ModuleSpec with static storage.
#define QK_DEFINE_MODULE(short_name, spec)                                                \
    static PyObject* qk_module_create(PyObject* module_spec, PyModuleDef*) {              \
        return qk::module_create(spec, module_spec);                                      \
    }                                                                                     \
    static int qk_module_exec(PyObject* module) { return qk::module_exec(spec, module); } \
    static PyModuleDef_Slot qk_module_slots[] = {                                         \
        {Py_mod_create, reinterpret_cast<void*>(qk_module_create)},                       \
        {Py_mod_exec, reinterpret_cast<void*>(qk_module_exec)},                           \
        {0, nullptr},                                                                     \
    };                                                                                    \
    static PyModuleDef qk_module_def = {                                                  \
        .m_base = PyModuleDef_HEAD_INIT,                                                  \
        .m_name = #short_name,                                                            \
        .m_doc = nullptr,                                                                 \
        .m_size = 0,                                                                      \
        .m_methods = nullptr,                                                             \
        .m_slots = qk_module_slots,                                                       \
        .m_traverse = nullptr,                                                            \
        .m_clear = nullptr,                                                               \
        .m_free = nullptr,                                                                \
    };                                                                                    \
    PyMODINIT_FUNC PyInit_##short_name(void) { return PyModuleDef_Init(&qk_module_def); }
