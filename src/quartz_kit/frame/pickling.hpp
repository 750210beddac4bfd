// The refusal to pickle or copy the package's types.
//
// A type without a __reduce__ of its own gets a __reduce__ and a
// __setstate__ that raise TypeError "no default __reduce__ due to non-trivial
// __cinit__", with a note pointing at quartz_kit.enable_pickling(): native
// state cannot be rebuilt from the default reduction, and copying an object
// silently without its native state would be worse than refusing. Installed
// once per type at initialisation (in the frame library).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qk {

// The note under every refusal to pickle or copy one of the package's types,
// and the one for subclasses made in Python, which enable_pickling() leaves
// alone (its reducers are registered for the exact types).
inline constexpr const char PICKLING_NOTE[] = "call quartz_kit.enable_pickling() once to allow it";
inline constexpr const char SUBCLASS_PICKLING_NOTE[] =
    "quartz_kit.enable_pickling() covers the package's own types, not subclasses: define __reduce__ on the "
    "subclass to allow it";

// Installs the refusal on `type` unless it pickles on its own terms, and binds
// the two refusal functions in `module` under names private to the type.
// Returns -1 with RuntimeError "Unable to initialize pickling for <type>"
// (caused by the original error) on failure.
int refuse_pickling(PyTypeObject* type, PyObject* module) noexcept;

}  // namespace qk
