// quartz_kit.recency_map: the LRUCache.
#include "recency_map.hpp"

#include "utils.hpp"

namespace {

qk::ModuleRecord record;
// The sentinel published as MISSING: None while exported, a fresh object()
// once the module body has run.
PyObject* missing = Py_None;
PyTypeObject* builtin_type = nullptr;
PyTypeObject* builtin_bool = nullptr;
PyTypeObject* BasicHashable = nullptr;
PyTypeObject* HashableValues = nullptr;
void* HashableValues_vtable = nullptr;
PyTypeObject* CacheKey = nullptr;
void* CacheKey_vtable = nullptr;

qk::Export exports[] = {
    {"MISSING", &missing, "PyObject *"},
};

const qk::TypeImport imports[] = {
    {"builtins", "type", qk::HEAP_TYPE_SIZE, &builtin_type, nullptr},
    {"builtins", "bool", static_cast<Py_ssize_t>(sizeof(PyLongObject)), &builtin_bool, nullptr},
    {"quartz_kit.utils", "BasicHashable", qk::BASIC_HASHABLE_SIZE, &BasicHashable, nullptr},
    {"quartz_kit.utils", "HashableValues", qk::HASHABLE_SIZE, &HashableValues, &HashableValues_vtable},
    {"quartz_kit.utils", "CacheKey", qk::HASHABLE_SIZE, &CacheKey, &CacheKey_vtable},
};

int body(PyObject*) noexcept {
    PyObject* sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!sentinel) return -1;
    missing = sentinel;  // kept for the life of the process
    return 0;
}

const qk::ModuleSpec spec = {
    .short_name = "recency_map",
    .qualname = "quartz_kit.recency_map",
    .init_name = "init quartz_kit.recency_map",
    .record = &record,
    .build_constants = nullptr,
    .exports = exports,
    .export_count = sizeof(exports) / sizeof(exports[0]),
    .setup_types = nullptr,
    .imports = imports,
    .import_count = sizeof(imports) / sizeof(imports[0]),
    .import_common = true,
    .body = body,
};

}  // namespace

QK_DEFINE_MODULE(recency_map, spec)
