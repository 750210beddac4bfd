// The native core of quartz_kit.text_scanner: the cursor state with its inline
// primitives (usable by any native code; each named as the method-table slot
// that runs it), the StringCursor record and its native method table.
#pragma once

#include <algorithm>

#include "frame.hpp"
#include "include/quartz_kit/text_scanner.hpp"

namespace qk::text_scanner {

// ---------------------------------------------------------------------------
// Cursor state
// ---------------------------------------------------------------------------

// A private, fixed-width copy of a str plus a position into it. Reads outside
// the text give the code point 0 ("no character"); moves clamp.
struct CursorState {
    // length + 1 code points, the last one 0; from the interpreter's general
    // allocator, owned by the state, never modified; null before init_state
    // succeeded and after release_state.
    Py_UCS4* chars;
    // Position: index <= length always; index >= 0 unless allow_negative.
    // The only field that changes after init_state.
    Py_ssize_t index;
    // Number of code points of the text at initialisation (>= 0).
    Py_ssize_t length;
    // Non-zero: index has no lower bound.
    int allow_negative;
};

#if defined(QK_DEBUG_ASSERTS)
// The invariants above, checked by the debug build after every change of
// the state and before every read of the copy.
inline bool state_is_consistent(const CursorState* st) noexcept {
    if (st->length < 0 || st->index > st->length) return false;
    if (!st->allow_negative && st->index < 0) return false;
    if (!st->chars) return st->length == 0;  // before (or after a failed) init_state
    return st->chars[st->length] == 0;
}
#endif

namespace detail {

// position + offset, saturated: a sum beyond the signed 64-bit range stays
// beyond the end (or before the start) instead of wrapping into the text.
inline Py_ssize_t sum_saturated(Py_ssize_t position, Py_ssize_t offset) noexcept {
    Py_ssize_t sum;
    if (qk::add_overflow(position, offset, &sum)) [[unlikely]]
        return offset > 0 ? PY_SSIZE_T_MAX : PY_SSIZE_T_MIN;
    return sum;
}

inline Py_UCS4 char_at(const CursorState* st, Py_ssize_t p) noexcept {
    QK_ASSERT(state_is_consistent(st));
    return (p >= 0 && p < st->length) ? st->chars[p] : 0;
}

inline void clamp_to(CursorState* st, Py_ssize_t target) noexcept {
    if (!st->allow_negative && target < 0)
        st->index = 0;
    else if (target > st->length)
        st->index = st->length;
    else
        st->index = target;
    QK_ASSERT(state_is_consistent(st));
}

// The interpreter's one-character Latin-1 strings, and "" at index 0 (no
// character), each held once for the life of the process; filled on first use.
inline PyObject* latin1_strs[256];

// The held string of `ch` < 256, borrowed; null with an exception set only
// when making it failed.
inline PyObject* latin1_str(Py_UCS4 ch) noexcept {
    if (PyObject* held = latin1_strs[ch]) [[likely]]
        return held;
    PyObject* made = ch == 0 ? PyUnicode_New(0, 0) : PyUnicode_FromOrdinal(static_cast<int>(ch));
    latin1_strs[ch] = made;
    return made;
}

// The empty str, borrowed (held for the process).
inline PyObject* empty_str() noexcept { return latin1_str(0); }

// A one-character string, or "" for no character.
inline PyObject* str_of(Py_UCS4 ch) noexcept {
    if (ch < 256) [[likely]] {
        PyObject* held = latin1_str(ch);
        return held ? Py_NewRef(held) : nullptr;
    }
    return PyUnicode_FromOrdinal(static_cast<int>(ch));
}

}  // namespace detail

// Fills a fresh state from `text`. Returns the state, or null with an
// exception set (chars stays null, which release_state accepts). Anything but
// a str is refused here, so no length is ever read from another object.
inline CursorState* init_state(CursorState* st, PyObject* text, int allow_negative) noexcept {
    st->chars = nullptr;
    st->index = 0;
    st->allow_negative = allow_negative;
    st->length = 0;
    if (!text || !PyUnicode_Check(text)) [[unlikely]] {
        qk::raise_argument_type("text", "str", text);
        return nullptr;
    }
    st->length = PyUnicode_GET_LENGTH(text);
    Py_UCS4* copy = PyUnicode_AsUCS4Copy(text);  // PyMem allocator, terminating 0 included
    if (!copy) [[unlikely]] {
        st->length = 0;  // a failed state reads as the empty text
        return nullptr;
    }
    st->chars = copy;
    QK_ASSERT(state_is_consistent(st));
    return st;
}

// Leaves the state reading as the empty text.
inline void release_state(CursorState* st) noexcept {
    if (st->chars) {
        PyMem_Free(st->chars);
        st->chars = nullptr;
    }
    st->length = 0;
    st->index = 0;
}

inline Py_UCS4 peek_char(const CursorState* st, Py_ssize_t offset) noexcept {
    return detail::char_at(st, detail::sum_saturated(st->index, offset));
}

inline Py_UCS4 current_char(const CursorState* st) noexcept { return detail::char_at(st, st->index); }

inline PyObject* peek_str(const CursorState* st, Py_ssize_t offset) noexcept {
    PyObject* r = detail::str_of(peek_char(st, offset));
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.text_scanner.peek_str");
    return r;
}

inline PyObject* current_str(const CursorState* st) noexcept {
    PyObject* r = detail::str_of(current_char(st));
    if (!r) [[unlikely]]
        return qk::fail("quartz_kit.text_scanner.current_str");
    return r;
}

inline int char_equals(const CursorState* st, Py_ssize_t offset, Py_UCS4 ch) noexcept {
    return peek_char(st, offset) == ch;
}

inline int is_char_code(const CursorState* st, Py_UCS4 ch) noexcept { return current_char(st) == ch; }

inline int within_bounds(const CursorState* st) noexcept {
    if (st->allow_negative) return st->index < st->length;
    return st->index >= 0 && st->index < st->length;
}

inline void move(CursorState* st, Py_ssize_t offset) noexcept {
    detail::clamp_to(st, detail::sum_saturated(st->index, offset));
}

inline void tick(CursorState* st) noexcept { detail::clamp_to(st, detail::sum_saturated(st->index, 1)); }

inline void tock(CursorState* st) noexcept {
    if (!st->allow_negative && st->index == 0) return;
    detail::clamp_to(st, detail::sum_saturated(st->index, -1));
}

inline void set_index(CursorState* st, Py_ssize_t new_index) noexcept { detail::clamp_to(st, new_index); }

inline void go_head(CursorState* st) noexcept {
    st->index = 0;
    QK_ASSERT(state_is_consistent(st));
}

inline void go_tail(CursorState* st) noexcept {
    st->index = st->length > 0 ? st->length - 1 : 0;
    QK_ASSERT(state_is_consistent(st));
}

inline Py_UCS4 head_char(const CursorState* st) noexcept {
    QK_ASSERT(state_is_consistent(st));
    return st->length > 0 ? st->chars[0] : 0;
}

inline Py_UCS4 tail_char(const CursorState* st) noexcept {
    QK_ASSERT(state_is_consistent(st));
    return st->length > 0 ? st->chars[st->length - 1] : 0;
}

inline int head_equals(const CursorState* st, Py_UCS4 ch) noexcept { return head_char(st) == ch; }

inline int tail_equals(const CursorState* st, Py_UCS4 ch) noexcept { return tail_char(st) == ch; }

// Whether `s` occurs in the text starting at the current position, compared
// in place against the str's own storage. Anything but a str (None included)
// never matches; at a negative position only the empty string matches, since
// there is nothing before the copy to compare with.
inline int matches_ahead(const CursorState* st, PyObject* s) noexcept {
    if (!s || !PyUnicode_Check(s)) [[unlikely]]
        return 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    QK_ASSERT(state_is_consistent(st));
    if (n == 0) return st->index <= st->length;
    if (st->index < 0 || n > st->length - st->index) return 0;
    const Py_UCS4* at = st->chars + st->index;
    const void* data = PyUnicode_DATA(s);
    bool same;
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            same = qk::equal_widened(at, static_cast<const Py_UCS1*>(data), n);
            break;
        case PyUnicode_2BYTE_KIND:
            same = qk::equal_widened(at, static_cast<const Py_UCS2*>(data), n);
            break;
        default:
            same = std::memcmp(at, data, static_cast<size_t>(n) * sizeof(Py_UCS4)) == 0;
            break;
    }
    return same;
}

// ---------------------------------------------------------------------------
// Representation
// ---------------------------------------------------------------------------

// Characters shown on each side of the index.
constexpr Py_ssize_t REPR_WINDOW = 20;

// "<StringCursor index=6 size=11 'hello '|'world'>": the type's name, then
// `label` (repr'd, when not null), the index, the size and up to REPR_WINDOW
// characters of the text on each side of the index, each cut end marked
// "...". The work is bounded whatever the text's length. `text` is the
// cursor's str (None while a construction is failing: shown as empty).
inline PyObject* cursor_repr(PyObject* self, PyObject* text, const CursorState* st, PyObject* label) noexcept {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    const Py_ssize_t length = text && PyUnicode_Check(text) ? PyUnicode_GET_LENGTH(text) : 0;
    const Py_ssize_t at = std::clamp<Py_ssize_t>(st->index, 0, length);
    const Py_ssize_t from = std::max<Py_ssize_t>(at - REPR_WINDOW, 0);
    const Py_ssize_t to = std::min<Py_ssize_t>(at, length - REPR_WINDOW) + REPR_WINDOW;
    Ref before = Ref::steal(length ? PyUnicode_Substring(text, from, at) : PyUnicode_New(0, 0));
    Ref after = Ref::steal(length ? PyUnicode_Substring(text, at, to) : PyUnicode_New(0, 0));
    if (!before || !after) return nullptr;
    Ref shown_label = Ref::steal(label ? PyUnicode_FromFormat(" %R", label) : PyUnicode_New(0, 0));
    if (!shown_label) return nullptr;
    return PyUnicode_FromFormat("<%U%U index=%zd size=%zd %s%R|%R%s>", name.get(), shown_label.get(), st->index,
                                st->length, from > 0 ? "..." : "", before.get(), after.get(), to < length ? "..." : "");
}

// ---------------------------------------------------------------------------
// StringCursor record and native method table
// ---------------------------------------------------------------------------

// The method table (slot order part of the native interface) is declared
// with the native interface.
using StringCursorVTable = quartz_kit::StringCursorVTable;

}  // namespace qk::text_scanner

// The complete record of a StringCursor: the published head (object header,
// the type's or a native subtype's table, set at allocation and never null,
// and the scanned str: None only while a construction is failing; strong
// reference), then the cursor state.
struct quartz_kit::StringCursor : quartz_kit::StringCursorHead {
    // Built from `text`; chars null only while a construction is failing.
    qk::text_scanner::CursorState state;
};

namespace qk::text_scanner {

using StringCursorObject = quartz_kit::StringCursor;

}  // namespace qk::text_scanner
