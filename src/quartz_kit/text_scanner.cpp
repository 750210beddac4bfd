// quartz_kit.text_scanner: the StringCursor.
#include "text_scanner.hpp"

namespace {

using qk::text_scanner::StringCursorObject;
using qk::text_scanner::StringCursorVTable;
namespace ts = qk::text_scanner;

// The module's record, reached by the module machinery only through spec.record below.
qk::ModuleRecord record;

// Default of `allow_negative`: the index stops at 0.
constexpr int default_allow_negative = 0;

// Every instance of StringCursor or of a subtype such as TextScanner begins with a
// StringCursorObject, so the methods and properties below reinterpret self directly and reach its
// state and table.
inline StringCursorObject* as_cursor(PyObject* self) noexcept { return reinterpret_cast<StringCursorObject*>(self); }

// A new reference to False, for the early exits that answer without calling a slot: an empty or
// None `s`, or a position before the text.
inline PyObject* false_result() noexcept { return Py_NewRef(Py_False); }

// ---------------------------------------------------------------------------
// Native method table: each slot carries its primitive's body.
// ---------------------------------------------------------------------------

Py_UCS4 n_peek_char(StringCursorObject* self, Py_ssize_t offset) noexcept {
    // Each slot in this group forwards to the ts primitive of the same name on the cursor's state;
    // a native subtype's table may replace any of them, which is why the Python methods call
    // through c->vtab rather than ts directly.
    return ts::peek_char(&self->state, offset);
}

// A null result means an error is already set; the traceback entry names the Python-level method,
// since this slot is reached from peek.
PyObject* n_peek_str(StringCursorObject* self, Py_ssize_t offset) noexcept {
    PyObject* r = ts::peek_str(&self->state, offset);
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.text_scanner.StringCursor._peek_str");
    return r;
}

Py_UCS4 n_current_char(StringCursorObject* self) noexcept { return ts::current_char(&self->state); }

PyObject* n_current_str(StringCursorObject* self) noexcept {
    PyObject* r = ts::current_str(&self->state);
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.text_scanner.StringCursor._current_str");
    return r;
}

// The offset is relative to the current index, so prev_char_equals passes -1 and next_char_equals
// passes 1.
int n_char_equals(StringCursorObject* self, Py_ssize_t offset, Py_UCS4 ch) noexcept {
    return ts::char_equals(&self->state, offset, ch);
}
int n_is_char_code(StringCursorObject* self, Py_UCS4 ch) noexcept { return ts::is_char_code(&self->state, ch); }
int n_within_bounds(StringCursorObject* self) noexcept { return ts::within_bounds(&self->state); }
void n_move(StringCursorObject* self, Py_ssize_t offset) noexcept { ts::move(&self->state, offset); }
void n_tick(StringCursorObject* self) noexcept { ts::tick(&self->state); }
void n_tock(StringCursorObject* self) noexcept { ts::tock(&self->state); }
void n_set_index(StringCursorObject* self, Py_ssize_t new_index) noexcept { ts::set_index(&self->state, new_index); }
void n_go_head(StringCursorObject* self) noexcept { ts::go_head(&self->state); }
void n_go_tail(StringCursorObject* self) noexcept { ts::go_tail(&self->state); }
Py_UCS4 n_head_char(StringCursorObject* self) noexcept { return ts::head_char(&self->state); }
Py_UCS4 n_tail_char(StringCursorObject* self) noexcept { return ts::tail_char(&self->state); }
int n_head_equals(StringCursorObject* self, Py_UCS4 ch) noexcept { return ts::head_equals(&self->state, ch); }
int n_tail_equals(StringCursorObject* self, Py_UCS4 ch) noexcept { return ts::tail_equals(&self->state, ch); }
int n_matches_ahead(StringCursorObject* self, PyObject* s) noexcept { return ts::matches_ahead(&self->state, s); }

// Installed in every object cursor_new makes and handed to ready_type in setup_types. TextScanner
// copies these slots into its own table, and it compares a scanner's vtab with this table's
// address to tell a scanner whose construction has not ended; slot_failed also relies on this
// address to skip the error test for this module's own slots.
const StringCursorVTable vtable = {
    ._peek_char = n_peek_char,
    ._peek_str = n_peek_str,
    ._current_char = n_current_char,
    ._current_str = n_current_str,
    ._char_equals = n_char_equals,
    ._is_char_code = n_is_char_code,
    ._within_bounds = n_within_bounds,
    ._move = n_move,
    ._tick = n_tick,
    ._tock = n_tock,
    ._set_index = n_set_index,
    ._go_head = n_go_head,
    ._go_tail = n_go_tail,
    ._head_char = n_head_char,
    ._tail_char = n_tail_char,
    ._head_equals = n_head_equals,
    ._tail_equals = n_tail_equals,
    ._matches_ahead = n_matches_ahead,
};

// After a slot without an object result, a caller tests for a pending error.
// This module's own slots never raise, so only a native subtype's table (one
// that replaced slots) needs the test.
inline bool slot_failed(const StringCursorObject* c) noexcept { return c->vtab != &vtable && PyErr_Occurred(); }

// ---------------------------------------------------------------------------
// Argument helpers
// ---------------------------------------------------------------------------

inline bool offset_arg(PyObject* obj, Py_ssize_t* out) noexcept {
    // to_ssize_t returns -1 both for failure and for the legitimate offset -1 (move(-1),
    // n_char_equals(-1, 'x')), so only a pending error tells the two apart.
    Py_ssize_t v = qk::to_ssize_t(obj);
    if (v == -1 && PyErr_Occurred()) [[unlikely]]
        return false;
    *out = v;
    return true;
}

// First code point of an `s` argument already checked to be str or None;
// false when it is None or empty.
inline bool first_code_point(PyObject* s, Py_UCS4* out) noexcept {
    // Only the first code point counts: is_char('ab') compares the current character with 'a'.
    // None and '' give false, and the callers answer False without calling a slot.
    if (s == Py_None || PyUnicode_GET_LENGTH(s) == 0) return false;
    *out = PyUnicode_READ_CHAR(s, 0);
    return true;
}

// ---------------------------------------------------------------------------
// Python methods
// ---------------------------------------------------------------------------

PyObject* py_peek(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Shared by every call; the traceback name is the Python method's, as for the other signatures
    // here.
    static qk::Signature<1> sig{"peek", {"offset"}, 1, 1};
    PyObject* a[1];
    Py_ssize_t offset;
    if (!sig.parse(args, nargs, kwnames, a) || !offset_arg(a[0], &offset)) [[unlikely]]
        return qk::fail("quartz_kit.text_scanner.StringCursor.peek");
    StringCursorObject* c = as_cursor(self);
    // Through the table, so a native subtype's replacement of _peek_str serves peek too; a null
    // result already carries its error.
    PyObject* r = c->vtab->_peek_str(c, offset);
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.text_scanner.StringCursor.peek");
    return r;
}

// The two moves taking an integer: move(offset), set_index(new_index).
template <qk::Signature<1>& sig, void (*StringCursorVTable::*slot)(StringCursorObject*, Py_ssize_t)>
PyObject* py_move_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const char* where) noexcept {
    // sig and slot are template arguments, so each instantiation is a plain function with its own
    // signature object and no runtime choice of slot; the slot returns nothing, so failure is
    // known only from slot_failed.
    PyObject* a[1];
    Py_ssize_t value;
    if (!sig.parse(args, nargs, kwnames, a) || !offset_arg(a[0], &value)) [[unlikely]]
        return qk::fail(where);
    StringCursorObject* c = as_cursor(self);
    (c->vtab->*slot)(c, value);
    // With this module's table the test is skipped entirely; with a subtype's table any pending
    // error turns the call into a failure.
    if (slot_failed(c)) [[unlikely]]
        return qk::fail(where);
    Py_RETURN_NONE;
}

// Declared at namespace scope so that they can be bound as the reference template arguments of
// py_move_with; each keeps its own parsing state.
qk::Signature<1> move_sig{"move", {"offset"}, 1, 1};
qk::Signature<1> set_index_sig{"set_index", {"new_index"}, 1, 1};

// move(offset): the slot adds the offset to the index; where the move stops at the ends is left to
// the slot.
PyObject* py_move(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py_move_with<move_sig, &StringCursorVTable::_move>(self, args, nargs, kwnames,
                                                              "quartz_kit.text_scanner.StringCursor.move");
}

PyObject* py_set_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py_move_with<set_index_sig, &StringCursorVTable::_set_index>(
        self, args, nargs, kwnames, "quartz_kit.text_scanner.StringCursor.set_index");
}

// The four moves without arguments.
template <void (*StringCursorVTable::*slot)(StringCursorObject*)>
PyObject* py_step(PyObject* self, Py_ssize_t nargs, PyObject* kwnames, const char* name, const char* where) noexcept {
    // check_no_args is called only when something was passed, so the common call costs two
    // comparisons; when called it sets the error naming the method.
    if ((nargs != 0 || kwnames) && !qk::check_no_args(name, nargs, kwnames)) [[unlikely]]
        return qk::fail(where);
    StringCursorObject* c = as_cursor(self);
    (c->vtab->*slot)(c);
    if (slot_failed(c)) [[unlikely]]
        return qk::fail(where);
    Py_RETURN_NONE;
}

// Defines py_tick, py_tock, py_head and py_tail; the method's name serves both for the argument
// error and, joined to the class path, for the traceback entry.
#define QK_STEP_METHOD(name, slot)                                                                        \
    PyObject* py_##name(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept { \
        return py_step<&StringCursorVTable::slot>(self, nargs, kwnames, #name,                            \
                                                  "quartz_kit.text_scanner.StringCursor." #name);         \
    }
QK_STEP_METHOD(tick, _tick)
QK_STEP_METHOD(tock, _tock)
QK_STEP_METHOD(head, _go_head)
QK_STEP_METHOD(tail, _go_tail)
#undef QK_STEP_METHOD

// The single `s` argument of a comparison (borrowed), or null with an error
// set and the traceback entry added.
inline PyObject* s_arg(qk::Signature<1>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const char* where) noexcept {
    // Parse failure and type failure both add the traceback entry here, so callers only return
    // null.
    PyObject* a[1];
    // check_exact_str leaves `s` as an exact str or None, the two cases first_code_point and
    // matches_ahead are written for; a str subclass is refused.
    if (!sig.parse(args, nargs, kwnames, a) || !qk::check_exact_str(a[0], "s")) [[unlikely]]
        return qk::fail(where);
    return a[0];
}

// Converts a native truth result, unless the slot left an error pending.
inline PyObject* bool_result(const StringCursorObject* c, int v, const char* where) noexcept {
    // With an error pending, the int the slot returned carries no answer and is discarded.
    if (slot_failed(c)) [[unlikely]]
        return qk::fail(where);
    return PyBool_FromLong(v);
}

// is_char(s): compares the character at the current index with the first code point of s.
PyObject* py_is_char(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"is_char", {"s"}, 1, 1};
    static const char where[] = "quartz_kit.text_scanner.StringCursor.is_char";
    PyObject* s = s_arg(sig, args, nargs, kwnames, where);
    if (!s) return nullptr;
    Py_UCS4 ch;
    if (!first_code_point(s, &ch)) return false_result();
    StringCursorObject* c = as_cursor(self);
    return bool_result(c, c->vtab->_is_char_code(c, ch), where);
}

PyObject* py_prev_char_equals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"prev_char_equals", {"s"}, 1, 1};
    static const char where[] = "quartz_kit.text_scanner.StringCursor.prev_char_equals";
    PyObject* s = s_arg(sig, args, nargs, kwnames, where);
    if (!s) return nullptr;
    StringCursorObject* c = as_cursor(self);
    // Without allow_negative there is no character before index 0, so the answer is False before
    // the slot is asked about offset -1; with allow_negative the slot decides.
    if (!c->state.allow_negative && c->state.index == 0) return false_result();
    Py_UCS4 ch;
    if (!first_code_point(s, &ch)) return false_result();
    return bool_result(c, c->vtab->_char_equals(c, -1, ch), where);
}

PyObject* py_next_char_equals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"next_char_equals", {"s"}, 1, 1};
    static const char where[] = "quartz_kit.text_scanner.StringCursor.next_char_equals";
    PyObject* s = s_arg(sig, args, nargs, kwnames, where);
    if (!s) return nullptr;
    Py_UCS4 ch;
    if (!first_code_point(s, &ch)) return false_result();
    StringCursorObject* c = as_cursor(self);
    return bool_result(c, c->vtab->_char_equals(c, 1, ch), where);
}

PyObject* py_n_char_equals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"n_char_equals", {"offset", "s"}, 2, 2};
    static const char where[] = "quartz_kit.text_scanner.StringCursor.n_char_equals";
    PyObject* a[2];
    Py_ssize_t offset;
    if (!sig.parse(args, nargs, kwnames, a) || !offset_arg(a[0], &offset) || !qk::check_exact_str(a[1], "s"))
        [[unlikely]]
        return qk::fail(where);
    StringCursorObject* c = as_cursor(self);
    // The saturated sum keeps huge offsets from overflowing: index 2 with offset -3 gives -1, so
    // False; an offset near the most negative Py_ssize_t also stays negative rather than wrapping
    // to a large index.
    if (!c->state.allow_negative && ts::detail::sum_saturated(c->state.index, offset) < 0) return false_result();
    Py_UCS4 ch;
    if (!first_code_point(a[1], &ch)) return false_result();
    // Reached only when the target position is not before the text or negatives are allowed, and s
    // has a first code point.
    return bool_result(c, c->vtab->_char_equals(c, offset, ch), where);
}

// head_equals / tail_equals share everything but the slot.
template <int (*StringCursorVTable::*slot)(StringCursorObject*, Py_UCS4)>
PyObject* py_end_equals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        qk::Signature<1>& sig, const char* where) noexcept {
    // Both end comparisons refuse arguments the same way and share the traceback handling of
    // s_arg.
    PyObject* s = s_arg(sig, args, nargs, kwnames, where);
    if (!s) return nullptr;
    StringCursorObject* c = as_cursor(self);
    Py_UCS4 ch;
    // An empty text has neither head nor tail, so the slot is only asked when there is an end
    // character and a target code point.
    if (c->state.length == 0 || !first_code_point(s, &ch)) return false_result();
    return bool_result(c, (c->vtab->*slot)(c, ch), where);
}

// Namespace-scope objects passed by reference to the py_end_equals instantiations below.
qk::Signature<1> head_equals_sig{"head_equals", {"s"}, 1, 1};
qk::Signature<1> tail_equals_sig{"tail_equals", {"s"}, 1, 1};

PyObject* py_head_equals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py_end_equals<&StringCursorVTable::_head_equals>(self, args, nargs, kwnames, head_equals_sig,
                                                            "quartz_kit.text_scanner.StringCursor.head_equals");
}

PyObject* py_tail_equals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py_end_equals<&StringCursorVTable::_tail_equals>(self, args, nargs, kwnames, tail_equals_sig,
                                                            "quartz_kit.text_scanner.StringCursor.tail_equals");
}

// matches_ahead(s): compares the whole of s with the text from the current index, not only its
// first code point.
PyObject* py_matches_ahead(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"matches_ahead", {"s"}, 1, 1};
    static const char where[] = "quartz_kit.text_scanner.StringCursor.matches_ahead";
    PyObject* s = s_arg(sig, args, nargs, kwnames, where);
    if (!s) return nullptr;
    // None is not a string: it matches nowhere (an empty string matches everywhere).
    if (s == Py_None) return false_result();
    StringCursorObject* c = as_cursor(self);
    // The slot's int is reduced to 0 or 1 before PyBool_FromLong, whatever nonzero value it
    // returns for a match.
    return bool_result(c, c->vtab->_matches_ahead(c, s) != 0, where);
}

// Each docstring opens with its text signature, which the function type
// serves as __text_signature__ and keeps out of __doc__.
#define QK_METHOD(name, func, doc) \
    PyMethodDef name##_def = {#name, qk::as_method(func), METH_FASTCALL | METH_KEYWORDS, doc}

// Each QK_METHOD defines name_def; the paragraph after the text signature repeats the signature in
// typed form.
QK_METHOD(peek, py_peek,
          "peek($self, offset)\n--\n\n"
          "StringCursor.peek(self, Py_ssize_t offset) -> str\n\nPeek at character at offset from current index.");
QK_METHOD(move, py_move,
          "move($self, offset)\n--\n\n"
          "StringCursor.move(self, Py_ssize_t offset) -> None\n\nMove the cursor by a given offset.");
QK_METHOD(set_index, py_set_index,
          "set_index($self, new_index)\n--\n\n"
          "StringCursor.set_index(self, Py_ssize_t new_index) -> None\n\nSet the cursor's index to a new value.");
QK_METHOD(tick, py_tick,
          "tick($self, /)\n--\n\n"
          "StringCursor.tick(self) -> None\n\nMove the cursor forward by one.");
QK_METHOD(tock, py_tock,
          "tock($self, /)\n--\n\n"
          "StringCursor.tock(self) -> None\n\nMove the cursor backward by one.");
QK_METHOD(head, py_head,
          "head($self, /)\n--\n\n"
          "StringCursor.head(self) -> None\n\nSet index to the first character in the text.");
QK_METHOD(tail, py_tail,
          "tail($self, /)\n--\n\n"
          "StringCursor.tail(self) -> None\n\nSet index to the last character in the text.");
QK_METHOD(is_char, py_is_char,
          "is_char($self, s)\n--\n\n"
          "StringCursor.is_char(self, str s)\n\nCheck if current character equals target character.");
QK_METHOD(prev_char_equals, py_prev_char_equals,
          "prev_char_equals($self, s)\n--\n\n"
          "StringCursor.prev_char_equals(self, str s)\n\nCheck if previous character equals target character.");
QK_METHOD(next_char_equals, py_next_char_equals,
          "next_char_equals($self, s)\n--\n\n"
          "StringCursor.next_char_equals(self, str s)\n\nCheck if next character equals target character.");
QK_METHOD(n_char_equals, py_n_char_equals,
          "n_char_equals($self, offset, s)\n--\n\n"
          "StringCursor.n_char_equals(self, Py_ssize_t offset, str s)\n\nCheck if character at offset equals target "
          "character.");
QK_METHOD(head_equals, py_head_equals,
          "head_equals($self, s)\n--\n\n"
          "StringCursor.head_equals(self, str s)\n\nCheck if the first character equals target.");
QK_METHOD(tail_equals, py_tail_equals,
          "tail_equals($self, s)\n--\n\n"
          "StringCursor.tail_equals(self, str s)\n\nCheck if the last character equals target.");
QK_METHOD(matches_ahead, py_matches_ahead,
          "matches_ahead($self, s)\n--\n\n"
          "StringCursor.matches_ahead(self, str s)\n\nCheck if string ahead matches target.");
#undef QK_METHOD

// Each definition paired with the return type its docstring names ("str" or "None"), or null for
// the comparisons, whose docstrings name none; body hands the array and its length to
// install_methods.
const qk::MethodSpec method_specs[] = {
    {&peek_def, "str"},
    {&move_def, "None"},
    {&set_index_def, "None"},
    {&tick_def, "None"},
    {&tock_def, "None"},
    {&head_def, "None"},
    {&tail_def, "None"},
    {&is_char_def, nullptr},
    {&prev_char_equals_def, nullptr},
    {&next_char_equals_def, nullptr},
    {&n_char_equals_def, nullptr},
    {&head_equals_def, nullptr},
    {&tail_equals_def, nullptr},
    {&matches_ahead_def, nullptr},
};

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

PyObject* get_collection(PyObject* self, void*) noexcept { return Py_NewRef(as_cursor(self)->text); }

// The index can be negative when allow_negative is set.
PyObject* get_index(PyObject* self, void*) noexcept {
    PyObject* r = PyLong_FromSsize_t(as_cursor(self)->state.index);
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.text_scanner.StringCursor.index.__get__");
    return r;
}

// A null value means `del cursor.index`, which is refused with NotImplementedError naming __del__.
int set_index_prop(PyObject* self, PyObject* value, void*) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    static const char where[] = "quartz_kit.text_scanner.StringCursor.index.__set__";
    Py_ssize_t new_index;
    // fail_as adds the traceback entry and returns -1, the setter protocol's failure value.
    if (!offset_arg(value, &new_index)) return qk::fail_as(-1, where);
    StringCursorObject* c = as_cursor(self);
    // Through the same _set_index slot as set_index(), so a subtype's replacement serves both the
    // method and the property.
    c->vtab->_set_index(c, new_index);
    if (slot_failed(c)) [[unlikely]]
        return qk::fail_as(-1, where);
    return 0;
}

// The length recorded in the cursor's state by init_state, not recomputed from text.
PyObject* get_size(PyObject* self, void*) noexcept {
    PyObject* r = PyLong_FromSsize_t(as_cursor(self)->state.length);
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.text_scanner.StringCursor.size.__get__");
    return r;
}

// is_empty and not_empty read the same length field and are always opposite.
PyObject* get_is_empty(PyObject* self, void*) noexcept { return PyBool_FromLong(as_cursor(self)->state.length == 0); }

PyObject* get_not_empty(PyObject* self, void*) noexcept { return PyBool_FromLong(as_cursor(self)->state.length > 0); }

// Through the slot, so a subtype's bounds rule applies; its pending error wins over the answer.
PyObject* get_within_bounds(PyObject* self, void*) noexcept {
    StringCursorObject* c = as_cursor(self);
    return bool_result(c, c->vtab->_within_bounds(c), "quartz_kit.text_scanner.StringCursor.within_bounds.__get__");
}

PyObject* get_current(PyObject* self, void*) noexcept {
    static const char where[] = "quartz_kit.text_scanner.StringCursor.current.__get__";
    StringCursorObject* c = as_cursor(self);
    // Bounds are checked first so that _current_str is only asked for a character inside the text;
    // outside, the property raises IndexError rather than returning ''.
    int inside = c->vtab->_within_bounds(c);
    if (slot_failed(c)) [[unlikely]]
        return qk::fail(where);
    if (!inside) {
        PyErr_SetString(PyExc_IndexError, "Cursor index out of bounds");
        return qk::fail(where);
    }
    PyObject* r = c->vtab->_current_str(c);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

// head_value / tail_value: the end character, or IndexError for no character.
template <Py_UCS4 (*StringCursorVTable::*slot)(StringCursorObject*)>
PyObject* end_value(PyObject* self, const char* message, const char* where) noexcept {
    StringCursorObject* c = as_cursor(self);
    // The slot's 0 is read as no character: for an empty text head_value raises IndexError("Empty
    // text has no head").
    Py_UCS4 ch = (c->vtab->*slot)(c);
    if (slot_failed(c)) [[unlikely]]
        return qk::fail(where);
    if (ch == 0) {
        PyErr_SetString(PyExc_IndexError, message);
        return qk::fail(where);
    }
    // A new one-character str for the code point.
    PyObject* r = ts::detail::str_of(ch);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

PyObject* get_head_value(PyObject* self, void*) noexcept {
    return end_value<&StringCursorVTable::_head_char>(self, "Empty text has no head",
                                                      "quartz_kit.text_scanner.StringCursor.head_value.__get__");
}

PyObject* get_tail_value(PyObject* self, void*) noexcept {
    return end_value<&StringCursorVTable::_tail_char>(self, "Empty text has no tail",
                                                      "quartz_kit.text_scanner.StringCursor.tail_value.__get__");
}

// Normalised to True or False from the int stored at construction.
PyObject* get_allow_neg(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_cursor(self)->state.allow_negative != 0);
}

// Only index has a setter; the other properties are read-only and a set attempt fails in the
// descriptor.
PyGetSetDef cursor_getset[] = {
    {"collection", get_collection, nullptr, "StringCursor.collection: str\n\nGet the entire text being scanned.",
     nullptr},
    {"index", get_index, set_index_prop, "Get current cursor index.", nullptr},
    {"size", get_size, nullptr, "Get the size of the text.", nullptr},
    {"is_empty", get_is_empty, nullptr, "Check if the text is empty.", nullptr},
    {"not_empty", get_not_empty, nullptr, "Check if the text is not empty.", nullptr},
    {"within_bounds", get_within_bounds, nullptr, "Check if cursor is within bounds.", nullptr},
    {"current", get_current, nullptr, "StringCursor.current: str\n\nGet the current character at the cursor's index.",
     nullptr},
    {"head_value", get_head_value, nullptr, "StringCursor.head_value: str\n\nGet the first character in the text.",
     nullptr},
    {"tail_value", get_tail_value, nullptr, "StringCursor.tail_value: str\n\nGet the last character in the text.",
     nullptr},
    {"allow_neg", get_allow_neg, nullptr, "Check if negative indexing is allowed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

void cursor_dealloc(PyObject* self) noexcept;

// The object is allocated, given this module's table and a None text before any argument is
// parsed, so every failure below can drop it through the Ref and cursor_dealloc finds consistent
// fields. A subtype passes its own type, which gets this same table until its constructor installs
// its own.
PyObject* cursor_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    static qk::Signature<2> sig{"__cinit__", {"text", "allow_negative"}, 1, 0};
    static const char where[] = "quartz_kit.text_scanner.StringCursor.__cinit__";
    // The type's own tp_alloc, so a subtype sized larger gets its extra fields zero-filled too; on
    // failure the error is already set and no traceback entry is added.
    qk::Ref obj = qk::Ref::steal(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    StringCursorObject* c = as_cursor(obj.get());
    c->vtab = &vtable;
    c->text = Py_NewRef(Py_None);
    // tp_alloc zero-filled the state: chars is null until init_state succeeds,
    // so releasing the half-built object on any error below is safe.

    PyObject* a[2];
    // Each return after this point releases obj, which runs the type's dealloc on the partly built
    // object.
    if (!sig.parse_tuple(args, kwds, a)) return qk::fail(where);
    int allow_negative = default_allow_negative;
    if (a[1]) {
        // PyObject_IsTrue may run the argument's __bool__, arbitrary Python code, while the object
        // already exists; a negative result is its error.
        allow_negative = PyObject_IsTrue(a[1]);
        if (allow_negative < 0) return qk::fail(where);
    }
    PyObject* text = a[0];
    if (text) {
        if (!qk::check_exact_str(text, "text")) return qk::fail(where);
    } else {
        // When text is omitted the cursor scans a shared empty str.
        text = ts::detail::empty_str();  // borrowed like a[0]
        if (!text) return qk::fail(where);
    }
    // Py_SETREF drops the None placeholder only after the new text is referenced, so text is never
    // left dangling.
    Py_SETREF(c->text, Py_NewRef(text));
    // init_state may fail without setting an error; MemoryError is substituted so the null return
    // always carries one.
    if (!ts::init_state(&c->state, text, allow_negative)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Failed to allocate cursor state");
        return qk::fail(where);
    }
    // Ownership passes to the caller; a subtype's tp_new may still fill its own fields and replace
    // the table.
    return obj.release();
}

PyObject* cursor_repr(PyObject* self) noexcept {
    StringCursorObject* c = as_cursor(self);
    // No filename: TextScanner's repr calls the same function with its own.
    PyObject* r = ts::cursor_repr(self, c->text, &c->state, nullptr);
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.text_scanner.StringCursor.__repr__");
    return r;
}

// Used by subtypes too: scanner_dealloc releases its own fields, untracks the object and then
// calls this.
void cursor_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // A native subtype may add a finaliser without its own dealloc.
    if (type->tp_finalize && type->tp_dealloc == cursor_dealloc &&
        !(PyType_IS_GC(type) && PyObject_GC_IsFinalized(self))) {
        // A negative result means the finaliser stored a new reference to the object; it must then
        // stay alive, so nothing is released.
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    StringCursorObject* c = as_cursor(self);
    // The state's buffer is released under dealloc_guarded, as TextScanner does for its own
    // fields.
    qk::dealloc_guarded("quartz_kit.text_scanner.StringCursor.__dealloc__", [&] { ts::release_state(&c->state); });
    Py_CLEAR(c->text);
    // The type's tp_free, not a fixed one: for TextScanner and its subclasses that is the
    // collector's free, matching its GC allocation.
    type->tp_free(self);
}

// Not a GC type: a cursor refers only to its str, which holds no references; TextScanner adds GC
// support itself. BASETYPE lets TextScanner and Python classes derive from it.
PyTypeObject StringCursor_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.text_scanner.StringCursor",
    .tp_basicsize = sizeof(StringCursorObject),
    .tp_itemsize = 0,
    .tp_dealloc = cursor_dealloc,
    .tp_repr = cursor_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc =
        "StringCursor(text='', *, allow_negative=False)\n--\n\n"
        "A movable cursor over a str, for hand-written scanners and parsers: peek at, compare and move "
        "over the text one character at a time. Reads outside the text give '' or False, and moves stop "
        "at its ends (or, with allow_negative, only at its end).",
    .tp_getset = cursor_getset,
    .tp_new = cursor_new,
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

int setup_types(PyObject* module) noexcept { return qk::ready_type(module, &StringCursor_Type, &vtable); }

// The methods are not in the type's static table; body installs them from method_specs once the
// type exists. The module object is not used.
int body(PyObject*) noexcept {
    return qk::install_methods(&StringCursor_Type, "quartz_kit.text_scanner", method_specs,
                               sizeof(method_specs) / sizeof(method_specs[0]));
}

// Gathers the record, type set-up and body for the module definition below.
const qk::ModuleSpec spec = {
    .short_name = "text_scanner",
    .qualname = "quartz_kit.text_scanner",
    .init_name = "init quartz_kit.text_scanner",
    .record = &record,
    .setup_types = setup_types,
    .import_common = true,
    .body = body,
};

}  // namespace

// Defines the module under the short name text_scanner, the same as spec.short_name.
QK_DEFINE_MODULE(text_scanner, spec)
