// quartz_kit.scanner: TextScanner's Python-facing methods and properties, each
// running its slot.
#pragma once

#include "scanner_slots.hpp"

namespace {

// The start of a method of one argument: the scanner, or null with an error
// set and the traceback entry added.
inline TextScannerObject* one_arg_call(qk::Signature<1>& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames, PyObject* (&a)[1], const char* where) noexcept {
    // Parsing runs before the constructed check, so argument errors are reported even for an
    // unconstructed scanner; either failure returns null through fail_as with the traceback entry
    // for `where`.
    TextScannerObject* s = as_scanner(self);
    if (!sig.parse(args, nargs, kwnames, a) || !constructed(s)) [[unlikely]]
        return qk::fail_as<TextScannerObject*>(nullptr, where);
    return s;
}

// Methods of one argument whose slot returns an object.
template <qk::Signature<1>& sig, PyObject* (*TextScannerVTable::*slot)(TextScannerObject*, PyObject*)>
PyObject* object_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const char* where) noexcept {
    PyObject* a[1];
    TextScannerObject* s = one_arg_call(sig, self, args, nargs, kwnames, a, where);
    if (!s) [[unlikely]]
        return nullptr;
    // The slot is a pointer to a member of TextScannerVTable, read from the scanner's own table at
    // each call rather than called directly. A null result is passed on with a traceback entry for
    // the Python-facing name added.
    PyObject* r = (table(s)->*slot)(s, a[0]);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

// Methods of one argument whose slot returns a length: -1 without an error
// means no match (None).
template <qk::Signature<1>& sig, Py_ssize_t (*TextScannerVTable::*slot)(TextScannerObject*, PyObject*)>
PyObject* length_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const char* where) noexcept {
    PyObject* a[1];
    TextScannerObject* s = one_arg_call(sig, self, args, nargs, kwnames, a, where);
    if (!s) [[unlikely]]
        return nullptr;
    Py_ssize_t n = (table(s)->*slot)(s, a[0]);
    // Negative results split on whether an exception is set. -1 with none is "no match" and
    // becomes None; -1 with one is a failure. For example, skip_with at pos 4 with a match ending
    // at 7 returns 3, which becomes the int 3.
    if (n < 0) {
        if (PyErr_Occurred()) [[unlikely]]
            return qk::fail(where);
        Py_RETURN_NONE;
    }
    PyObject* r = PyLong_FromSsize_t(n);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

// Each signature is a namespace-scope object because the templates take it by reference as a
// template argument. The macros below find it through the name##_sig spelling, so a new method
// needs a signature named that way.
qk::Signature<1> scan_sig{"scan", {"pattern"}, 1, 1};
qk::Signature<1> check_sig{"check", {"pattern"}, 1, 1};
qk::Signature<1> skip_sig{"skip", {"pattern"}, 1, 1};
qk::Signature<1> scan_until_sig{"scan_until", {"pattern"}, 1, 1};
qk::Signature<1> skip_until_sig{"skip_until", {"pattern"}, 1, 1};
qk::Signature<1> skip_chars_sig{"skip_chars", {"chars"}, 1, 1};
qk::Signature<1> take_chars_sig{"take_chars", {"chars"}, 1, 1};
qk::Signature<1> take_until_sig{"take_until", {"chars"}, 1, 1};

// Expands to py_NAME, the METH_FASTCALL | METH_KEYWORDS entry point, binding NAME_sig, the slot
// _NAME and the qualified name used in tracebacks. The slot must return a new reference or null.
#define QK_OBJECT_METHOD(name)                                                                                  \
    PyObject* py_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {  \
        return object_method<name##_sig, &TextScannerVTable::_##name>(self, args, nargs, kwnames,               \
                                                                      "quartz_kit.scanner.TextScanner." #name); \
    }
// Same as QK_OBJECT_METHOD, but for slots returning Py_ssize_t, whose -1 is read as described in
// length_method.
#define QK_LENGTH_METHOD(name)                                                                                  \
    PyObject* py_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {  \
        return length_method<name##_sig, &TextScannerVTable::_##name>(self, args, nargs, kwnames,               \
                                                                      "quartz_kit.scanner.TextScanner." #name); \
    }
// The macro chosen must match the slot's return type, or the member-pointer template argument will
// not compile: skip, skip_until and skip_chars return lengths, and the others return objects.
QK_OBJECT_METHOD(scan)
QK_OBJECT_METHOD(check)
QK_LENGTH_METHOD(skip)
QK_OBJECT_METHOD(scan_until)
QK_LENGTH_METHOD(skip_until)
QK_LENGTH_METHOD(skip_chars)
QK_OBJECT_METHOD(take_chars)
QK_OBJECT_METHOD(take_until)
#undef QK_OBJECT_METHOD
#undef QK_LENGTH_METHOD

// error(message, index=None): the current index unless one is given.
PyObject* py_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The signature and name are function statics, made once on first call and shared by every
    // later call.
    static qk::Signature<2> sig{"error", {"message", "index"}, 2, 1};
    static const char where[] = "quartz_kit.scanner.TextScanner.error";
    PyObject* a[2];
    TextScannerObject* s = as_scanner(self);
    if (!sig.parse(args, nargs, kwnames, a) || !constructed(s)) [[unlikely]]
        return qk::fail(where);
    // An omitted index and an explicit None both use the current index. Both slots end with an
    // exception set and their results are ignored, so this method returns null on every path.
    if (!a[1] || a[1] == Py_None) {
        table(s)->_error(s, a[0]);
        return qk::fail(where);
    }
    // The conversion may run Python code; the position is read by the slot.
    Py_ssize_t index = qk::to_ssize_t(a[1]);
    // When the conversion fails, its exception is left as the one raised and the slot is not
    // called. A real -1 without an error goes on to _error_at, which clamps it.
    if (!(index == -1 && PyErr_Occurred())) table(s)->_error_at(s, a[0], index);
    return qk::fail(where);
}

// The methods without arguments.
inline bool no_args(PyObject* self, const char* name, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // check_no_args is reached only when something was passed, so the usual call with no arguments
    // does only the constructed check.
    if ((nargs != 0 || kwnames) && !qk::check_no_args(name, nargs, kwnames)) [[unlikely]]
        return false;
    return constructed(as_scanner(self));
}

PyObject* py_unscan(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner.unscan";
    TextScannerObject* s = as_scanner(self);
    // The || makes _unscan run only after the argument and constructed checks pass. A negative
    // result means the RuntimeError for nothing to undo is already set.
    if (!no_args(self, "unscan", nargs, kwnames) || table(s)->_unscan(s) < 0) [[unlikely]]
        return qk::fail(where);
    Py_RETURN_NONE;
}

PyObject* py_scan_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<3> sig{"scan_token", {"rules", "skip", "singles"}, 3, 1};
    static const char where[] = "quartz_kit.scanner.TextScanner.scan_token";
    PyObject* a[3];
    TextScannerObject* s = as_scanner(self);
    if (!sig.parse(args, nargs, kwnames, a) || !constructed(s)) [[unlikely]]
        return qk::fail(where);
    // An empty set is no set: nothing to look up.
    static const char* const names[3] = {nullptr, "skip", "singles"};
    // Index 0, rules, is not a str, so the loop starts at 1 and names[0] is never read. skip=''
    // becomes null, so the slot does no set lookup and no skipping.
    for (int k = 1; k < 3; ++k) {
        if (!a[k]) continue;
        if (!qk::check_exact_str(a[k], names[k], false)) return qk::fail(where);
        if (PyUnicode_GET_LENGTH(a[k]) == 0) a[k] = nullptr;
    }
    // a[1] and a[2] are null when omitted or empty, and the slot checks for null before using
    // either set.
    PyObject* r = table(s)->_scan_token(s, a[0], a[1], a[2]);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

PyObject* py_getch(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner.getch";
    TextScannerObject* s = as_scanner(self);
    if (!no_args(self, "getch", nargs, kwnames)) [[unlikely]]
        return qk::fail(where);
    // At or past the end, and before the start, the slot returns '' rather than failing, so null
    // here always means an exception.
    PyObject* r = table(s)->_getch(s);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

// Each docstring opens with its text signature, which the function type
// serves as __text_signature__ and keeps out of __doc__.
#define QK_METHOD(name, doc) \
    PyMethodDef name##_def = {#name, qk::as_method(py_##name), METH_FASTCALL | METH_KEYWORDS, doc}

// Every method, including unscan and getch, is registered as fastcall with keywords. That is why
// the argument-free ones check nargs and kwnames themselves.
QK_METHOD(scan,
          "scan($self, pattern)\n--\n\n"
          "TextScanner.scan(self, pattern) -> str | None\n\n"
          "Match pattern at the current index: move past the match and return its text, or return None and stay.");
QK_METHOD(check,
          "check($self, pattern)\n--\n\n"
          "TextScanner.check(self, pattern) -> str | None\n\n"
          "Match pattern at the current index without moving: the matched text, or None.");
QK_METHOD(skip,
          "skip($self, pattern)\n--\n\n"
          "TextScanner.skip(self, pattern) -> int | None\n\n"
          "Match pattern at the current index: move past the match and return its length, or return None and "
          "stay.");
QK_METHOD(scan_until,
          "scan_until($self, pattern)\n--\n\n"
          "TextScanner.scan_until(self, pattern) -> str | None\n\n"
          "Search forward for pattern: move past the match and return the text from the old index through the end "
          "of the match, or return None and stay.");
QK_METHOD(skip_until,
          "skip_until($self, pattern)\n--\n\n"
          "TextScanner.skip_until(self, pattern) -> int | None\n\n"
          "Search forward for pattern: move past the match and return how far the cursor moved, or return None "
          "and stay.");
QK_METHOD(skip_chars,
          "skip_chars($self, chars)\n--\n\n"
          "TextScanner.skip_chars(self, str chars) -> int\n\n"
          "Move past the run of characters from chars at the current index; return its length.");
QK_METHOD(take_chars,
          "take_chars($self, chars)\n--\n\n"
          "TextScanner.take_chars(self, str chars) -> str\n\n"
          "Move past the run of characters from chars at the current index; return the run.");
QK_METHOD(take_until,
          "take_until($self, chars)\n--\n\n"
          "TextScanner.take_until(self, str chars) -> str\n\n"
          "Move to the next character from chars (or to the end); return the text passed over.");
QK_METHOD(error,
          "error($self, message, index=None)\n--\n\n"
          "TextScanner.error(self, str message, index=None) -> NoReturn\n\n"
          "Raise ScanError with message at index, the current index by default (its file, line, column and line "
          "text).");
QK_METHOD(unscan,
          "unscan($self, /)\n--\n\n"
          "TextScanner.unscan(self) -> None\n\n"
          "Move back to where the last successful scan, skip, scan_until, skip_until or scan_token started, once; "
          "RuntimeError when there is nothing to undo.");
QK_METHOD(scan_token,
          "scan_token($self, rules, skip='', singles='')\n--\n\n"
          "TextScanner.scan_token(self, tuple rules, str skip='', str singles='') -> tuple | None\n\n"
          "Move past the run of characters from skip, then past one token: a character from singles, whose "
          "kind is the character itself, or else the first non-empty match of the (kind, pattern) pairs of rules "
          "tried in order. Return (kind, text, start), or None when the text ends or nothing matches there.");
QK_METHOD(getch,
          "getch($self, /)\n--\n\n"
          "TextScanner.getch(self) -> str\n\n"
          "Move past the character at the current index and return it; '' at the end.");
#undef QK_METHOD

// The strings repeat the return types written after "->" in each docstring, so changing a method's
// result means changing both places.
const qk::MethodSpec method_specs[] = {
    {&scan_def, "str | None"},
    {&check_def, "str | None"},
    {&skip_def, "int | None"},
    {&scan_until_def, "str | None"},
    {&skip_until_def, "int | None"},
    {&skip_chars_def, "int"},
    {&take_chars_def, "str"},
    {&take_until_def, "str"},
    {&error_def, "NoReturn"},
    {&unscan_def, "None"},
    {&getch_def, "str"},
    {&scan_token_def, "tuple | None"},
};

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

PyObject* get_match(PyObject* self, void*) noexcept {
    // There is no constructed check: the field is read directly, and a null match (never set,
    // cleared by a failed attempt, or by unscan) reads as None.
    PyObject* m = as_scanner(self)->match;
    return Py_NewRef(m ? m : Py_None);
}

// Positions before the start hold nothing: the rest is then the whole text.
PyObject* get_rest(PyObject* self, void*) noexcept {
    const TextScannerObject* s = as_scanner(self);
    if (!constructed(s)) [[unlikely]]
        return qk::fail("quartz_kit.scanner.TextScanner.rest.__get__");
    const CursorState& st = s->cursor.state;
    // A negative index starts the substring at 0, so index -3 gives the whole text. An index equal
    // to the length gives "".
    PyObject* r = PyUnicode_Substring(s->cursor.text, st.index < 0 ? 0 : st.index, st.length);
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.scanner.TextScanner.rest.__get__");
    return r;
}

PyObject* get_eos(PyObject* self, void*) noexcept {
    const CursorState& st = as_scanner(self)->cursor.state;
    // There is no constructed check. A negative index compares below the length, so eos is False
    // before the start of the text.
    return PyBool_FromLong(st.index >= st.length);
}

template <Py_ssize_t (*TextScannerVTable::*slot)(TextScannerObject*)>
PyObject* position_property(PyObject* self, const char* where) noexcept {
    TextScannerObject* s = as_scanner(self);
    if (!constructed(s)) [[unlikely]]
        return qk::fail(where);
    Py_ssize_t v = (table(s)->*slot)(s);
    // -1 alone cannot mean failure, since a column before the start of the text can be -1. Only -1
    // together with a set exception is treated as one.
    PyObject* r = (v == -1 && PyErr_Occurred()) ? nullptr : PyLong_FromSsize_t(v);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

PyObject* get_line(PyObject* self, void*) noexcept {
    return position_property<&TextScannerVTable::_line>(self, "quartz_kit.scanner.TextScanner.line.__get__");
}

PyObject* get_column(PyObject* self, void*) noexcept {
    return position_property<&TextScannerVTable::_column>(self, "quartz_kit.scanner.TextScanner.column.__get__");
}

PyObject* get_filename(PyObject* self, void*) noexcept {
    PyObject* f = as_scanner(self)->filename;
    return Py_NewRef(f ? f : Py_None);
}

// Every entry has a null setter, so all six properties are read-only, and the all-null entry ends
// the table.
PyGetSetDef scanner_getset[] = {
    {"match", get_match, nullptr,
     "TextScanner.match: re.Match | None\n\nThe match of the last pattern method; None after a failed one.", nullptr},
    {"rest", get_rest, nullptr, "TextScanner.rest: str\n\nThe text from the current index to the end.", nullptr},
    {"eos", get_eos, nullptr, "Check if the cursor is at the end of the text.", nullptr},
    {"line", get_line, nullptr, "TextScanner.line: int\n\nThe 1-based line of the current index.", nullptr},
    {"column", get_column, nullptr, "TextScanner.column: int\n\nThe 1-based column of the current index.", nullptr},
    {"filename", get_filename, nullptr,
     "TextScanner.filename: str | None\n\nThe name of the scanned input given to the constructor, which ScanError "
     "carries.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
