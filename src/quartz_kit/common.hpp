// Shared native constants of quartz_kit.common.
//
// Every module of the package binds these at initialisation through the
// `__pyx_capi__` capsules of quartz_kit.common and reads them through the
// pointers afterwards, so a rebuilt `common` with other (valid) values changes
// every module's behaviour without recompiling it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "platform.hpp"

namespace qk {

// The record of the 24 constants and their import table are part of the
// package's native interface.
using CommonConstants = quartz_kit::CommonConstants;
using CommonSlot = quartz_kit::CommonSlot;
inline constexpr const auto& COMMON_SLOTS = quartz_kit::COMMON_SLOTS;

// The constants as bound in this shared object. Each module's frame fills it
// during its exec step before any code reads it.
inline CommonConstants common{};

// The constants that carry meaning (statuses, sentinels, capacities, the load
// factor, the empty key), read through their names. The arithmetic
// identities among the 24 (PY_ZERO, PY_ONE, PY_TWO, SIZE_ZERO, LONG_ZERO,
// TRUE, FALSE) are written as literals where they are used.
namespace shared {
inline Py_ssize_t func_success() noexcept { return *common.FUNC_SUCCESS; }
inline Py_ssize_t func_failure() noexcept { return *common.FUNC_FAILURE; }
inline native_long success() noexcept { return *common.SUCCESS; }
inline native_long failure() noexcept { return *common.FAILURE; }
inline native_long not_found() noexcept { return *common.NOT_FOUND; }
inline native_long not_found_val() noexcept { return *common.NOT_FOUND_VAL; }
inline native_long not_owned() noexcept { return *common.NOT_OWNED; }
inline native_long not_set_sentinel() noexcept { return *common.NOT_SET_SENTINEL; }
inline native_long empty_key() noexcept { return *common.EMPTY_KEY; }
inline native_long thirty_one() noexcept { return *common.THIRTY_ONE; }
inline size_t size_not_set() noexcept { return *common.SIZE_NOT_SET; }
inline size_t default_capacity() noexcept { return *common.DEFAULT_CAPACITY; }
inline size_t min_capacity() noexcept { return *common.MIN_CAPACITY; }
inline size_t max_capacity() noexcept { return *common.MAX_CAPACITY; }
inline size_t min_buckets() noexcept { return *common.MIN_BUCKETS; }
inline size_t load_factor_num() noexcept { return *common.LOAD_FACTOR_NUM; }
inline size_t load_factor_den() noexcept { return *common.LOAD_FACTOR_DEN; }
}  // namespace shared

}  // namespace qk
