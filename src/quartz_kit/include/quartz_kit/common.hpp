// quartz_kit native interface: what every module shares.
//
// Stable interface (see "Using quartz_kit from C++" in the README): the native
// long, the optional-arguments record, the capsule signature texts, and the
// record of the 24 shared constants of quartz_kit.common with their names.
// Needs only Python.h; declares nothing outside namespace quartz_kit.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace quartz_kit {

// The native long: the signed integer of native keys and of frozen-mapping
// hashes. C `long` by default; 32 bits when the package was built with
// QK_NATIVE_LONG32=ON (define QUARTZ_KIT_NATIVE_LONG32 to match such a build:
// capi.hpp refuses to import a package of the other width).
#if defined(QUARTZ_KIT_NATIVE_LONG32)
using native_long = std::int32_t;
#else
using native_long = long;
#endif
using native_ulong = std::make_unsigned_t<native_long>;
inline constexpr int NATIVE_LONG_BITS = std::numeric_limits<native_ulong>::digits;

// The interpreter's hash narrowed to the native long: its low-order bits, two's
// complement. The native key of LRUCache's table and the hashes of frozen
// mappings are computed this way.
inline native_long narrow_hash(Py_hash_t h) noexcept {
    return static_cast<native_long>(static_cast<native_ulong>(static_cast<std::make_unsigned_t<Py_hash_t>>(h)));
}

// Native routines with optional arguments take a pointer to this record: how
// many optional arguments are supplied (32 bits), then their values. A null
// pointer or a count of 0 means every optional argument takes its default.
template <class T>
struct OptArgs {
    std::int32_t count;
    T value;
};

// Capsule names (native signature texts) of the exported variables. Each
// ends in one blank.
inline constexpr const char SIG_SSIZE_CONST[] = "Py_ssize_t const ";
inline constexpr const char SIG_INT_CONST[] = "int const ";
inline constexpr const char SIG_LONG_CONST[] = "long const ";  // the native long, whatever its width
inline constexpr const char SIG_SIZE_CONST[] = "size_t const ";
inline constexpr const char SIG_OBJECT_VAR[] = "PyObject *";

// Windows headers define FALSE and TRUE as macros; the constants keep their
// published names here.
#pragma push_macro("FALSE")
#pragma push_macro("TRUE")
#undef FALSE
#undef TRUE

// The 24 constants of quartz_kit.common, one pointer each, in import order.
// The pointers address the constants' storage in that module and stay valid
// for the life of the process.
struct CommonConstants {
    const Py_ssize_t* FUNC_FAILURE;  // -1: failure status
    const Py_ssize_t* FUNC_SUCCESS;  // success status (anything but FUNC_FAILURE)
    const Py_ssize_t* PY_ONE;
    const Py_ssize_t* PY_TWO;
    const Py_ssize_t* PY_ZERO;
    const int* FALSE;
    const int* TRUE;
    const native_long* EMPTY_KEY;  // marks an empty slot of a cache's table
    const native_long* FAILURE;
    const native_long* LONG_ZERO;
    const native_long* NOT_FOUND;
    const native_long* NOT_FOUND_VAL;
    const native_long* NOT_OWNED;         // no thread holds a cache's lock
    const native_long* NOT_SET_SENTINEL;  // a frozen mapping's hash not yet computed
    const native_long* SUCCESS;
    const native_long* THIRTY_ONE;
    const std::size_t* DEFAULT_CAPACITY;  // an LRUCache's capacity when 0 or too large is asked for
    const std::size_t* LOAD_FACTOR_DEN;
    const std::size_t* LOAD_FACTOR_NUM;
    const std::size_t* MAX_CAPACITY;  // the largest LRUCache capacity
    const std::size_t* MIN_BUCKETS;
    const std::size_t* MIN_CAPACITY;
    const std::size_t* SIZE_NOT_SET;
    const std::size_t* SIZE_ZERO;
};

// Name, capsule signature and place in CommonConstants of each constant, in
// import order.
struct CommonSlot {
    const char* name;
    const char* signature;
    std::size_t offset;
};

inline constexpr CommonSlot COMMON_SLOTS[] = {
    {"FUNC_FAILURE", SIG_SSIZE_CONST, offsetof(CommonConstants, FUNC_FAILURE)},
    {"FUNC_SUCCESS", SIG_SSIZE_CONST, offsetof(CommonConstants, FUNC_SUCCESS)},
    {"PY_ONE", SIG_SSIZE_CONST, offsetof(CommonConstants, PY_ONE)},
    {"PY_TWO", SIG_SSIZE_CONST, offsetof(CommonConstants, PY_TWO)},
    {"PY_ZERO", SIG_SSIZE_CONST, offsetof(CommonConstants, PY_ZERO)},
    {"FALSE", SIG_INT_CONST, offsetof(CommonConstants, FALSE)},
    {"TRUE", SIG_INT_CONST, offsetof(CommonConstants, TRUE)},
    {"EMPTY_KEY", SIG_LONG_CONST, offsetof(CommonConstants, EMPTY_KEY)},
    {"FAILURE", SIG_LONG_CONST, offsetof(CommonConstants, FAILURE)},
    {"LONG_ZERO", SIG_LONG_CONST, offsetof(CommonConstants, LONG_ZERO)},
    {"NOT_FOUND", SIG_LONG_CONST, offsetof(CommonConstants, NOT_FOUND)},
    {"NOT_FOUND_VAL", SIG_LONG_CONST, offsetof(CommonConstants, NOT_FOUND_VAL)},
    {"NOT_OWNED", SIG_LONG_CONST, offsetof(CommonConstants, NOT_OWNED)},
    {"NOT_SET_SENTINEL", SIG_LONG_CONST, offsetof(CommonConstants, NOT_SET_SENTINEL)},
    {"SUCCESS", SIG_LONG_CONST, offsetof(CommonConstants, SUCCESS)},
    {"THIRTY_ONE", SIG_LONG_CONST, offsetof(CommonConstants, THIRTY_ONE)},
    {"DEFAULT_CAPACITY", SIG_SIZE_CONST, offsetof(CommonConstants, DEFAULT_CAPACITY)},
    {"LOAD_FACTOR_DEN", SIG_SIZE_CONST, offsetof(CommonConstants, LOAD_FACTOR_DEN)},
    {"LOAD_FACTOR_NUM", SIG_SIZE_CONST, offsetof(CommonConstants, LOAD_FACTOR_NUM)},
    {"MAX_CAPACITY", SIG_SIZE_CONST, offsetof(CommonConstants, MAX_CAPACITY)},
    {"MIN_BUCKETS", SIG_SIZE_CONST, offsetof(CommonConstants, MIN_BUCKETS)},
    {"MIN_CAPACITY", SIG_SIZE_CONST, offsetof(CommonConstants, MIN_CAPACITY)},
    {"SIZE_NOT_SET", SIG_SIZE_CONST, offsetof(CommonConstants, SIZE_NOT_SET)},
    {"SIZE_ZERO", SIG_SIZE_CONST, offsetof(CommonConstants, SIZE_ZERO)},
};

#pragma pop_macro("TRUE")
#pragma pop_macro("FALSE")

inline constexpr std::size_t COMMON_COUNT = sizeof(COMMON_SLOTS) / sizeof(COMMON_SLOTS[0]);
static_assert(COMMON_COUNT == 24 && sizeof(CommonConstants) == COMMON_COUNT * sizeof(void*));

}  // namespace quartz_kit
