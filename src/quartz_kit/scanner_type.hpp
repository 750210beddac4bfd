// quartz_kit.scanner: TextScanner's construction, garbage collection,
// destruction and type object.
#pragma once

#include "scanner_methods.hpp"

namespace {

// `filename` as the str a ScanError carries: a str, or the path of an
// os.PathLike (bytes decoded as file names are). New reference, or null.
PyObject* filename_str(PyObject* given) noexcept {
    if (PyUnicode_CheckExact(given)) return Py_NewRef(given);
    Ref path = Ref::steal(PyUnicode_Check(given) ? Py_NewRef(given) : PyOS_FSPath(given));
    if (!path) return nullptr;
    if (PyBytes_Check(path.get()))
        return PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()), PyBytes_GET_SIZE(path.get()));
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
    PyObject* self = string_cursor_type->tp_new(type, cursor_args.get(), cursor_kwds.get());
    if (!self) return qk::fail(where);
    as_scanner(self)->filename = filename.release();
    as_scanner(self)->cursor.vtab = &vtable.base;
    return self;
}

PyObject* scanner_repr(PyObject* self) noexcept {
    TextScannerObject* s = as_scanner(self);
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
    TextScannerObject* s = as_scanner(self);
    qk::dealloc_guarded("quartz_kit.scanner.TextScanner.__dealloc__", [&] {
        sc::line_index_release(&s->lines);
        Py_CLEAR(s->position_int);
        Py_CLEAR(s->filename);
        Py_CLEAR(s->match);
    });
    // StringCursor's dealloc releases the cursor and frees the object with
    // the type's tp_free (the collector's, inherited by subclasses).
    string_cursor_type->tp_dealloc(self);
}

PyTypeObject TextScanner_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.scanner.TextScanner",
    .tp_basicsize = sizeof(TextScannerObject),
    .tp_itemsize = 0,
    .tp_dealloc = scanner_dealloc,
    .tp_repr = scanner_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc =
        "TextScanner(text='', filename=None, *, allow_negative=False)\n--\n\n"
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

}  // namespace
