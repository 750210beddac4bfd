// quartz_kit native interface: quartz_kit.frozen (FrozenDict, NullFrozenDict
// and the freezing functions).
//
// Stable interface: FrozenDictHead (the part of an instance that other code
// may read), the two method tables in their slot order, the optional-arguments
// records and the three exported functions with their capsule signatures.
// The rest of an instance (after `_items`) is internal to the module.
#pragma once

#include "utils.hpp"

namespace quartz_kit {

// An instance of FrozenDict, NullFrozenDict or a subclass. Its complete
// record is the module's own; other code reads FrozenDictHead.
struct FrozenDict;

// Optional `default` of get/_get; optional `return_items` of c_freeze.
using FrozenGetOptArgs = OptArgs<PyObject*>;
using FreezeOptArgs = OptArgs<std::int32_t>;
static_assert(offsetof(FreezeOptArgs, value) == 4 && sizeof(FreezeOptArgs) == 8);

// FrozenDict's native method table. Object results are new references (null
// with an exception set on failure); `keys`, `values` and `items` return a new
// list each call, copied from the instance's cache; `_contains`, `get_hash`, `_eq` and `_ne`
// return 0 with an exception set on failure, so test PyErr_Occurred(). With
// skip_dispatch 0, the slots that take it call a Python subclass's override
// of the method of that name instead of the native body.
struct FrozenDictVTable {
    PyObject* (*_get)(FrozenDict* self, PyObject* key, FrozenGetOptArgs* optional_args);
    PyObject* (*get)(FrozenDict* self, PyObject* key, int skip_dispatch, FrozenGetOptArgs* optional_args);
    PyObject* (*keys)(FrozenDict* self, int skip_dispatch);
    PyObject* (*values)(FrozenDict* self, int skip_dispatch);
    PyObject* (*items)(FrozenDict* self, int skip_dispatch);
    int (*_contains)(FrozenDict* self, PyObject* key);
    native_long (*get_hash)(FrozenDict* self, int skip_dispatch);
    int (*_eq)(FrozenDict* self, PyObject* other);
    int (*_ne)(FrozenDict* self, PyObject* other);
};

// NullFrozenDict's table: FrozenDict's nine slots (keys, values and items
// replaced), then its own. `_compute_hash` always fails (0, exception set).
struct NullFrozenDictVTable {
    FrozenDictVTable base;
    native_long (*_compute_hash)(FrozenDict* self, int skip_dispatch);
};

// The readable start of every FrozenDict instance. `vtab` is the instance's
// own type's table: call through it, not through a table fetched from
// FrozenDict, so that NullFrozenDict's slots are used for its instances.
// Once construction has returned, the keys of hash.data and the members of
// _fast_keys are the same objects and neither changes again; the three
// caches go from None to their list once. Read the fields, never write them,
// and hand none of these objects to Python code (give out copies).
struct FrozenDictHead {
    BasicHashable base;            // quartz_kit.utils.BasicHashable's instance data
    const FrozenDictVTable* vtab;  // never null
    HashCache hash;                // hash record: entry count in hash.size, the data dict in hash.data
    PyObject* _fast_keys;          // set of exactly the keys of hash.data; None only after the collector cleared it
    PyObject* _keys;               // None, or the list of keys that keys() built
    PyObject* _values;             // None, or the list of values that values() built
    PyObject* _items;              // None, or the list of (key, value) tuples that items() built
};

// Exported functions (quartz_kit.frozen.__pyx_capi__). Results are new
// references, null with an exception set; is_primitive returns TRUE or FALSE.
using FreezeFunc = PyObject* (*)(PyObject* obj, int skip_dispatch);
using CFreezeFunc = PyObject* (*)(PyObject* obj, FreezeOptArgs* optional_args);
using IsPrimitiveFunc = int (*)(PyObject* obj, int skip_dispatch);

inline constexpr const char SIG_FREEZE[] = "PyObject *(PyObject *, int __pyx_skip_dispatch)";
inline constexpr const char SIG_C_FREEZE[] =
    "PyObject *(PyObject *, struct __pyx_opt_args_10quartz_kit_6frozen_c_freeze *__pyx_optional_args)";
inline constexpr const char SIG_IS_PRIMITIVE[] = "int (PyObject *, int __pyx_skip_dispatch)";

}  // namespace quartz_kit
