// quartz_kit.frozen: freeze() and the immutable, hashable FrozenDict.
#include "frozen.hpp"

namespace {

qk::ModuleRecord record;
PyTypeObject* BasicHashable = nullptr;  // base of FrozenDict, imported in type set-up
PyTypeObject* builtin_type = nullptr;
PyTypeObject* builtin_bool = nullptr;
PyTypeObject* HashableValues = nullptr;
void* HashableValues_vtable = nullptr;
PyTypeObject* CacheKey = nullptr;
void* CacheKey_vtable = nullptr;

int setup_types(PyObject*) noexcept {
    PyTypeObject* base = qk::import_type("quartz_kit.utils", "BasicHashable", qk::BASIC_HASHABLE_SIZE);
    if (!base) return -1;
    Py_XSETREF(BasicHashable, base);
    return 0;
}

const qk::TypeImport imports[] = {
    {"builtins", "type", qk::HEAP_TYPE_SIZE, &builtin_type, nullptr},
    {"builtins", "bool", static_cast<Py_ssize_t>(sizeof(PyLongObject)), &builtin_bool, nullptr},
    {"quartz_kit.utils", "HashableValues", qk::HASHABLE_SIZE, &HashableValues, &HashableValues_vtable},
    {"quartz_kit.utils", "CacheKey", qk::HASHABLE_SIZE, &CacheKey, &CacheKey_vtable},
};

const qk::ModuleSpec spec = {
    .short_name = "frozen",
    .qualname = "quartz_kit.frozen",
    .init_name = "init quartz_kit.frozen",
    .record = &record,
    .build_constants = nullptr,
    .exports = nullptr,
    .export_count = 0,
    .setup_types = setup_types,
    .imports = imports,
    .import_count = sizeof(imports) / sizeof(imports[0]),
    .import_common = true,
    .body = nullptr,
};

}  // namespace

QK_DEFINE_MODULE(frozen, spec)
