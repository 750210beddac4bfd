// quartz_kit.frozen: freeze(), thaw() and the immutable, hashable FrozenDict.
// Its headers, each including the one before it, hold the module in
// order: state, freezing, thawing, construction, the FrozenDict type, the
// derived mappings, NullFrozenDict. This unit adds the module functions and
// the module set-up.
#include "frozen_null.hpp"

namespace {

// The Signature is built once, on the first call. A parse failure and a null from freeze_native
// both end in qk::fail with the qualified function name.
PyObject* py_freeze(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"freeze", {"obj"}, 1, 1};
    PyObject* a[1];
    PyObject* result = sig.parse(args, nargs, kwnames, a) ? freeze_native(a[0], 1) : nullptr;
    return result ? result : qk::fail("quartz_kit.frozen.freeze");
}

PyObject* py_is_primitive(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"is_primitive", {"obj"}, 1, 1};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return qk::fail("quartz_kit.frozen.is_primitive");
    // After parsing there is no error path: the native test's result becomes a bool as it is.
    return PyBool_FromLong(is_primitive_native(a[0], 1));
}

PyObject* py_thaw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"thaw", {"obj"}, 1, 1};
    PyObject* a[1];
    PyObject* result = sig.parse(args, nargs, kwnames, a) ? c_thaw(a[0]) : nullptr;
    return result ? result : qk::fail("quartz_kit.frozen.thaw");
}

// Each docstring opens with "name(obj)\n--\n\n", which CPython splits off as `__text_signature__`.
PyMethodDef module_functions[] = {
    {"freeze", qk::as_method(py_freeze), METH_FASTCALL | METH_KEYWORDS,
     "freeze(obj)\n--\n\nfreeze(obj)\n\nFreeze an object by making it immutable and thus hashable."},
    {"is_primitive", qk::as_method(py_is_primitive), METH_FASTCALL | METH_KEYWORDS,
     "is_primitive(obj)\n--\n\nis_primitive(obj) -> bool"},
    {"thaw", qk::as_method(py_thaw), METH_FASTCALL | METH_KEYWORDS,
     "thaw(obj)\n--\n\nthaw(obj)\n\nThe plain, mutable equivalent of a frozen value: FrozenDict becomes dict, tuple "
     "list and\n"
     "frozenset set, recursively; keys and set elements stay as they are."},
};

// ---------------------------------------------------------------------------
// Module set-up
// ---------------------------------------------------------------------------

int setup_types(PyObject* module) noexcept {
    // BasicHashable is imported here and not through the imports table: FrozenDict's tp_base must
    // be set before PyType_Ready, and exec_steps reaches that table only after setup_types has
    // run.
    PyTypeObject* base = qk::import_type("quartz_kit.utils", "BasicHashable", qk::BASIC_HASHABLE_SIZE);
    if (!base) return -1;
    Py_XSETREF(basic_hashable_type, base);
    FrozenDict_Type.tp_base = basic_hashable_type;
    if (qk::ready_type(module, &FrozenDict_Type, &frozen_dict_vtable) < 0) return -1;
    if (qk::ready_type(module, &NullFrozenDict_Type, &null_frozen_dict_vtable) < 0) return -1;
    // A virtual subclass of collections.abc.Mapping, for isinstance() and the
    // libraries that accept any mapping.
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    // Each step runs only if the one before it gave an object, so a failure anywhere leaves
    // `registered` null with its error set, and a single check covers all three.
    Ref mapping = Ref::steal(abc ? PyObject_GetAttrString(abc.get(), "Mapping") : nullptr);
    Ref registered = Ref::steal(
        mapping ? PyObject_CallMethod(mapping.get(), "register", "O", reinterpret_cast<PyObject*>(&FrozenDict_Type))
                : nullptr);
    if (!registered) return -1;
    // Keeps the Mapping class; Py_XSETREF releases one left by an earlier, failed exec.
    Py_XSETREF(mapping_abc, mapping.release());
    return 0;
}

// Steals `stolen` and treats null as failure, so the result of a constructor call can be passed in
// directly and its error propagates.
int set_global(PyObject* module, const char* name, PyObject* stolen) noexcept {
    Ref value = Ref::steal(stolen);
    if (!value) return -1;
    return PyObject_SetAttrString(module, name, value.get());
}

int body(PyObject* module) noexcept {
    Ref module_name = Ref::steal(PyUnicode_FromString("quartz_kit.frozen"));
    if (!module_name) return -1;
    // Each function becomes a builtin whose `__module__` is "quartz_kit.frozen".
    for (PyMethodDef& def : module_functions)
        if (set_global(module, def.ml_name, PyCFunction_NewEx(&def, nullptr, module_name.get())) < 0) return -1;

    Ref null_key = Ref::steal(PyUnicode_InternFromString("__null__"));
    if (!null_key || PyObject_SetAttrString(module, "NULL_KEY", null_key.get()) < 0) return -1;
    // NULL_TUPLE is (NULL_KEY,), NONE_TUPLE is (None,) and NONE_ITEMS_TUPLE is ((NULL_KEY,
    // None),).
    if (set_global(module, "NULL_TUPLE", PyTuple_Pack(1, null_key.get())) < 0) return -1;
    if (set_global(module, "NONE_TUPLE", PyTuple_Pack(1, Py_None)) < 0) return -1;
    Ref none_item = Ref::steal(PyTuple_Pack(2, null_key.get(), Py_None));
    if (!none_item || set_global(module, "NONE_ITEMS_TUPLE", PyTuple_Pack(1, none_item.get())) < 0) return -1;
    // Relies on setup_types having readied NullFrozenDict_Type, which exec_steps runs before body.
    return set_global(module, "NULL_FROZEN_DICT",
                      PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&NullFrozenDict_Type)));
}

// A compile-time check that each exported native function converts to the function pointer type of
// the published interface.
static_assert(std::is_convertible_v<decltype(&freeze_native), quartz_kit::FreezeFunc> &&
              std::is_convertible_v<decltype(&c_freeze), quartz_kit::CFreezeFunc> &&
              std::is_convertible_v<decltype(&is_primitive_native), quartz_kit::IsPrimitiveFunc>);

// Each entry is a capsule name, the function's address and its signature string. exec_steps
// exports them before setup_types runs.
const qk::Export exports[] = {
    {"freeze", native_address(freeze_native), quartz_kit::SIG_FREEZE},
    {"c_freeze", native_address(c_freeze), quartz_kit::SIG_C_FREEZE},
    {"is_primitive", native_address(is_primitive_native), quartz_kit::SIG_IS_PRIMITIVE},
};

// Each entry names a module, a type and its expected instance size, where the type is stored, and
// where its table is stored (nullptr for the builtins, which have no table).
const qk::TypeImport imports[] = {
    {"builtins", "type", qk::HEAP_TYPE_SIZE, &builtin_type, nullptr},
    {"builtins", "bool", static_cast<Py_ssize_t>(sizeof(PyLongObject)), &builtin_bool, nullptr},
    {"quartz_kit.utils", "HashableValues", qk::HASHABLE_SIZE, &hashable_values_type, &hashable_values_vtable},
    {"quartz_kit.utils", "CacheKey", qk::HASHABLE_SIZE, &cache_key_type, &cache_key_vtable},
};

// import_common makes exec call import_common_constants after the type imports and before body.
const qk::ModuleSpec spec = {
    .short_name = "frozen",
    .qualname = "quartz_kit.frozen",
    .init_name = "init quartz_kit.frozen",
    .record = &record,
    .build_constants = build_constants,
    .exports = exports,
    .export_count = sizeof(exports) / sizeof(exports[0]),
    .setup_types = setup_types,
    .imports = imports,
    .import_count = sizeof(imports) / sizeof(imports[0]),
    .import_common = true,
    .body = body,
};

}  // namespace

// Expands to the module definition with create and exec slots, and to its entry point
// PyInit_frozen.
QK_DEFINE_MODULE(frozen, spec)
