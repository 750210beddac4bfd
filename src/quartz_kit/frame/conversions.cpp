/*
 * Holds the out-of-line ValueError raised when an unpacking finds more or fewer values than it
 * expected.
 */
#include "conversions.hpp"

namespace qk {

void raise_unpack_error(Py_ssize_t expected, Py_ssize_t found) noexcept {
    // Too many values takes the first wording; otherwise %.1s prints "" or "s", so found 2 gives
    // "need more than 2 values to unpack".
    if (found > expected)
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    else
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
}

}  // namespace qk
