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

// One pointer per imported constant; filled once by the constant import of
// the module frame and valid for the life of the process.
struct CommonConstants {
    const Py_ssize_t* FUNC_FAILURE;
    const Py_ssize_t* FUNC_SUCCESS;
    const Py_ssize_t* PY_ONE;
    const Py_ssize_t* PY_TWO;
    const Py_ssize_t* PY_ZERO;
    const int* FALSE;
    const int* TRUE;
    const native_long* EMPTY_KEY;
    const native_long* FAILURE;
    const native_long* LONG_ZERO;
    const native_long* NOT_FOUND;
    const native_long* NOT_FOUND_VAL;
    const native_long* NOT_OWNED;
    const native_long* NOT_SET_SENTINEL;
    const native_long* SUCCESS;
    const native_long* THIRTY_ONE;
    const size_t* DEFAULT_CAPACITY;
    const size_t* LOAD_FACTOR_DEN;
    const size_t* LOAD_FACTOR_NUM;
    const size_t* MAX_CAPACITY;
    const size_t* MIN_BUCKETS;
    const size_t* MIN_CAPACITY;
    const size_t* SIZE_NOT_SET;
    const size_t* SIZE_ZERO;
};

inline constexpr const char SIG_SSIZE[] = "Py_ssize_t const ";
inline constexpr const char SIG_INT[] = "int const ";
inline constexpr const char SIG_LONG[] = "long const ";
inline constexpr const char SIG_SIZE[] = "size_t const ";

// The 24 constants in import order: the order of the signature table, then of
// the names within each signature.
struct CommonSlot {
    const char* name;
    const char* signature;
    size_t offset;  // offset of the pointer inside CommonConstants
};

#define QK_COMMON_SLOT(sig, field) {#field, sig, offsetof(CommonConstants, field)}
inline constexpr CommonSlot COMMON_SLOTS[] = {
    QK_COMMON_SLOT(SIG_SSIZE, FUNC_FAILURE),
    QK_COMMON_SLOT(SIG_SSIZE, FUNC_SUCCESS),
    QK_COMMON_SLOT(SIG_SSIZE, PY_ONE),
    QK_COMMON_SLOT(SIG_SSIZE, PY_TWO),
    QK_COMMON_SLOT(SIG_SSIZE, PY_ZERO),
    QK_COMMON_SLOT(SIG_INT, FALSE),
    QK_COMMON_SLOT(SIG_INT, TRUE),
    QK_COMMON_SLOT(SIG_LONG, EMPTY_KEY),
    QK_COMMON_SLOT(SIG_LONG, FAILURE),
    QK_COMMON_SLOT(SIG_LONG, LONG_ZERO),
    QK_COMMON_SLOT(SIG_LONG, NOT_FOUND),
    QK_COMMON_SLOT(SIG_LONG, NOT_FOUND_VAL),
    QK_COMMON_SLOT(SIG_LONG, NOT_OWNED),
    QK_COMMON_SLOT(SIG_LONG, NOT_SET_SENTINEL),
    QK_COMMON_SLOT(SIG_LONG, SUCCESS),
    QK_COMMON_SLOT(SIG_LONG, THIRTY_ONE),
    QK_COMMON_SLOT(SIG_SIZE, DEFAULT_CAPACITY),
    QK_COMMON_SLOT(SIG_SIZE, LOAD_FACTOR_DEN),
    QK_COMMON_SLOT(SIG_SIZE, LOAD_FACTOR_NUM),
    QK_COMMON_SLOT(SIG_SIZE, MAX_CAPACITY),
    QK_COMMON_SLOT(SIG_SIZE, MIN_BUCKETS),
    QK_COMMON_SLOT(SIG_SIZE, MIN_CAPACITY),
    QK_COMMON_SLOT(SIG_SIZE, SIZE_NOT_SET),
    QK_COMMON_SLOT(SIG_SIZE, SIZE_ZERO),
};
#undef QK_COMMON_SLOT

static_assert(sizeof(COMMON_SLOTS) / sizeof(COMMON_SLOTS[0]) == 24);
static_assert(sizeof(CommonConstants) == 24 * sizeof(void*));

// The constants as bound in this shared object. Each module's frame fills it
// during its exec step before any code reads it.
inline CommonConstants common{};

}  // namespace qk
