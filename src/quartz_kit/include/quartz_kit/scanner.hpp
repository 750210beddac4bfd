// quartz_kit native interface: quartz_kit.scanner (TextScanner).
//
// Stable interface: the method table in its slot order. A TextScanner is a
// StringCursor: its record starts with a StringCursor's (read its
// StringCursorHead, pass it to the base slots as a StringCursor*); the rest is
// internal to the module.
#pragma once

#include "text_scanner.hpp"

namespace quartz_kit {

// A TextScanner instance (or one of a subclass). Its complete record is the
// module's own.
struct TextScanner;

// TextScanner's native method table: StringCursor's slots first, in its
// order (a TextScanner is used through them like any cursor), then the
// scanner's own. Pattern arguments are a compiled re.Pattern or a str;
// `chars` and `message` arguments a str (anything else, null included, is
// refused with TypeError). Slots returning PyObject* give a new reference
// (None for no match) or null with an exception set; slots returning
// Py_ssize_t give -1 both for no match and, with an exception set, on
// failure: test PyErr_Occurred() after a -1.
struct TextScannerVTable {
    StringCursorVTable base;
    PyObject* (*_scan)(TextScanner* self, PyObject* pattern);         // the matched text; moves past it
    PyObject* (*_check)(TextScanner* self, PyObject* pattern);        // the matched text; stays
    Py_ssize_t (*_skip)(TextScanner* self, PyObject* pattern);        // the match's length; moves past it
    PyObject* (*_scan_until)(TextScanner* self, PyObject* pattern);   // searches; the text through the match
    Py_ssize_t (*_skip_until)(TextScanner* self, PyObject* pattern);  // searches; how far it moved
    Py_ssize_t (*_skip_chars)(TextScanner* self, PyObject* chars);    // the run's length (0 for none)
    PyObject* (*_take_chars)(TextScanner* self, PyObject* chars);     // the run of characters from chars
    PyObject* (*_take_until)(TextScanner* self, PyObject* chars);     // the text before the next of chars
    Py_ssize_t (*_line)(TextScanner* self);                           // 1-based
    Py_ssize_t (*_column)(TextScanner* self);                         // 1-based; 0, -1, ... before the text
    PyObject* (*_error)(TextScanner* self, PyObject* message);        // always null, with ScanError set
    // Appended slots (the order above is fixed).
    PyObject* (*_error_at)(TextScanner* self, PyObject* message, Py_ssize_t index);  // _error at index (clamped)
    int (*_unscan)(TextScanner* self);       // 0; -1 with RuntimeError set when there is nothing to undo
    PyObject* (*_getch)(TextScanner* self);  // the next character, moving past it; "" at the end
    // (kind, text, start) of the next token after a run of `skip` (a str, or
    // null for none): a character of `singles` (likewise), or the first non-empty match
    // of the (kind, pattern) pairs of the tuple `rules`; None at the end or
    // when nothing matches.
    PyObject* (*_scan_token)(TextScanner* self, PyObject* rules, PyObject* skip, PyObject* singles);
};

}  // namespace quartz_kit
