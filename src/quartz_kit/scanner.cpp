// quartz_kit.scanner: TextScanner, a StringCursor that scans whole tokens.
#include "scanner.hpp"

namespace {

using qk::Ref;
using qk::scanner::CharSet;
using qk::scanner::CursorState;
using qk::scanner::StringCursor;
using qk::scanner::StringCursorVTable;
using qk::scanner::TextScanner;
using qk::scanner::TextScannerVTable;
namespace sc = qk::scanner;
namespace ts = qk::text_scanner;

qk::ModuleRecord record;

// StringCursor, imported from quartz_kit.text_scanner in type set-up; the
// base of TextScanner. Strong reference for the life of the process.
PyTypeObject* StringCursorType = nullptr;

// TextScanner's table: StringCursor's slots copied from its published table
// in type set-up, then this module's own.
TextScannerVTable vtable;

// StringCursor's own table (published by quartz_kit.text_scanner), fetched in
// type set-up: the table of a scanner whose construction has not ended.
const StringCursorVTable* cursor_table = nullptr;

// quartz_kit.scanner.ScanError, made by the module body, and the name of
// the attribute that holds an error's column.
PyObject* ScanError = nullptr;
PyObject* column_name = nullptr;

// What the pattern methods use of `re`, fetched once by the module body.
// Calling the unbound methods with the pattern (or match) as first argument
// costs no attribute lookup and no bound-method object per call; re's types
// are immutable, so the methods cannot be replaced afterwards.
struct ReApi {
    PyTypeObject* pattern_type;  // re.Pattern
    PyObject* compile;           // re.compile
    PyObject* match;             // re.Pattern.match
    PyObject* search;            // re.Pattern.search
    PyObject* end;               // re.Match.end
    PyObject* zero;              // the int 0, the index of the whole match
} re_api;

// Pattern strings compiled so far: exact str -> re.Pattern, at most
// PATTERN_CACHE_SIZE entries, the oldest evicted first. Shared by all
// scanners, so that a scanner made per line of input compiles nothing.
// Exact str keys run no Python code on lookup.
PyObject* pattern_cache = nullptr;
constexpr Py_ssize_t PATTERN_CACHE_SIZE = 256;

// The sets of the last `chars` strings used, keyed by identity; each entry
// holds a reference to its str, so the address cannot be reused while it is
// cached. Replaced in turn.
struct CharSetEntry {
    PyObject* key;  // exact str or null (empty entry)
    CharSet set;    // built from key
};
CharSetEntry charset_cache[8];
unsigned charset_last = 0;  // the entry used last, tried first
unsigned charset_next = 0;  // the entry replaced next

inline TextScanner* as_scanner(PyObject* self) noexcept { return reinterpret_cast<TextScanner*>(self); }

// The scanner's table: every constructed TextScanner's vtab points at a
// TextScannerVTable, whose first member is the cursor's table.
inline const TextScannerVTable* table(const TextScanner* s) noexcept {
    return reinterpret_cast<const TextScannerVTable*>(s->cursor.vtab);
}

// Python code can reach a scanner before its construction ends: StringCursor's
// allocation runs allow_negative's __bool__ while the object is already known
// to the collector (gc.get_objects()), and a failed construction hands it to
// a subclass's __del__, which may keep it. Until scanner_new installs the
// scanner's table the object carries the cursor's table, whose end the
// scanner's slots lie past, and perhaps no text yet: the scanner's own
// methods refuse it (false with RuntimeError set).
inline bool constructed(const TextScanner* s) noexcept {
    if (s->cursor.vtab != cursor_table) [[likely]]
        return true;
    PyErr_SetString(PyExc_RuntimeError, "TextScanner used before its construction ended");
    return false;
}

// ---------------------------------------------------------------------------
// Arguments (native callers reach the slots too, and may pass anything)
// ---------------------------------------------------------------------------

QK_COLD void raise_argument_type(const char* name, const char* expected, PyObject* got) noexcept {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 got ? Py_TYPE(got)->tp_name : "NULL");
}

inline bool str_argument(PyObject* obj, const char* name) noexcept {
    if (obj && PyUnicode_CheckExact(obj)) [[likely]]
        return true;
    raise_argument_type(name, "str", obj);
    return false;
}

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

QK_COLD PyObject* compile_and_cache(PyObject* source) noexcept {
    // re.compile runs Python code: other threads may use the cache meanwhile,
    // so nothing read from it before the call is used after it.
    Ref compiled = Ref::steal(PyObject_CallOneArg(re_api.compile, source));
    if (!compiled) return nullptr;
    if (!Py_IS_TYPE(compiled.get(), re_api.pattern_type)) {
        PyErr_Format(PyExc_TypeError, "re.compile() returned %.200s, not re.Pattern", Py_TYPE(compiled.get())->tp_name);
        return nullptr;
    }
    if (PyDict_GET_SIZE(pattern_cache) >= PATTERN_CACHE_SIZE) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (PyDict_Next(pattern_cache, &pos, &key, &value)) {
            Ref oldest = Ref::borrow(key);
            if (PyDict_DelItem(pattern_cache, oldest.get()) < 0) return nullptr;
        }
    }
    if (PyDict_SetItem(pattern_cache, source, compiled.get()) < 0) return nullptr;
    return compiled.release();
}

// The compiled pattern for a `pattern` argument (new reference): an re.Pattern
// itself, or a str compiled once and cached.
PyObject* compiled_pattern(PyObject* pattern) noexcept {
    if (pattern && Py_IS_TYPE(pattern, re_api.pattern_type)) [[likely]]
        return Py_NewRef(pattern);
    if (pattern && PyUnicode_CheckExact(pattern)) {
        PyObject* cached;
        int found = qk::dict_get(pattern_cache, pattern, &cached);
        if (found > 0) [[likely]]
            return cached;
        return found < 0 ? nullptr : compile_and_cache(pattern);
    }
    raise_argument_type("pattern", "re.Pattern or str", pattern);
    return nullptr;
}

// `pos` as an int (borrowed from the scanner), made once per position: a
// tokenizer tries several patterns at one position before one matches, and
// each try would otherwise make the same int again (docs/design.md).
PyObject* position_int(TextScanner* s, Py_ssize_t pos) noexcept {
    if (s->position_int && s->position_value == pos) return s->position_int;
    PyObject* made = PyLong_FromSsize_t(pos);
    if (!made) return nullptr;
    Py_XSETREF(s->position_int, made);  // an int: its release runs no Python code
    s->position_value = pos;
    return made;
}

// The outcome of `method` (re.Pattern.match or .search) on the text from the
// current position: a new reference to the re.Match, or to None when there is
// none (always at a position before the start, where nothing lies ahead), or
// null with an exception set. Stores the position in *pos.
PyObject* attempt(TextScanner* s, PyObject* pattern, PyObject* method, Py_ssize_t* pos) noexcept {
    Ref compiled = Ref::steal(compiled_pattern(pattern));
    if (!compiled) return nullptr;
    // Read after the compilation, which may have run other threads.
    *pos = s->cursor.state.index;
    if (*pos < 0) Py_RETURN_NONE;
    // Held for the call: a signal handler run during a long match may
    // replace both the cached int and the cached pattern.
    Ref at = Ref::borrow(position_int(s, *pos));
    if (!at) return nullptr;
    PyObject* args[3] = {compiled.get(), s->cursor.text, at.get()};
    return PyObject_Vectorcall(method, args, 3, nullptr);
}

// Records the outcome of an attempt: the match (stolen), or null after a
// failed one. Last in every method, since releasing the previous match may
// release its pattern and run a weak-reference callback.
inline void remember(TextScanner* s, PyObject* match) noexcept {
    if (match == Py_None) {
        Py_DECREF(match);
        match = nullptr;
    }
    Py_XSETREF(s->match, match);
}

// A pattern method's move past its match: to `end`, from `start`, where
// unscan() brings the cursor back.
inline void move_past_match(TextScanner* s, Py_ssize_t start, Py_ssize_t end) noexcept {
    ts::set_index(&s->cursor.state, end);
    s->unscan_index = start;
    s->can_unscan = true;
}

// m.end() of a match on the cursor's text; -1 with an exception set.
Py_ssize_t match_end(PyObject* m) noexcept {
    Ref end = Ref::steal(PyObject_Vectorcall(re_api.end, &m, 1, nullptr));
    if (!end) return -1;
    return PyLong_AsSsize_t(end.get());
}

// ---------------------------------------------------------------------------
// Native method table: the scanner's own slots
// ---------------------------------------------------------------------------

// scan and check: the matched text, moving past it when `advance`.
PyObject* scan_at(TextScanner* s, PyObject* pattern, bool advance, const char* where) noexcept {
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

PyObject* n_scan(TextScanner* s, PyObject* pattern) noexcept {
    return scan_at(s, pattern, true, "quartz_kit.scanner.TextScanner._scan");
}

PyObject* n_check(TextScanner* s, PyObject* pattern) noexcept {
    return scan_at(s, pattern, false, "quartz_kit.scanner.TextScanner._check");
}

// skip, skip_until and scan_until: move to the end of the match. Returns the
// end and stores the match in *m; -1 with *m None for no match; -1 with an
// exception set (and *m empty) on failure.
Py_ssize_t move_past(TextScanner* s, PyObject* pattern, PyObject* method, Ref* m, Py_ssize_t* pos) noexcept {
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

Py_ssize_t skip_with(TextScanner* s, PyObject* pattern, PyObject* method, const char* where) noexcept {
    Ref m;
    Py_ssize_t pos = 0;
    Py_ssize_t end = move_past(s, pattern, method, &m, &pos);
    if (!m) return qk::fail_status(where);
    if (end >= 0) move_past_match(s, pos, end);
    remember(s, m.release());
    return end >= 0 ? end - pos : -1;
}

Py_ssize_t n_skip(TextScanner* s, PyObject* pattern) noexcept {
    return skip_with(s, pattern, re_api.match, "quartz_kit.scanner.TextScanner._skip");
}

Py_ssize_t n_skip_until(TextScanner* s, PyObject* pattern) noexcept {
    return skip_with(s, pattern, re_api.search, "quartz_kit.scanner.TextScanner._skip_until");
}

PyObject* n_scan_until(TextScanner* s, PyObject* pattern) noexcept {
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
    if (!str_argument(chars, "chars")) return nullptr;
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
Py_ssize_t run_from(TextScanner* s, PyObject* chars, bool member, Py_ssize_t* pos) noexcept {
    const CharSet* set = charset_for(chars);
    if (!set) return -1;
    const CursorState& st = s->cursor.state;
    *pos = st.index;
    if (*pos < 0) return *pos;
    return sc::run_end(st.chars, *pos, st.length, *set, member);
}

Py_ssize_t n_skip_chars(TextScanner* s, PyObject* chars) noexcept {
    Py_ssize_t pos = 0;
    Py_ssize_t end = run_from(s, chars, true, &pos);
    if (end == -1 && PyErr_Occurred()) return qk::fail_status("quartz_kit.scanner.TextScanner._skip_chars");
    ts::set_index(&s->cursor.state, end);
    return end - pos;
}

PyObject* take_run(TextScanner* s, PyObject* chars, bool member, const char* where) noexcept {
    Py_ssize_t pos = 0;
    Py_ssize_t end = run_from(s, chars, member, &pos);
    if (end == -1 && PyErr_Occurred()) return qk::fail(where);
    if (end == pos) return PyUnicode_New(0, 0);
    PyObject* token = PyUnicode_Substring(s->cursor.text, pos, end);
    if (!token) return qk::fail(where);
    ts::set_index(&s->cursor.state, end);
    return token;
}

PyObject* n_take_chars(TextScanner* s, PyObject* chars) noexcept {
    return take_run(s, chars, true, "quartz_kit.scanner.TextScanner._take_chars");
}

PyObject* n_take_until(TextScanner* s, PyObject* chars) noexcept {
    return take_run(s, chars, false, "quartz_kit.scanner.TextScanner._take_until");
}

int ensure_lines(TextScanner* s) noexcept {
    if (s->lines.count) [[likely]]
        return 0;
    return sc::line_index_build(&s->lines, s->cursor.state.chars, s->cursor.state.length);
}

// The 0-based line of a position and where it starts.
struct LinePosition {
    Py_ssize_t line;
    Py_ssize_t start;
};

inline LinePosition line_position(const TextScanner* s, Py_ssize_t index) noexcept {
    Py_ssize_t line = sc::line_of(s->lines, index);
    return {line, s->lines.starts[line]};
}

inline LinePosition line_position(const TextScanner* s) noexcept { return line_position(s, s->cursor.state.index); }

Py_ssize_t n_line(TextScanner* s) noexcept {
    if (ensure_lines(s) < 0) return qk::fail_status("quartz_kit.scanner.TextScanner._line");
    return line_position(s).line + 1;
}

// Before the start of the text the columns go on counting down: 0, -1, ...
Py_ssize_t n_column(TextScanner* s) noexcept {
    if (ensure_lines(s) < 0) return qk::fail_status("quartz_kit.scanner.TextScanner._column");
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
PyObject* n_error_at(TextScanner* s, PyObject* message, Py_ssize_t index) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner._error_at";
    if (!str_argument(message, "message") || ensure_lines(s) < 0) return qk::fail(where);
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
    Ref exc = Ref::steal(PyObject_CallFunction(ScanError, "O(OnnOnn)", message, filename, lineno, offset,
                                               shown.get(), lineno, offset + 1));
    if (!exc) return qk::fail(where);
    Ref column = Ref::steal(PyLong_FromSsize_t(spot + 1));
    if (!column || PyObject_SetAttr(exc.get(), column_name, column.get()) < 0) return qk::fail(where);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return qk::fail(where);
}

PyObject* n_error(TextScanner* s, PyObject* message) noexcept {
    n_error_at(s, message, s->cursor.state.index);
    return qk::fail("quartz_kit.scanner.TextScanner._error");
}

int n_unscan(TextScanner* s) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner._unscan";
    if (!s->can_unscan) {
        PyErr_SetString(PyExc_RuntimeError,
                        "nothing to unscan: no scan, skip, scan_until, skip_until or scan_token has succeeded "
                        "since the scanner was made or last unscanned");
        return static_cast<int>(qk::fail_status(where));
    }
    ts::set_index(&s->cursor.state, s->unscan_index);
    s->can_unscan = false;
    // The match described the move undone. Last: releasing it may run a
    // weak-reference callback of its pattern.
    Py_CLEAR(s->match);
    return 0;
}

// The character itself, U+0000 included (which the cursor's reads give as
// ""); nothing before the start of the text, as for every scanner method.
PyObject* n_getch(TextScanner* s) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner._getch";
    CursorState& st = s->cursor.state;
    if (st.index < 0 || st.index >= st.length) return PyUnicode_New(0, 0);
    const Py_UCS4 ch = st.chars[st.index];
    PyObject* r = ch ? ts::detail::str_of(ch) : PyUnicode_FromOrdinal(0);
    if (!r) return qk::fail(where);
    ts::set_index(&st, st.index + 1);
    return r;
}

// A token found by scan_token: (kind, text, start), start borrowed from
// the cached position int. New reference, or null.
inline PyObject* token_tuple(TextScanner* s, PyObject* kind, PyObject* text, Py_ssize_t start) noexcept {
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
PyObject* n_scan_token(TextScanner* s, PyObject* rules, PyObject* skip, PyObject* singles) noexcept {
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
            Ref text = Ref::steal(ch ? ts::detail::str_of(ch) : PyUnicode_FromOrdinal(0));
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

// ---------------------------------------------------------------------------
// Python methods
// ---------------------------------------------------------------------------

// Methods of one argument whose slot returns an object.
template <qk::Signature<1>& sig, PyObject* (*TextScannerVTable::*slot)(TextScanner*, PyObject*)>
PyObject* object_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const char* where) noexcept {
    PyObject* a[1];
    TextScanner* s = as_scanner(self);
    if (!sig.parse(args, nargs, kwnames, a) || !constructed(s)) [[unlikely]]
        return qk::fail(where);
    PyObject* r = (table(s)->*slot)(s, a[0]);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

// Methods of one argument whose slot returns a length: -1 without an error
// means no match (None).
template <qk::Signature<1>& sig, Py_ssize_t (*TextScannerVTable::*slot)(TextScanner*, PyObject*)>
PyObject* length_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const char* where) noexcept {
    PyObject* a[1];
    TextScanner* s = as_scanner(self);
    if (!sig.parse(args, nargs, kwnames, a) || !constructed(s)) [[unlikely]]
        return qk::fail(where);
    Py_ssize_t n = (table(s)->*slot)(s, a[0]);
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

qk::Signature<1> scan_sig{"scan", {"pattern"}, 1, 1};
qk::Signature<1> check_sig{"check", {"pattern"}, 1, 1};
qk::Signature<1> skip_sig{"skip", {"pattern"}, 1, 1};
qk::Signature<1> scan_until_sig{"scan_until", {"pattern"}, 1, 1};
qk::Signature<1> skip_until_sig{"skip_until", {"pattern"}, 1, 1};
qk::Signature<1> skip_chars_sig{"skip_chars", {"chars"}, 1, 1};
qk::Signature<1> take_chars_sig{"take_chars", {"chars"}, 1, 1};
qk::Signature<1> take_until_sig{"take_until", {"chars"}, 1, 1};

#define QK_OBJECT_METHOD(name)                                                                          \
    PyObject* py_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept { \
        return object_method<name##_sig, &TextScannerVTable::_##name>(self, args, nargs, kwnames,      \
                                                                       "quartz_kit.scanner.TextScanner." #name); \
    }
#define QK_LENGTH_METHOD(name)                                                                          \
    PyObject* py_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept { \
        return length_method<name##_sig, &TextScannerVTable::_##name>(self, args, nargs, kwnames,      \
                                                                       "quartz_kit.scanner.TextScanner." #name); \
    }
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
    static qk::Signature<2> sig{"error", {"message", "index"}, 2, 1};
    static const char where[] = "quartz_kit.scanner.TextScanner.error";
    PyObject* a[2];
    TextScanner* s = as_scanner(self);
    if (!sig.parse(args, nargs, kwnames, a) || !constructed(s)) [[unlikely]]
        return qk::fail(where);
    if (!a[1] || a[1] == Py_None) {
        table(s)->_error(s, a[0]);
        return qk::fail(where);
    }
    // The conversion may run Python code; the position is read by the slot.
    Py_ssize_t index = qk::to_ssize_t(a[1]);
    if (!(index == -1 && PyErr_Occurred())) table(s)->_error_at(s, a[0], index);
    return qk::fail(where);
}

// The methods without arguments.
inline bool no_args(PyObject* self, const char* name, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if ((nargs != 0 || kwnames) && !qk::check_no_args(name, nargs, kwnames)) [[unlikely]]
        return false;
    return constructed(as_scanner(self));
}

PyObject* py_unscan(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner.unscan";
    TextScanner* s = as_scanner(self);
    if (!no_args(self, "unscan", nargs, kwnames) || table(s)->_unscan(s) < 0) [[unlikely]]
        return qk::fail(where);
    Py_RETURN_NONE;
}

PyObject* py_scan_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<3> sig{"scan_token", {"rules", "skip", "singles"}, 3, 1};
    static const char where[] = "quartz_kit.scanner.TextScanner.scan_token";
    PyObject* a[3];
    TextScanner* s = as_scanner(self);
    if (!sig.parse(args, nargs, kwnames, a) || !constructed(s)) [[unlikely]]
        return qk::fail(where);
    // An empty set is no set: nothing to look up.
    static const char* const names[3] = {nullptr, "skip", "singles"};
    for (int k = 1; k < 3; ++k) {
        if (!a[k]) continue;
        if (!str_argument(a[k], names[k])) return qk::fail(where);
        if (PyUnicode_GET_LENGTH(a[k]) == 0) a[k] = nullptr;
    }
    PyObject* r = table(s)->_scan_token(s, a[0], a[1], a[2]);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

PyObject* py_getch(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner.getch";
    TextScanner* s = as_scanner(self);
    if (!no_args(self, "getch", nargs, kwnames)) [[unlikely]]
        return qk::fail(where);
    PyObject* r = table(s)->_getch(s);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

// Each docstring opens with its text signature, which the function type
// serves as __text_signature__ and keeps out of __doc__.
#define QK_METHOD(name, doc) \
    PyMethodDef name##_def = {#name, qk::as_method(py_##name), METH_FASTCALL | METH_KEYWORDS, doc}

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

const qk::MethodSpec method_specs[] = {
    {&scan_def, "str | None"},       {&check_def, "str | None"},      {&skip_def, "int | None"},
    {&scan_until_def, "str | None"}, {&skip_until_def, "int | None"}, {&skip_chars_def, "int"},
    {&take_chars_def, "str"},        {&take_until_def, "str"},        {&error_def, "NoReturn"},
    {&unscan_def, "None"},           {&getch_def, "str"},             {&scan_token_def, "tuple | None"},
};

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

PyObject* get_match(PyObject* self, void*) noexcept {
    PyObject* m = as_scanner(self)->match;
    return Py_NewRef(m ? m : Py_None);
}

// Positions before the start hold nothing: the rest is then the whole text.
PyObject* get_rest(PyObject* self, void*) noexcept {
    const TextScanner* s = as_scanner(self);
    if (!constructed(s)) [[unlikely]]
        return qk::fail("quartz_kit.scanner.TextScanner.rest.__get__");
    const CursorState& st = s->cursor.state;
    PyObject* r = PyUnicode_Substring(s->cursor.text, st.index < 0 ? 0 : st.index, st.length);
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.scanner.TextScanner.rest.__get__");
    return r;
}

PyObject* get_eos(PyObject* self, void*) noexcept {
    const CursorState& st = as_scanner(self)->cursor.state;
    return PyBool_FromLong(st.index >= st.length);
}

template <Py_ssize_t (*TextScannerVTable::*slot)(TextScanner*)>
PyObject* position_property(PyObject* self, const char* where) noexcept {
    TextScanner* s = as_scanner(self);
    if (!constructed(s)) [[unlikely]]
        return qk::fail(where);
    Py_ssize_t v = (table(s)->*slot)(s);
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

PyGetSetDef scanner_getset[] = {
    {"match", get_match, nullptr,
     "TextScanner.match: re.Match | None\n\nThe match of the last pattern method; None after a failed one.", nullptr},
    {"rest", get_rest, nullptr, "TextScanner.rest: str\n\nThe text from the current index to the end.", nullptr},
    {"eos", get_eos, nullptr, "Check if the cursor is at the end of the text.", nullptr},
    {"line", get_line, nullptr, "TextScanner.line: int\n\nThe 1-based line of the current index.", nullptr},
    {"column", get_column, nullptr, "TextScanner.column: int\n\nThe 1-based column of the current index.",
     nullptr},
    {"filename", get_filename, nullptr,
     "TextScanner.filename: str | None\n\nThe name of the scanned input given to the constructor, which ScanError "
     "carries.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Construction, garbage collection and destruction
// ---------------------------------------------------------------------------

// `filename` as the str a ScanError carries: a str, or the path of an
// os.PathLike (bytes decoded as file names are). New reference, or null.
PyObject* filename_str(PyObject* given) noexcept {
    if (PyUnicode_CheckExact(given)) return Py_NewRef(given);
    Ref path = Ref::steal(PyUnicode_Check(given) ? Py_NewRef(given) : PyOS_FSPath(given));
    if (!path) return nullptr;
    if (PyBytes_Check(path.get())) return PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()),
                                                                          PyBytes_GET_SIZE(path.get()));
    return PyUnicode_FromObject(path.get());  // an exact str
}

// StringCursor's arguments: the call's without `filename`. The common call,
// with no filename, is passed on as it is.
bool cursor_arguments(PyObject* args, PyObject* kwds, bool by_keyword, Ref* cursor_args, Ref* cursor_kwds) noexcept {
    *cursor_args = Ref::steal(PyTuple_GetSlice(args, 0, 1));
    if (!*cursor_args) return false;
    if (!kwds) return true;
    *cursor_kwds = Ref::steal(PyDict_Copy(kwds));
    if (!*cursor_kwds) return false;
    return !by_keyword || PyDict_DelItemString(cursor_kwds->get(), "filename") == 0;
}

// The cursor is built by StringCursor's allocation (same arguments and
// errors, filename aside); the scanner's own fields start zero-filled: no
// match, no cached position, no line index, nothing to unscan.
PyObject* scanner_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    static const char where[] = "quartz_kit.scanner.TextScanner.__cinit__";
    static qk::Signature<3> sig{"__cinit__", {"text", "filename", "allow_negative"}, 2, 0};
    PyObject* a[3];
    if (!sig.parse_tuple(args, kwds, a)) return qk::fail(where);
    // Converted before the scanner exists, as the cursor's arguments are.
    Ref filename;
    if (a[1] && a[1] != Py_None) {
        filename = Ref::steal(filename_str(a[1]));
        if (!filename) return qk::fail(where);
    }
    Ref cursor_args = Ref::borrow(args), cursor_kwds = Ref::borrow(kwds);
    if (a[1] && !cursor_arguments(args, kwds, PyTuple_GET_SIZE(args) < 2, &cursor_args, &cursor_kwds))
        return qk::fail(where);
    PyObject* self = StringCursorType->tp_new(type, cursor_args.get(), cursor_kwds.get());
    if (!self) return qk::fail(where);
    as_scanner(self)->filename = filename.release();
    as_scanner(self)->cursor.vtab = &vtable.base;
    return self;
}

PyObject* scanner_repr(PyObject* self) noexcept {
    TextScanner* s = as_scanner(self);
    PyObject* r = ts::cursor_repr(self, s->cursor.text, &s->cursor.state, s->filename);
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.scanner.TextScanner.__repr__");
    return r;
}

// The last match refers to a pattern and the text only, but a scanner takes
// part in collection like any container of arbitrary objects: subclasses add
// attributes, and a native subtype may keep other matches.
int scanner_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(as_scanner(self)->match);
    return 0;
}

int scanner_clear(PyObject* self) noexcept {
    Py_CLEAR(as_scanner(self)->match);
    return 0;
}

void scanner_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // A native subtype may add a finaliser without its own dealloc.
    if (type->tp_finalize && type->tp_dealloc == scanner_dealloc && !PyObject_GC_IsFinalized(self)) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    TextScanner* s = as_scanner(self);
    qk::dealloc_guarded("quartz_kit.scanner.TextScanner.__dealloc__", [&] {
        sc::line_index_release(&s->lines);
        Py_CLEAR(s->position_int);
        Py_CLEAR(s->filename);
        Py_CLEAR(s->match);
    });
    // StringCursor's dealloc releases the cursor and frees the object with
    // the type's tp_free (the collector's, inherited by subclasses).
    StringCursorType->tp_dealloc(self);
}

PyTypeObject TextScannerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.scanner.TextScanner",
    .tp_basicsize = sizeof(TextScanner),
    .tp_itemsize = 0,
    .tp_dealloc = scanner_dealloc,
    .tp_repr = scanner_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "TextScanner(text='', filename=None, *, allow_negative=False)\n--\n\n"
              "A StringCursor that scans whole tokens: regular expressions matched at the cursor, runs of "
              "characters, and line and column numbers for error messages. filename names the input in the "
              "ScanErrors raised, so that tracebacks show it.",
    .tp_traverse = scanner_traverse,
    .tp_clear = scanner_clear,
    .tp_getset = scanner_getset,
    .tp_base = nullptr,  // StringCursor, set in type set-up
    .tp_new = scanner_new,
    .tp_free = PyObject_GC_Del,
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

const TextScannerVTable own_slots = {
    .base = {},
    ._scan = n_scan,
    ._check = n_check,
    ._skip = n_skip,
    ._scan_until = n_scan_until,
    ._skip_until = n_skip_until,
    ._skip_chars = n_skip_chars,
    ._take_chars = n_take_chars,
    ._take_until = n_take_until,
    ._line = n_line,
    ._column = n_column,
    ._error = n_error,
    ._error_at = n_error_at,
    ._unscan = n_unscan,
    ._getch = n_getch,
    ._scan_token = n_scan_token,
};

int setup_types(PyObject* module) noexcept {
    PyTypeObject* base = qk::import_type("quartz_kit.text_scanner", "StringCursor",
                                         static_cast<Py_ssize_t>(sizeof(StringCursor)));
    if (!base) return -1;
    Py_XSETREF(StringCursorType, base);
    auto* base_slots = static_cast<const StringCursorVTable*>(qk::fetch_vtable(base));
    if (!base_slots) return -1;
    cursor_table = base_slots;
    vtable = own_slots;
    vtable.base = *base_slots;
    TextScannerType.tp_base = base;
    return qk::ready_type(module, &TextScannerType, &vtable);
}

// Stores getattr(owner, name) in *out (replacing an earlier value).
int fetch_attr(PyObject* owner, const char* name, PyObject** out) noexcept {
    PyObject* value = PyObject_GetAttrString(owner, name);
    if (!value) return -1;
    Py_XSETREF(*out, value);
    return 0;
}

int body(PyObject* module) noexcept {
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) return -1;
    PyObject* pattern_type = nullptr;
    PyObject* match_type = nullptr;
    if (fetch_attr(re.get(), "Pattern", &pattern_type) < 0) return -1;
    Ref pattern_owner = Ref::steal(pattern_type);
    if (fetch_attr(re.get(), "Match", &match_type) < 0) return -1;
    Ref match_owner = Ref::steal(match_type);
    if (!PyType_Check(pattern_type) || !PyType_Check(match_type)) {
        PyErr_SetString(PyExc_TypeError, "re.Pattern and re.Match must be types");
        return -1;
    }
    if (fetch_attr(re.get(), "compile", &re_api.compile) < 0 ||
        fetch_attr(pattern_type, "match", &re_api.match) < 0 ||
        fetch_attr(pattern_type, "search", &re_api.search) < 0 ||
        fetch_attr(match_type, "end", &re_api.end) < 0)
        return -1;
    Py_XSETREF(re_api.pattern_type, reinterpret_cast<PyTypeObject*>(pattern_owner.release()));

    if (!re_api.zero && !(re_api.zero = PyLong_FromLong(0))) return -1;
    if (!pattern_cache && !(pattern_cache = PyDict_New())) return -1;
    if (!column_name && !(column_name = PyUnicode_InternFromString("column"))) return -1;
    if (!ScanError) {
        Ref members = Ref::steal(PyDict_New());
        if (!members || PyDict_SetItem(members.get(), column_name, Py_None) < 0) return -1;
        // The class's internal doc opens with a text signature (SyntaxError's
        // own arguments: (msg, (filename, lineno, offset, text, end_lineno,
        // end_offset)) or fewer), which inspect.signature() reads from it;
        // __doc__ is then set to the documentation alone.
        static const char doc[] =
            "ScanError(*args)\n--\n\n"
            "A syntax error in scanned text. filename, lineno, offset and text locate it for tracebacks: text is "
            "the line (a window of it around the error, with its cut ends marked '...', when it is longer than 200 "
            "characters) and offset the 1-based place in text. column is the 1-based column in the line "
            "(None unless raised by TextScanner.error).";
        ScanError = PyErr_NewExceptionWithDoc("quartz_kit.scanner.ScanError", doc, PyExc_SyntaxError, members.get());
        if (!ScanError) return -1;
        Ref plain = Ref::steal(PyUnicode_FromString(std::strstr(doc, "\n--\n\n") + 5));
        if (!plain || PyObject_SetAttrString(ScanError, "__doc__", plain.get()) < 0) return -1;
    }
    if (PyObject_SetAttrString(module, "ScanError", ScanError) < 0) return -1;
    return qk::install_methods(&TextScannerType, "quartz_kit.scanner", method_specs,
                               sizeof(method_specs) / sizeof(method_specs[0]));
}

const qk::ModuleSpec spec = {
    .short_name = "scanner",
    .qualname = "quartz_kit.scanner",
    .init_name = "init quartz_kit.scanner",
    .record = &record,
    .setup_types = setup_types,
    .import_common = true,
    .body = body,
};

}  // namespace

QK_DEFINE_MODULE(scanner, spec)
