// The module frame shared by every quartz_kit extension module: one header
// per concern under frame/, included together here.
//
//   frame/reference.hpp    the owning reference, Ref
//   frame/errors.hpp       error exits (fail, fail_status, fail_as), traceback entries, notes, destruction guard
//   frame/conversions.hpp  integer conversions, error-reporting dict lookups
//   frame/arguments.hpp    the argument parser (Signature) and the argument errors
//   frame/function.hpp     the function type quartz_kit.function and method installation
//   frame/dispatch.hpp     optional-arguments records and override dispatch
//   frame/exports.hpp      __pyx_capi__ capsules, __pyx_vtable__ tables, type and constant imports
//   frame/pickling.hpp     the refusal to pickle or copy
//   frame/module.hpp       module create and exec steps, type set-up, QK_DEFINE_MODULE
//
// What runs once (module set-up) or only on error paths is compiled once, in
// the frame library linked into every module; what hot paths call is inline.
// Each module is its own shared object built with hidden visibility, so each
// gets a private copy of the library and of the inline variables (notably the
// bound constants of quartz_kit.common).
//
// Conventions used throughout the package:
//   * Routines returning PyObject* return a new reference, or nullptr with a
//     Python exception set.
//   * Routines returning a native value return a sentinel with an exception
//     set; callers test PyErr_Occurred() because the sentinel is also a value.
//   * No C++ exception crosses any boundary (built with -fno-exceptions).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstring>
#include <utility>

#include "common.hpp"
#include "platform.hpp"

#include "frame/reference.hpp"
#include "frame/errors.hpp"
#include "frame/conversions.hpp"
#include "frame/arguments.hpp"
#include "frame/function.hpp"
#include "frame/dispatch.hpp"
#include "frame/exports.hpp"
#include "frame/pickling.hpp"
#include "frame/module.hpp"
