// quartz_kit.scanner: the checks of the slots' arguments (native callers may
// pass anything) and the patterns: compiling and caching them, matching them
// at the scanner's index.
#pragma once

#include "scanner_state.hpp"

namespace {

using qk::raise_argument_type;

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
PyObject* position_int(TextScannerObject* s, Py_ssize_t pos) noexcept {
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
PyObject* attempt(TextScannerObject* s, PyObject* pattern, PyObject* method, Py_ssize_t* pos) noexcept {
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
inline void remember(TextScannerObject* s, PyObject* match) noexcept {
    if (match == Py_None) {
        Py_DECREF(match);
        match = nullptr;
    }
    Py_XSETREF(s->match, match);
}

// A pattern method's move past its match: to `end`, from `start`, where
// unscan() brings the cursor back.
inline void move_past_match(TextScannerObject* s, Py_ssize_t start, Py_ssize_t end) noexcept {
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

}  // namespace
