// quartz_kit native interface: quartz_kit.text_scanner (StringCursor).
//
// Stable interface: StringCursorHead and the method table in its slot order.
// The cursor state after `text` is internal to the module.
#pragma once

#include "common.hpp"

namespace quartz_kit {

// A StringCursor instance (or one of a subclass). Its complete record is the
// module's own; other code reads StringCursorHead.
struct StringCursor;

// StringCursor's native method table. Offsets and indices are signed, code
// points unsigned 32-bit; reads outside the text give the code point 0 or the
// empty string, and moves clamp to the text. Slots returning PyObject* give a
// new reference or null with an exception set; after the others test
// PyErr_Occurred().
struct StringCursorVTable {
    Py_UCS4 (*_peek_char)(StringCursor* self, Py_ssize_t offset);
    PyObject* (*_peek_str)(StringCursor* self, Py_ssize_t offset);
    Py_UCS4 (*_current_char)(StringCursor* self);
    PyObject* (*_current_str)(StringCursor* self);
    int (*_char_equals)(StringCursor* self, Py_ssize_t offset, Py_UCS4 ch);
    int (*_is_char_code)(StringCursor* self, Py_UCS4 ch);
    int (*_within_bounds)(StringCursor* self);
    void (*_move)(StringCursor* self, Py_ssize_t offset);
    void (*_tick)(StringCursor* self);
    void (*_tock)(StringCursor* self);
    void (*_set_index)(StringCursor* self, Py_ssize_t new_index);
    void (*_go_head)(StringCursor* self);
    void (*_go_tail)(StringCursor* self);
    Py_UCS4 (*_head_char)(StringCursor* self);
    Py_UCS4 (*_tail_char)(StringCursor* self);
    int (*_head_equals)(StringCursor* self, Py_UCS4 ch);
    int (*_tail_equals)(StringCursor* self, Py_UCS4 ch);
    int (*_matches_ahead)(StringCursor* self, PyObject* s);
};

// The readable start of every StringCursor instance.
struct StringCursorHead {
    PyObject_HEAD
    const StringCursorVTable* vtab;  // the instance type's table; never null
    PyObject* text;                  // the scanned str (borrowed by readers)
};

}  // namespace quartz_kit
