/*
 * Formats the out-of-line TypeErrors of the argument checks: a refused keyword argument, or a
 * positional count naming the bound it crossed.
 */
#include "arguments.hpp"

namespace qk {

void raise_no_keywords(const char* func) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() %s", func, "takes no keyword arguments");
}

void raise_argtuple_invalid(const char* func, bool exact, Py_ssize_t min, Py_ssize_t max, Py_ssize_t found) noexcept {
    const char* more_or_less;
    Py_ssize_t expected;
    if (found < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    // An exact signature says "exactly" whichever bound was crossed: with min 1, max 1 and found
    // 0, the message reads "takes exactly 1 positional argument (0 given)".
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, more_or_less,
                 expected, expected == 1 ? "" : "s", found);
}

}  // namespace qk
