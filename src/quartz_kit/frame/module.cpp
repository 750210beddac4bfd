/*
 * Runs every module through the same create and exec slots and readies each of its types.
 * module_create ties the process-wide ModuleRecord to the first interpreter that creates the
 * module and, once a module object exists, returns that same object; otherwise it makes a new
 * module and copies the import attributes from the spec. module_exec runs exec_steps in a fixed
 * order (record, builtins, version check, constants, sys.modules entry, exports, types, type
 * imports, common constants, body, `__test__`). On failure it adds a traceback entry and empties
 * the record.
 */
#include "module.hpp"

#include <cstdio>
#include <cstring>

#include "conversions.hpp"
#include "errors.hpp"
#include "pickling.hpp"
#include "reference.hpp"

namespace qk {

int ready_type(PyObject* module, PyTypeObject* type, const void* vtable) noexcept {
    if (PyType_Ready(type) < 0) return -1;
    if (vtable && publish_vtable(type, vtable) < 0) return -1;
    // The attribute name is the part of tp_name after the last dot, so
    // "quartz_kit.frozen.FrozenDict" is bound as "FrozenDict"; a name without a dot is used whole.
    const char* dot = std::strrchr(type->tp_name, '.');
    if (PyObject_SetAttrString(module, dot ? dot + 1 : type->tp_name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
    // Comes after PyType_Ready, because the refusal reads and writes type->tp_dict, which is
    // filled only once the type is ready.
    return refuse_pickling(type, module);
}

namespace {

// A spec without the attribute is skipped (the AttributeError is cleared and 0 returned), while
// any other lookup error fails. With allow_none false a None value is not copied, so a spec whose
// submodule_search_locations is None leaves `__path__` unset.
int copy_spec_attr(PyObject* spec, PyObject* mdict, const char* from, const char* to, bool allow_none) {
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

int check_version(const char* qualname) noexcept {
    // Py_Version carries the runtime's major version in its top byte and its minor version in the
    // next one, so runtime 3.12 gives rt_major 3 and rt_minor 12.
    int rt_major = static_cast<int>((Py_Version >> 24) & 0xff);
    int rt_minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (rt_major == PY_MAJOR_VERSION && rt_minor == PY_MINOR_VERSION) return 0;
    char message[200];  // the text is cut to at most 199 characters
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, qualname, "does not match", rt_major, rt_minor);
    // Returns -1 only when the warning is raised as an exception, for example under
    // warnings-as-errors; exec then fails.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

int exec_steps(const ModuleSpec& spec, PyObject* module) noexcept {
    ModuleRecord& rec = *spec.record;
    // The record takes its reference before any step can fail, so the failure path in module_exec
    // always has a reference to drop. A create step that runs meanwhile already finds this module.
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
    // An entry that is already there is left untouched; only a missing one is added.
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
        // Py_XSETREF drops any type left from an earlier, failed exec before it stores the new
        // one.
        Py_XSETREF(*imp.type, type);
        if (imp.vtable && !(*imp.vtable = fetch_vtable(type))) return -1;
    }
    if (spec.import_common && import_common_constants() < 0) return -1;
    if (spec.body && spec.body(module) < 0) return -1;
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyObject_SetAttrString(module, "__test__", test.get()) < 0) return -1;
    return 0;
}

}  // namespace

PyObject* module_create(const ModuleSpec& spec, PyObject* module_spec) noexcept {
    ModuleRecord& rec = *spec.record;
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    // interpreter_id is set once and is never reset, not even by a failed exec, so every later
    // interpreter is refused for the rest of the process.
    if (rec.interpreter_id == -1) {
        rec.interpreter_id = id;
    } else if (rec.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // Returns the existing object with a new reference. module_exec then sees rec.module == module
    // and returns at once.
    if (rec.module) return Py_NewRef(rec.module);
    Ref name = Ref::steal(PyObject_GetAttrString(module_spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* mdict = PyModule_GetDict(module.get());
    if (copy_spec_attr(module_spec, mdict, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(module_spec, mdict, "origin", "__file__", true) < 0 ||
        copy_spec_attr(module_spec, mdict, "parent", "__package__", true) < 0 ||
        copy_spec_attr(module_spec, mdict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

int module_exec(const ModuleSpec& spec, PyObject* module) noexcept {
    ModuleRecord& rec = *spec.record;
    if (rec.module) {
        // This is the same object that create handed back (a re-import or a reload), so no step
        // runs a second time.
        if (rec.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     spec.short_name);
        return -1;
    }
    if (exec_steps(spec, module) == 0) return 0;
    add_traceback(spec.init_name);
    // The module's reference and its borrowed dict are dropped together, so lookup_global stops
    // seeing the dead namespace and a later import builds everything again.
    Py_CLEAR(rec.module);
    rec.dict = nullptr;
    return -1;
}

}  // namespace qk
