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

}  // namespace qk
