// The native core of quartz_kit.scanner: the plain structs of TextScanner (sets of
// characters, the line index, the window of an error's line) and the
// TextScanner record. Its native method table, which extends StringCursor's,
// is declared with the native interface.
#pragma once

#include <algorithm>

#include "include/quartz_kit/scanner.hpp"
#include "text_scanner.hpp"

namespace qk::scanner {

using text_scanner::CursorState;
using text_scanner::StringCursorObject;
using text_scanner::StringCursorVTable;

// ---------------------------------------------------------------------------
// Sets of characters
// ---------------------------------------------------------------------------

// The characters of a str as a set: one bit per Latin-1 code point, and the
// wider code points in a sorted array searched by bisection (sets of wide
// characters are short in practice: punctuation, spaces, a script's digits).
struct CharSet {
    // Bit c % 64 of word c / 64 is set when code point c < 256 is a member.
    uint64_t latin1[4];
    // The members >= 256, sorted and unique; from the interpreter's general
    // allocator, owned by the set; null when other_count is 0.
    Py_UCS4* others;
    // Number of elements of `others` (>= 0).
    Py_ssize_t other_count;
};

inline bool charset_contains(const CharSet& set, Py_UCS4 cp) noexcept {
    if (cp < 256) return (set.latin1[cp >> 6] >> (cp & 63)) & 1;
    return set.other_count != 0 && std::binary_search(set.others, set.others + set.other_count, cp);
}

inline void charset_release(CharSet* set) noexcept {
    PyMem_Free(set->others);
    set->others = nullptr;
    set->other_count = 0;
}

// Fills `set` (whose previous contents are discarded, not freed) with the
// characters of the str `chars`. Returns 0, or -1 with MemoryError set and
// `set` left empty.
inline int charset_build(CharSet* set, PyObject* chars) noexcept {
    *set = CharSet{};
    const Py_ssize_t n = PyUnicode_GET_LENGTH(chars);
    const int kind = PyUnicode_KIND(chars);
    const void* data = PyUnicode_DATA(chars);
    Py_ssize_t wide = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 cp = PyUnicode_READ(kind, data, i);
        if (cp < 256)
            set->latin1[cp >> 6] |= uint64_t{1} << (cp & 63);
        else
            ++wide;
    }
    if (wide == 0) return 0;
    Py_UCS4* others = PyMem_New(Py_UCS4, wide);
    if (!others) {
        PyErr_NoMemory();
        *set = CharSet{};
        return -1;
    }
    Py_ssize_t k = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 cp = PyUnicode_READ(kind, data, i);
        if (cp >= 256) others[k++] = cp;
    }
    std::sort(others, others + wide);
    set->others = others;
    set->other_count = std::unique(others, others + wide) - others;
    return 0;
}

// The first position p in [from, to) whose character is a member of `set`
// exactly when `member` is false (so: the end of a run of members, or of a
// run of non-members), or `to` when there is none.
inline Py_ssize_t run_end(const Py_UCS4* chars, Py_ssize_t from, Py_ssize_t to, const CharSet& set,
                          bool member) noexcept {
    Py_ssize_t p = from;
    if (set.other_count == 0) {  // the common case, with no bisection in the loop
        for (; p < to; ++p) {
            const Py_UCS4 cp = chars[p];
            const bool in = cp < 256 && ((set.latin1[cp >> 6] >> (cp & 63)) & 1);
            if (in != member) break;
        }
        return p;
    }
    while (p < to && charset_contains(set, chars[p]) == member) ++p;
    return p;
}

// ---------------------------------------------------------------------------
// Line index
// ---------------------------------------------------------------------------

// Where each line of the text starts. Lines end after each "\n"; a "\r"
// before it belongs to the line's terminator, a lone "\r" does not end a line.
struct LineIndex {
    // starts[0] == 0, then one past each "\n" in text order; from the
    // interpreter's general allocator, owned by the index; null until built.
    Py_ssize_t* starts;
    // Number of lines: 1 + the number of "\n" (so >= 1) once built, 0 before.
    Py_ssize_t count;
};

// Builds the index over `length` code points. Returns 0, or -1 with
// MemoryError set and the index left unbuilt.
inline int line_index_build(LineIndex* lines, const Py_UCS4* chars, Py_ssize_t length) noexcept {
    Py_ssize_t newlines = 0;
    for (Py_ssize_t i = 0; i < length; ++i) newlines += chars[i] == '\n';
    // newlines <= length < PY_SSIZE_T_MAX, so the count does not overflow;
    // PyMem_New checks the byte size.
    Py_ssize_t* starts = PyMem_New(Py_ssize_t, newlines + 1);
    if (!starts) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t k = 0;
    starts[k++] = 0;
    for (Py_ssize_t i = 0; i < length; ++i)
        if (chars[i] == '\n') starts[k++] = i + 1;
    QK_ASSERT(k == newlines + 1);
    lines->starts = starts;
    lines->count = k;
    return 0;
}

inline void line_index_release(LineIndex* lines) noexcept {
    PyMem_Free(lines->starts);
    lines->starts = nullptr;
    lines->count = 0;
}

// The 0-based line holding position `index` of a built index. Positions
// before the start lie on the first line, positions after the end on the last.
inline Py_ssize_t line_of(const LineIndex& lines, Py_ssize_t index) noexcept {
    QK_ASSERT(lines.count >= 1 && lines.starts[0] == 0);
    const Py_ssize_t* after = std::upper_bound(lines.starts, lines.starts + lines.count, index);
    return after == lines.starts ? 0 : (after - lines.starts) - 1;
}

// ---------------------------------------------------------------------------
// The line shown in an error
// ---------------------------------------------------------------------------

// An error's text is its line, but a line of minified input can be megabytes
// long: past ERROR_TEXT_LIMIT code points only a window around the error spot
// is shown, each cut end marked with ERROR_CUT_MARK (as compilers show long
// lines), so that the exception and its traceback stay small.
constexpr Py_ssize_t ERROR_TEXT_LIMIT = 200;  // code points, marks included
constexpr char ERROR_CUT_MARK[] = "...";
constexpr Py_ssize_t ERROR_CUT_MARK_LENGTH = sizeof(ERROR_CUT_MARK) - 1;

// The part [start, stop) of a line that an error shows; cut_before and
// cut_after tell where a mark stands for the rest.
struct ErrorWindow {
    Py_ssize_t start;
    Py_ssize_t stop;
    bool cut_before;
    bool cut_after;
};

// The window of a line of `length` code points around `spot`, the error's
// 0-based place in the line (length for the line's end; negative before the
// start of the text, where the window starts the line). The spot lies in
// [start, stop], about in the middle of a cut line.
inline ErrorWindow error_window(Py_ssize_t length, Py_ssize_t spot) noexcept {
    constexpr Py_ssize_t limit = ERROR_TEXT_LIMIT, mark = ERROR_CUT_MARK_LENGTH;
    if (length <= limit) return {0, length, false, false};
    const Py_ssize_t at = std::clamp<Py_ssize_t>(spot, 0, length);
    const Py_ssize_t start = at - (limit / 2 - mark);
    if (start <= 0) return {0, limit - mark, false, true};
    if (start + (limit - 2 * mark) >= length) return {length - (limit - mark), length, true, false};
    return {start, start + (limit - 2 * mark), true, true};
}

}  // namespace qk::scanner

// The complete record of a TextScanner.
struct quartz_kit::TextScanner {
    // The cursor; its vtab points at a TextScannerVTable (this module's or a
    // native subtype's that extends it) once construction has ended, at
    // StringCursor's own table before.
    quartz_kit::StringCursor cursor;
    // The re.Match of the last successful pattern method; null before the
    // first and after a failed attempt. Strong reference.
    PyObject* match;
    // An int equal to position_value, or null: the `pos` argument of the last
    // pattern call, reused while the cursor tries several patterns at one
    // position. Strong reference.
    PyObject* position_int;
    Py_ssize_t position_value;
    // Line starts of the text, built by the first line, column or error.
    qk::scanner::LineIndex lines;
    // The name of the scanned input, an exact str, or null: the filename of
    // the ScanErrors raised. Strong reference, set by the constructor.
    PyObject* filename;
    // Where the last successful scan, skip, scan_until, skip_until or
    // scan_token started; meaningful while can_unscan, which unscan() clears.
    Py_ssize_t unscan_index;
    bool can_unscan;
};

namespace qk::scanner {

using TextScannerObject = quartz_kit::TextScanner;
// The method table (slot order part of the native interface) is declared
// with the native interface.
using TextScannerVTable = quartz_kit::TextScannerVTable;

}  // namespace qk::scanner
