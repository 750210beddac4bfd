// quartz_kit.scanner: the module's process-wide state (its record, the types
// and the functions of re it imports, the caches of compiled patterns and of
// character sets), the cast helper and the check that a scanner's
// construction has ended.
#pragma once

#include "scanner.hpp"

namespace {

using qk::Ref;
using qk::scanner::CharSet;
using qk::scanner::CursorState;
using qk::scanner::StringCursorObject;
using qk::scanner::StringCursorVTable;
using qk::scanner::TextScannerObject;
using qk::scanner::TextScannerVTable;
namespace sc = qk::scanner;
namespace ts = qk::text_scanner;

qk::ModuleRecord record;

// StringCursor, imported from quartz_kit.text_scanner in type set-up; the
// base of TextScanner. Strong reference for the life of the process.
PyTypeObject* string_cursor_type = nullptr;

// TextScanner's table: StringCursor's slots copied from its published table
// in type set-up, then this module's own.
TextScannerVTable vtable;

// StringCursor's own table (published by quartz_kit.text_scanner), fetched in
// type set-up: the table of a scanner whose construction has not ended.
const StringCursorVTable* cursor_table = nullptr;

// quartz_kit.scanner.ScanError, made by the module body, and the name of
// the attribute that holds an error's column.
PyObject* scan_error = nullptr;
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

inline TextScannerObject* as_scanner(PyObject* self) noexcept { return reinterpret_cast<TextScannerObject*>(self); }

// The scanner's table: every constructed TextScanner's vtab points at a
// TextScannerVTable, whose first member is the cursor's table.
inline const TextScannerVTable* table(const TextScannerObject* s) noexcept {
    return reinterpret_cast<const TextScannerVTable*>(s->cursor.vtab);
}

// Python code can reach a scanner before its construction ends: StringCursor's
// allocation runs allow_negative's __bool__ while the object is already known
// to the collector (gc.get_objects()), and a failed construction hands it to
// a subclass's __del__, which may keep it. Until scanner_new installs the
// scanner's table the object carries the cursor's table, whose end the
// scanner's slots lie past, and perhaps no text yet: the scanner's own
// methods refuse it (false with RuntimeError set).
inline bool constructed(const TextScannerObject* s) noexcept {
    if (s->cursor.vtab != cursor_table) [[likely]]
        return true;
    PyErr_SetString(PyExc_RuntimeError, "TextScanner used before its construction ended");
    return false;
}

}  // namespace
