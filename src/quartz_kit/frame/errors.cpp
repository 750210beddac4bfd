/*
 * Gives a pending exception a Python-style traceback entry for a native routine: an empty code
 * object named after the routine and carrying the caller's source line is wrapped in a frame,
 * which the interpreter then records on the exception. Code objects are cached per (name, line) in
 * a fixed table of 256 entries that is never freed; once it is full, each failure builds a fresh,
 * uncached code object. The frames share one globals dict, created lazily on the first traceback
 * and kept. The same file holds the small exception helpers for KeyError, argument TypeErrors,
 * notes and unraisable reports.
 */
#include "errors.hpp"

#include <frameobject.h>

#include <cstdio>

namespace qk {

namespace {

struct TracebackSite {
    const char* name;  // compared by identity only (names are string literals); co_name otherwise
    unsigned line;
    PyCodeObject* code;  // owned for the life of the process
};

// Never freed: the entries live as long as the process (each shared object
// has its own table).
TracebackSite traceback_sites[256];
// Number of filled entries; it grows up to the table's capacity and then stays there.
size_t traceback_site_count = 0;
PyObject* traceback_globals = nullptr;

// "quartz_kit/<file>" for the path of a source file, with either separator,
// so that entries read the same whatever the build machine's layout or
// operating system.
void short_file_name(const char* path, char (&out)[128]) noexcept {
    // Keeps the part after the last separator: "src/quartz_kit/frame/errors.cpp" gives
    // "quartz_kit/errors.cpp"; snprintf truncates longer results to fit the 128 bytes.
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::snprintf(out, sizeof out, "quartz_kit/%s", base);
}

PyCodeObject* traceback_code(const char* name, const source_location& loc) noexcept {
    unsigned line = loc.line();
    for (size_t i = 0; i < traceback_site_count; ++i) {
        TracebackSite& s = traceback_sites[i];
        // Pointer equality is the fast path for the same literal; the string compare catches an
        // equal name that comes from a different literal.
        if (s.line == line && (s.name == name || PyUnicode_CompareWithASCIIString(s.code->co_name, name) == 0)) {
            Py_INCREF(s.code);
            return s.code;
        }
    }
    char file[128];
    short_file_name(loc.file_name(), file);
    // The caller's line is stored as the code object's first line, so the traceback entry shows
    // it.
    PyCodeObject* code = PyCode_NewEmpty(file, name, static_cast<int>(line));
    // The table takes its own reference and the caller gets the other; once the table is full, the
    // code is returned without caching.
    if (code && traceback_site_count < sizeof(traceback_sites) / sizeof(traceback_sites[0])) {
        Py_INCREF(code);
        traceback_sites[traceback_site_count++] = {name, line, code};
    }
    return code;
}

}  // namespace

void add_traceback(const char* qualname, source_location loc) noexcept {
    // The exception is taken out, so building the frame runs with no error pending, and it is put
    // back afterwards.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (!traceback_globals) traceback_globals = PyDict_New();
    PyCodeObject* code = traceback_globals ? traceback_code(qualname, loc) : nullptr;
    Ref code_owner = Ref::steal(reinterpret_cast<PyObject*>(code));
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, traceback_globals, nullptr) : nullptr;
    Ref frame_owner = Ref::steal(reinterpret_cast<PyObject*>(frame));
    // A failure to make the dict, the code or the frame is cleared, so the restored exception is
    // the original one, without an entry.
    if (!frame) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    // The frame is added to the restored exception's traceback; frame_owner then drops the local
    // reference.
    if (frame) PyTraceBack_Here(frame);
}

PyObject* fail(const char* qualname, source_location loc) noexcept {
    add_traceback(qualname, loc);
    return nullptr;
}

Py_ssize_t fail_status(const char* qualname, source_location loc) noexcept {
    add_traceback(qualname, loc);
    return shared::func_failure();
}

void raise_key_error(PyObject* key) noexcept {
    Ref args = Ref::steal(PyTuple_Pack(1, key));
    // If packing fails, its MemoryError stays pending instead of the KeyError.
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

void raise_argument_type(const char* name, const char* expected, PyObject* got) noexcept {
    // A null `got` is reported as "NULL" rather than dereferenced.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 got ? Py_TYPE(got)->tp_name : "NULL");
}

void add_note(const char* note) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    Ref text = Ref::steal(PyUnicode_FromString(note));
    // When the text cannot be made, no call is made; either failure's error is cleared below
    // before the exception is restored.
    Ref done = Ref::steal(text ? PyObject_CallMethod(exc, "add_note", "O", text.get()) : nullptr);
    if (!done) PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

void write_unraisable(const char* where) noexcept {
    Ref name = Ref::steal(PyUnicode_FromString(where));
    // PyErr_WriteUnraisable clears the pending error after reporting it; dealloc_guarded relies on
    // that before it restores the saved exception.
    PyErr_WriteUnraisable(name.get());
}

}  // namespace qk
