// quartz_kit.frozen: the module's process-wide state (its record, the types it
// imports, the interned names), the cast helpers, and the declarations that let
// freezing, construction and the types refer to each other across the headers
// that follow.
#pragma once

#include "frozen.hpp"

namespace {

using qk::HashCache;
using qk::Ref;
using qk::frozen::dict_shape;
using qk::frozen::DictShape;
using qk::frozen::FreezeOptArgs;
using qk::frozen::FrozenDictObject;
using qk::frozen::FrozenDictVTable;
using qk::frozen::GetOptArgs;
using qk::frozen::is_primitive_value;
using qk::frozen::kinds_compatible;
using qk::frozen::mapping_kinds;
using qk::frozen::NullFrozenDictVTable;
using qk::frozen::plain_key_kinds;

qk::ModuleRecord record;
PyTypeObject* basic_hashable_type = nullptr;  // base of FrozenDict, imported in type set-up
PyObject* mapping_abc = nullptr;              // collections.abc.Mapping, fetched in type set-up
// Imported by initialisation for its checks of the sibling types (their
// sizes and method tables); nothing reads them afterwards.
PyTypeObject* builtin_type = nullptr;
PyTypeObject* builtin_bool = nullptr;
PyTypeObject* hashable_values_type = nullptr;
void* hashable_values_vtable = nullptr;
PyTypeObject* cache_key_type = nullptr;
void* cache_key_vtable = nullptr;

// Default of c_freeze's `return_items`: the mapping itself, not its pairs.
constexpr int32_t default_return_items = 0;

// Interned names, built once by the exec step and kept for the process.
struct Names {
    PyObject* get;
    PyObject* keys;
    PyObject* values;
    PyObject* items;
    PyObject* get_hash;
    PyObject* _compute_hash;
    PyObject* repr;
    PyObject* eq;
    PyObject* cls;
    PyObject* name;
    PyObject* NULL_KEY;
    PyObject* NULL_TUPLE;
    PyObject* NONE_TUPLE;
    PyObject* NONE_ITEMS_TUPLE;
    PyObject* empty;
} names;

int build_constants() noexcept {
    struct {
        PyObject** slot;
        const char* text;
    } const table[] = {
        {&names.get, "get"},
        {&names.keys, "keys"},
        {&names.values, "values"},
        {&names.items, "items"},
        {&names.get_hash, "get_hash"},
        {&names._compute_hash, "_compute_hash"},
        {&names.repr, "__repr__"},
        {&names.eq, "__eq__"},
        {&names.cls, "__class__"},
        {&names.name, "__name__"},
        {&names.NULL_KEY, "NULL_KEY"},
        {&names.NULL_TUPLE, "NULL_TUPLE"},
        {&names.NONE_TUPLE, "NONE_TUPLE"},
        {&names.NONE_ITEMS_TUPLE, "NONE_ITEMS_TUPLE"},
        {&names.empty, ""},
    };
    for (const auto& entry : table) {
        if (*entry.slot) continue;
        if (!(*entry.slot = qk::intern(entry.text))) return -1;
    }
    return 0;
}

// The types defined further on, and the routines that freezing and
// construction call of each other.
extern PyTypeObject FrozenDict_Type;
extern PyTypeObject NullFrozenDict_Type;
extern FrozenDictVTable frozen_dict_vtable;

PyObject* c_freeze(PyObject* obj, FreezeOptArgs* optional_args) noexcept;
PyObject* new_frozen_dict_from_dict(PyObject* d) noexcept;

inline FrozenDictObject* as_frozen_dict(PyObject* o) noexcept { return reinterpret_cast<FrozenDictObject*>(o); }
inline PyObject* as_object(FrozenDictObject* o) noexcept { return reinterpret_cast<PyObject*>(o); }

using qk::native_address;

// `__class__.__name__` of an instance, as a str.
PyObject* class_name(PyObject* self) noexcept {
    Ref cls = Ref::steal(PyObject_GetAttr(self, names.cls));
    if (!cls) return nullptr;
    Ref name = Ref::steal(PyObject_GetAttr(cls.get(), names.name));
    if (!name) return nullptr;
    if (PyUnicode_CheckExact(name.get())) return name.release();
    return PyObject_Format(name.get(), names.empty);
}

}  // namespace
