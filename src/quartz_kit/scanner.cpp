// quartz_kit.scanner: TextScanner, a StringCursor that scans whole tokens.
// Its headers, each including the one before it, hold the module in
// order: state, arguments and patterns, the native slots, the Python
// methods, the type. This unit adds the method table and the module set-up.
#include "scanner_type.hpp"

namespace {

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
    PyTypeObject* base =
        qk::import_type("quartz_kit.text_scanner", "StringCursor", static_cast<Py_ssize_t>(sizeof(StringCursorObject)));
    if (!base) return -1;
    Py_XSETREF(string_cursor_type, base);
    auto* base_slots = static_cast<const StringCursorVTable*>(qk::fetch_vtable(base));
    if (!base_slots) return -1;
    cursor_table = base_slots;
    vtable = own_slots;
    vtable.base = *base_slots;
    TextScanner_Type.tp_base = base;
    return qk::ready_type(module, &TextScanner_Type, &vtable);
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
    if (fetch_attr(re.get(), "compile", &re_api.compile) < 0 || fetch_attr(pattern_type, "match", &re_api.match) < 0 ||
        fetch_attr(pattern_type, "search", &re_api.search) < 0 || fetch_attr(match_type, "end", &re_api.end) < 0)
        return -1;
    Py_XSETREF(re_api.pattern_type, reinterpret_cast<PyTypeObject*>(pattern_owner.release()));

    if (!re_api.zero && !(re_api.zero = PyLong_FromLong(0))) return -1;
    if (!pattern_cache && !(pattern_cache = PyDict_New())) return -1;
    if (!column_name && !(column_name = PyUnicode_InternFromString("column"))) return -1;
    if (!scan_error) {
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
        scan_error = PyErr_NewExceptionWithDoc("quartz_kit.scanner.ScanError", doc, PyExc_SyntaxError, members.get());
        if (!scan_error) return -1;
        Ref plain = Ref::steal(PyUnicode_FromString(std::strstr(doc, "\n--\n\n") + 5));
        if (!plain || PyObject_SetAttrString(scan_error, "__doc__", plain.get()) < 0) return -1;
    }
    if (PyObject_SetAttrString(module, "ScanError", scan_error) < 0) return -1;
    return qk::install_methods(&TextScanner_Type, "quartz_kit.scanner", method_specs,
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
