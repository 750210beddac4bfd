// Declarations of quartz_kit.plain_fifo.
#pragma once

#include "frame.hpp"

namespace qk::fifo {

// The module's own limits, exported through its __pyx_capi__.
inline const Py_ssize_t PY_FOUR = 4;
inline const size_t MAX_CAPACITY = 1000000;

}  // namespace qk::fifo
