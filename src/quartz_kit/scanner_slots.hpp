// quartz_kit.scanner: the bodies of TextScanner's own native method-table slots
// (scan, check, skip, the until and char forms, line and column, errors,
// unscan, getch, scan_token).
#pragma once

#include "scanner_patterns.hpp"

namespace {

// scan and check: the matched text, moving past it when `advance`.
PyObject* scan_at(TextScannerObject* s, PyObject* pattern, bool advance, const char* where) noexcept {
    Py_ssize_t pos = 0;
    Ref m = Ref::steal(attempt(s, pattern, re_api.match, &pos));
    if (!m) return qk::fail(where);
    if (m.get() == Py_None) {
        remember(s, m.release());
        Py_RETURN_NONE;
    }
    // m[0] through the mapping slot: the matched text, without the argument
    // tuple of m.group()
    PyObject* token = PyObject_GetItem(m.get(), re_api.zero);
    if (!token) return qk::fail(where);
    // The match is anchored at pos, so it ends after the matched text.
    QK_ASSERT(PyUnicode_CheckExact(token));
    if (advance) move_past_match(s, pos, pos + PyUnicode_GET_LENGTH(token));
    remember(s, m.release());
    return token;
}

PyObject* n_scan(TextScannerObject* s, PyObject* pattern) noexcept {
    return scan_at(s, pattern, true, "quartz_kit.scanner.TextScanner._scan");
}

PyObject* n_check(TextScannerObject* s, PyObject* pattern) noexcept {
    return scan_at(s, pattern, false, "quartz_kit.scanner.TextScanner._check");
}

// skip, skip_until and scan_until: move to the end of the match. Returns the
// end and stores the match in *m; -1 with *m None for no match; -1 with an
// exception set (and *m empty) on failure.
Py_ssize_t move_past(TextScannerObject* s, PyObject* pattern, PyObject* method, Ref* m, Py_ssize_t* pos) noexcept {
    *m = Ref::steal(attempt(s, pattern, method, pos));
    if (!*m) return -1;
    if (m->get() == Py_None) return -1;
    Py_ssize_t end = match_end(m->get());
    if (end < 0) {
        *m = nullptr;
        return -1;
    }
    QK_ASSERT(*pos <= end && end <= s->cursor.state.length);
    return end;
}

Py_ssize_t skip_with(TextScannerObject* s, PyObject* pattern, PyObject* method, const char* where) noexcept {
    Ref m;
    Py_ssize_t pos = 0;
    Py_ssize_t end = move_past(s, pattern, method, &m, &pos);
    if (!m) return qk::fail_as(-1, where);
    if (end >= 0) move_past_match(s, pos, end);
    remember(s, m.release());
    return end >= 0 ? end - pos : -1;
}

Py_ssize_t n_skip(TextScannerObject* s, PyObject* pattern) noexcept {
    return skip_with(s, pattern, re_api.match, "quartz_kit.scanner.TextScanner._skip");
}

Py_ssize_t n_skip_until(TextScannerObject* s, PyObject* pattern) noexcept {
    return skip_with(s, pattern, re_api.search, "quartz_kit.scanner.TextScanner._skip_until");
}

PyObject* n_scan_until(TextScannerObject* s, PyObject* pattern) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner._scan_until";
    Ref m;
    Py_ssize_t pos = 0;
    Py_ssize_t end = move_past(s, pattern, re_api.search, &m, &pos);
    if (!m) return qk::fail(where);
    if (end < 0) {
        remember(s, m.release());
        Py_RETURN_NONE;
    }
    PyObject* token = PyUnicode_Substring(s->cursor.text, pos, end);
    if (!token) return qk::fail(where);
    move_past_match(s, pos, end);
    remember(s, m.release());
    return token;
}

// The set of a `chars` argument (borrowed from the cache), or null with an
// exception set.
const CharSet* charset_for(PyObject* chars) noexcept {
    if (!qk::check_exact_str(chars, "chars", false)) return nullptr;
    if (charset_cache[charset_last].key == chars) [[likely]]
        return &charset_cache[charset_last].set;
    constexpr unsigned entries = sizeof(charset_cache) / sizeof(charset_cache[0]);
    for (unsigned i = 0; i < entries; ++i)
        if (charset_cache[i].key == chars) {
            charset_last = i;
            return &charset_cache[i].set;
        }
    CharSet built;
    if (sc::charset_build(&built, chars) < 0) return nullptr;
    CharSetEntry& entry = charset_cache[charset_next];
    charset_last = charset_next;
    charset_next = (charset_next + 1) % entries;
    PyObject* old_key = entry.key;
    CharSet old_set = entry.set;
    entry.key = Py_NewRef(chars);
    entry.set = built;
    sc::charset_release(&old_set);
    Py_XDECREF(old_key);  // an exact str: its release runs no Python code
    return &entry.set;
}

// The end of the run from the current position: of members of the set
// (`member`) or of non-members. Positions before the start hold nothing, so
// the run there is empty. Stores the start in *pos; -1 with an exception set.
Py_ssize_t run_from(TextScannerObject* s, PyObject* chars, bool member, Py_ssize_t* pos) noexcept {
    const CharSet* set = charset_for(chars);
    if (!set) return -1;
    const CursorState& st = s->cursor.state;
    *pos = st.index;
    if (*pos < 0) return *pos;
    return sc::run_end(st.chars, *pos, st.length, *set, member);
}

Py_ssize_t n_skip_chars(TextScannerObject* s, PyObject* chars) noexcept {
    Py_ssize_t pos = 0;
    Py_ssize_t end = run_from(s, chars, true, &pos);
    if (end == -1 && PyErr_Occurred()) return qk::fail_as(-1, "quartz_kit.scanner.TextScanner._skip_chars");
    ts::set_index(&s->cursor.state, end);
    return end - pos;
}

PyObject* take_run(TextScannerObject* s, PyObject* chars, bool member, const char* where) noexcept {
    Py_ssize_t pos = 0;
    Py_ssize_t end = run_from(s, chars, member, &pos);
    if (end == -1 && PyErr_Occurred()) return qk::fail(where);
    if (end == pos) return PyUnicode_New(0, 0);
    PyObject* token = PyUnicode_Substring(s->cursor.text, pos, end);
    if (!token) return qk::fail(where);
    ts::set_index(&s->cursor.state, end);
    return token;
}

PyObject* n_take_chars(TextScannerObject* s, PyObject* chars) noexcept {
    return take_run(s, chars, true, "quartz_kit.scanner.TextScanner._take_chars");
}

PyObject* n_take_until(TextScannerObject* s, PyObject* chars) noexcept {
    return take_run(s, chars, false, "quartz_kit.scanner.TextScanner._take_until");
}

int ensure_lines(TextScannerObject* s) noexcept {
    if (s->lines.count) [[likely]]
        return 0;
    return sc::line_index_build(&s->lines, s->cursor.state.chars, s->cursor.state.length);
}

// The 0-based line of a position and where it starts.
struct LinePosition {
    Py_ssize_t line;
    Py_ssize_t start;
};

inline LinePosition line_position(const TextScannerObject* s, Py_ssize_t index) noexcept {
    Py_ssize_t line = sc::line_of(s->lines, index);
    return {line, s->lines.starts[line]};
}

inline LinePosition line_position(const TextScannerObject* s) noexcept {
    return line_position(s, s->cursor.state.index);
}

Py_ssize_t n_line(TextScannerObject* s) noexcept {
    if (ensure_lines(s) < 0) return qk::fail_as(-1, "quartz_kit.scanner.TextScanner._line");
    return line_position(s).line + 1;
}

// Before the start of the text the columns go on counting down: 0, -1, ...
Py_ssize_t n_column(TextScannerObject* s) noexcept {
    if (ensure_lines(s) < 0) return qk::fail_as(-1, "quartz_kit.scanner.TextScanner._column");
    return s->cursor.state.index - line_position(s).start + 1;
}

// The error's text: the window `w` of the line starting at `start`, with
// its cut ends marked. New reference, or null.
PyObject* error_text(PyObject* text, Py_ssize_t start, const sc::ErrorWindow& w) noexcept {
    Ref shown = Ref::steal(PyUnicode_Substring(text, start + w.start, start + w.stop));
    if (!shown || (!w.cut_before && !w.cut_after)) return shown.release();
    return PyUnicode_FromFormat("%s%U%s", w.cut_before ? sc::ERROR_CUT_MARK : "", shown.get(),
                                w.cut_after ? sc::ERROR_CUT_MARK : "");
}

// ScanError at position `index` (clamped to the text as moves are).
PyObject* n_error_at(TextScannerObject* s, PyObject* message, Py_ssize_t index) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner._error_at";
    if (!qk::check_exact_str(message, "message", false) || ensure_lines(s) < 0) return qk::fail(where);
    const CursorState& st = s->cursor.state;
    if (index > st.length)
        index = st.length;
    else if (index < 0 && !st.allow_negative)
        index = 0;
    LinePosition at = line_position(s, index);
    const bool last = at.line + 1 == s->lines.count;
    Py_ssize_t stop = last ? st.length : s->lines.starts[at.line + 1] - 1;  // before the "\n"
    if (!last && stop > at.start && st.chars[stop - 1] == '\r') --stop;
    const Py_ssize_t spot = index - at.start;  // 0-based; negative before the start of the text
    const sc::ErrorWindow window = sc::error_window(stop - at.start, spot);
    Ref shown = Ref::steal(error_text(s->cursor.text, at.start, window));
    if (!shown) return qk::fail(where);
    // SyntaxError(msg, (filename, lineno, offset, text, end_lineno, end_offset)),
    // offsets being 1-based places in `text`, so that tracebacks put the
    // caret under the spot (a single one: the end marks the one character).
    // The column in the line is kept beside them, for a cut line's sake.
    const Py_ssize_t lineno = at.line + 1;
    const Py_ssize_t offset = (window.cut_before ? sc::ERROR_CUT_MARK_LENGTH : 0) + spot - window.start + 1;
    PyObject* filename = s->filename ? s->filename : Py_None;
    Ref exc = Ref::steal(PyObject_CallFunction(scan_error, "O(OnnOnn)", message, filename, lineno, offset, shown.get(),
                                               lineno, offset + 1));
    if (!exc) return qk::fail(where);
    Ref column = Ref::steal(PyLong_FromSsize_t(spot + 1));
    if (!column || PyObject_SetAttr(exc.get(), column_name, column.get()) < 0) return qk::fail(where);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return qk::fail(where);
}

PyObject* n_error(TextScannerObject* s, PyObject* message) noexcept {
    n_error_at(s, message, s->cursor.state.index);
    return qk::fail("quartz_kit.scanner.TextScanner._error");
}

int n_unscan(TextScannerObject* s) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner._unscan";
    if (!s->can_unscan) {
        PyErr_SetString(PyExc_RuntimeError,
                        "nothing to unscan: no scan, skip, scan_until, skip_until or scan_token has succeeded "
                        "since the scanner was made or last unscanned");
        return qk::fail_as(-1, where);
    }
    ts::set_index(&s->cursor.state, s->unscan_index);
    s->can_unscan = false;
    // The match described the move undone. Last: releasing it may run a
    // weak-reference callback of its pattern.
    Py_CLEAR(s->match);
    return 0;
}

// The one-character str of `ch`, U+0000 included (which the cursor's reads
// give as ""). New reference, or null.
inline PyObject* char_str(Py_UCS4 ch) noexcept { return ch ? ts::detail::str_of(ch) : PyUnicode_FromOrdinal(0); }

// The character itself; nothing before the start of the text, as for every
// scanner method.
PyObject* n_getch(TextScannerObject* s) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner._getch";
    CursorState& st = s->cursor.state;
    if (st.index < 0 || st.index >= st.length) return PyUnicode_New(0, 0);
    const Py_UCS4 ch = st.chars[st.index];
    PyObject* r = char_str(ch);
    if (!r) return qk::fail(where);
    ts::set_index(&st, st.index + 1);
    return r;
}

// A token found by scan_token: (kind, text, start), start borrowed from
// the cached position int. New reference, or null.
inline PyObject* token_tuple(TextScannerObject* s, PyObject* kind, PyObject* text, Py_ssize_t start) noexcept {
    PyObject* at = position_int(s, start);
    if (!at) return nullptr;
    PyObject* token = PyTuple_New(3);  // not PyTuple_Pack: no argument list to walk per token
    if (!token) return nullptr;
    PyTuple_SET_ITEM(token, 0, Py_NewRef(kind));
    PyTuple_SET_ITEM(token, 1, Py_NewRef(text));
    PyTuple_SET_ITEM(token, 2, Py_NewRef(at));
    return token;
}

QK_COLD PyObject* refuse_rule(PyObject* rule) noexcept {
    PyErr_Format(PyExc_TypeError, "rules must be (kind, pattern) pairs, not %.200s", Py_TYPE(rule)->tp_name);
    return nullptr;
}

// One token per call: past the run of `skip` characters, a character of
// `singles` is a token of its own (its kind is the character); otherwise the
// rules, (kind, pattern) pairs, are tried in order at the index and the first
// non-empty match is the token. `skip` and `singles` may be null (no set).
PyObject* n_scan_token(TextScannerObject* s, PyObject* rules, PyObject* skip, PyObject* singles) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner._scan_token";
    if (!rules || !PyTuple_Check(rules)) {
        raise_argument_type("rules", "tuple", rules);
        return qk::fail(where);
    }
    CursorState& st = s->cursor.state;
    const Py_ssize_t origin = st.index;
    if (origin < 0) {  // nothing lies ahead of a position before the start
        remember(s, Py_NewRef(Py_None));
        Py_RETURN_NONE;
    }
    if (skip) {
        const CharSet* set = charset_for(skip);
        if (!set) return qk::fail(where);
        ts::set_index(&st, sc::run_end(st.chars, origin, st.length, *set, true));
    }
    // A failure leaves the cursor where the call found it.
    auto fail = [&]() noexcept {
        ts::set_index(&st, origin);
        return qk::fail(where);
    };
    const Py_ssize_t start = st.index;
    if (start >= st.length) {
        remember(s, Py_NewRef(Py_None));
        Py_RETURN_NONE;
    }
    if (singles) {
        const CharSet* set = charset_for(singles);
        if (!set) return fail();
        const Py_UCS4 ch = st.chars[start];
        if (sc::charset_contains(*set, ch)) {
            Ref text = Ref::steal(char_str(ch));
            Ref token = Ref::steal(text ? token_tuple(s, text.get(), text.get(), start) : nullptr);
            if (!token) return fail();
            move_past_match(s, origin, start + 1);
            remember(s, Py_NewRef(Py_None));
            return token.release();
        }
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(rules);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* rule = PyTuple_GET_ITEM(rules, k);
        if (!PyTuple_Check(rule) || PyTuple_GET_SIZE(rule) != 2) [[unlikely]] {
            refuse_rule(rule);
            return fail();
        }
        // The caller holds the tuple, and a tuple's items cannot change, so
        // the rule lives through the Python code the pattern may run.
        Py_ssize_t pos = 0;
        Ref m = Ref::steal(attempt(s, PyTuple_GET_ITEM(rule, 1), re_api.match, &pos));
        if (!m) return fail();
        if (m.get() == Py_None) continue;
        Ref text = Ref::steal(PyObject_GetItem(m.get(), re_api.zero));
        if (!text) return fail();
        QK_ASSERT(PyUnicode_CheckExact(text.get()));
        // An empty match would be a token that does not move: a loop calling
        // until None would never end.
        if (PyUnicode_GET_LENGTH(text.get()) == 0) continue;
        Ref token = Ref::steal(token_tuple(s, PyTuple_GET_ITEM(rule, 0), text.get(), pos));
        if (!token) return fail();
        move_past_match(s, origin, pos + PyUnicode_GET_LENGTH(text.get()));
        remember(s, m.release());
        return token.release();
    }
    remember(s, Py_NewRef(Py_None));
    Py_RETURN_NONE;
}

}  // namespace
