// An extension outside quartz_kit that drives every type through its native
// method table and reads the exported functions and constants.
#include <quartz_kit/capi.hpp>

namespace qkc = quartz_kit::capi;

namespace {

quartz_kit::CommonConstants common;
qkc::FrozenModule frozen;
qkc::RecencyMapModule recency_map;
qkc::ExpiringMapModule expiring_map;
qkc::TextScannerModule text_scanner;
qkc::ScannerModule scanner;
qkc::PlainFifoModule plain_fifo;

bool check_type(PyObject* obj, PyTypeObject* type) {
    if (PyObject_TypeCheck(obj, type)) return true;
    PyErr_Format(PyExc_TypeError, "expected %s, got %s", type->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// freeze(value) and a FrozenDict built from pairs, read through its table:
// (frozen value, the FrozenDict, get(key), get(missing, default), key in it,
//  hash, size, keys(), is_primitive(value), the key set read from the record).
PyObject* use_frozen(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) return PyErr_Format(PyExc_TypeError, "use_frozen(value, pairs, key)");
    PyObject* value = frozen.freeze(args[0], 1);
    if (!value) return nullptr;
    quartz_kit::FreezeOptArgs as_items{1, *common.TRUE};
    PyObject* items = frozen.c_freeze(args[1], &as_items);  // a dict becomes its frozen pairs
    if (!items) {
        Py_DECREF(value);
        return nullptr;
    }
    PyObject* fd = PyObject_CallOneArg(reinterpret_cast<PyObject*>(frozen.FrozenDict_Type), items);
    Py_DECREF(items);
    if (!fd) {
        Py_DECREF(value);
        return nullptr;
    }
    auto* d = qkc::as<quartz_kit::FrozenDict>(fd);
    const quartz_kit::FrozenDictVTable* t = qkc::vtable(d);
    quartz_kit::FrozenGetOptArgs dflt{1, Py_Ellipsis};
    PyObject* got = t->get(d, args[2], 1, nullptr);
    PyObject* missing = t->_get(d, Py_None, &dflt);
    int contains = t->_contains(d, args[2]);
    quartz_kit::native_long hash = t->get_hash(d, 0);
    PyObject* keys = t->keys(d, 1);
    if (!got || !missing || !keys || PyErr_Occurred()) {
        Py_XDECREF(got);
        Py_XDECREF(missing);
        Py_XDECREF(keys);
        Py_DECREF(fd);
        Py_DECREF(value);
        return nullptr;
    }
    int primitive = frozen.is_primitive(args[0], 1);
    return Py_BuildValue("(NNNNOLnNOO)", value, fd, got, missing, contains ? Py_True : Py_False,
                         static_cast<long long>(hash), qkc::head(d)->hash.size, keys,
                         primitive == *common.TRUE ? Py_True : Py_False, qkc::head(d)->_fast_keys);
}

// set(key, value) on an LRUCache, then (get(key), _get of an absent key with
// MISSING as default, _has(key), length).
PyObject* use_lru_cache(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4) return PyErr_Format(PyExc_TypeError, "use_lru_cache(cache, key, value, absent)");
    if (!check_type(args[0], recency_map.LRUCache_Type)) return nullptr;
    auto* c = qkc::as<quartz_kit::LRUCache>(args[0]);
    const quartz_kit::LRUCacheVTable* t = qkc::vtable(c);
    t->set(c, args[1], args[2]);
    if (PyErr_Occurred()) return nullptr;
    PyObject* got = t->get(c, args[1], nullptr);
    if (!got) return nullptr;
    quartz_kit::native_long absent_key, key;
    if (!qkc::key_of(args[3], &absent_key) || !qkc::key_of(args[1], &key)) {
        Py_DECREF(got);
        return nullptr;
    }
    PyObject* absent = t->_get(c, absent_key, args[3], nullptr);
    if (!absent) {
        Py_DECREF(got);
        return nullptr;
    }
    PyObject* was_missing = absent == *recency_map.MISSING ? Py_True : Py_False;
    Py_DECREF(absent);
    int has = t->_has(c, key, args[1]);
    if (PyErr_Occurred()) {
        Py_DECREF(got);
        return nullptr;
    }
    return Py_BuildValue("(NOOn)", got, was_missing, has ? Py_True : Py_False, static_cast<Py_ssize_t>(t->length(c)));
}

// (current character, the character after a tick, whether `ahead` matches
// from there, the text object) of a StringCursor.
// The equality test of use_matching: the stored key against the object given
// as context, by the interpreter's comparison.
int equal_to(void* context, PyObject* stored_key) {
    return PyObject_RichCompareBool(stored_key, static_cast<PyObject*>(context), Py_EQ);
}

// A lookup by native key and equality test, on an LRUCache or a TTLCache (a
// TTLCache's table starts with LRUCache's): (the value stored under key, or
// default; for a TTLCache, what its expire slot then dropped, else None).
PyObject* use_matching(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) return PyErr_Format(PyExc_TypeError, "use_matching(cache, key, default)");
    const bool ttl = PyObject_TypeCheck(args[0], expiring_map.TTLCache_Type);
    if (!ttl && !check_type(args[0], recency_map.LRUCache_Type)) return nullptr;
    auto* c = qkc::as<quartz_kit::LRUCache>(args[0]);
    quartz_kit::native_long key;
    if (!qkc::key_of(args[1], &key)) return nullptr;
    quartz_kit::LRUCacheOptArgs dflt{1, args[2]};
    PyObject* got = qkc::vtable(c)->_get_matching(c, key, equal_to, args[1], &dflt);
    if (!got || !ttl) return got ? Py_BuildValue("(NO)", got, Py_None) : nullptr;
    auto* t = qkc::as<quartz_kit::TTLCache>(args[0]);
    Py_ssize_t dropped = qkc::vtable(t)->expire(t);
    if (dropped < 0) {
        Py_DECREF(got);
        return nullptr;
    }
    return Py_BuildValue("(Nn)", got, dropped);
}

PyObject* use_cursor(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_Check(args[1])) return PyErr_Format(PyExc_TypeError, "use_cursor(cursor, ahead)");
    if (!check_type(args[0], text_scanner.StringCursor_Type)) return nullptr;
    auto* c = qkc::as<quartz_kit::StringCursor>(args[0]);
    const quartz_kit::StringCursorVTable* t = qkc::vtable(c);
    PyObject* current = t->_current_str(c);
    if (!current) return nullptr;
    t->_tick(c);
    Py_UCS4 next = t->_peek_char(c, 0);
    int matches = t->_matches_ahead(c, args[1]);
    return Py_BuildValue("(NkOO)", current, static_cast<unsigned long>(next), matches ? Py_True : Py_False,
                         qkc::head(c)->text);
}

// A TextScanner through its table: skip_chars(spaces), scan(pattern), a tick
// through the cursor's slots, take_until(stop); then (the run's length, the
// token, the character after the tick, the text taken, line, column).
PyObject* use_scanner(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4) return PyErr_Format(PyExc_TypeError, "use_scanner(scanner, spaces, pattern, stop)");
    if (!check_type(args[0], scanner.TextScanner_Type)) return nullptr;
    auto* s = qkc::as<quartz_kit::TextScanner>(args[0]);
    const quartz_kit::TextScannerVTable* t = qkc::vtable(s);
    Py_ssize_t skipped = t->_skip_chars(s, args[1]);
    if (skipped == -1 && PyErr_Occurred()) return nullptr;
    PyObject* token = t->_scan(s, args[2]);
    if (!token) return nullptr;
    t->base._tick(qkc::as_cursor(s));
    Py_UCS4 after = t->base._current_char(qkc::as_cursor(s));
    PyObject* taken = t->_take_until(s, args[3]);
    if (!taken) {
        Py_DECREF(token);
        return nullptr;
    }
    Py_ssize_t line = t->_line(s);
    Py_ssize_t column = line == -1 ? -1 : t->_column(s);
    if (PyErr_Occurred()) {
        Py_DECREF(token);
        Py_DECREF(taken);
        return nullptr;
    }
    return Py_BuildValue("(nNkNnn)", skipped, token, static_cast<unsigned long>(after), taken, line, column);
}

// error(message) through a TextScanner's table: always raises.
PyObject* scanner_error(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "scanner_error(scanner, message)");
    if (!check_type(args[0], scanner.TextScanner_Type)) return nullptr;
    auto* s = qkc::as<quartz_kit::TextScanner>(args[0]);
    return qkc::vtable(s)->_error(s, args[1]);
}

// Puts every item of a list on a SimpooQueue, then (peek of the back, get,
// get): the front items taken out.
PyObject* use_queue(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyList_Check(args[1])) return PyErr_Format(PyExc_TypeError, "use_queue(queue, items)");
    if (!check_type(args[0], plain_fifo.SimpooQueue_Type)) return nullptr;
    auto* q = qkc::as<quartz_kit::SimpooQueue>(args[0]);
    const quartz_kit::SimpooQueueVTable* t = qkc::vtable(q);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args[1]); ++i)
        if (t->_push(q, PyList_GET_ITEM(args[1], i)) == *common.FUNC_FAILURE) return nullptr;
    quartz_kit::PeekOptArgs back{1, Py_False};
    PyObject* tail = t->peek(q, 1, &back);
    if (!tail) return nullptr;
    PyObject* first = t->get(q, 1);
    if (!first) {
        Py_DECREF(tail);
        return nullptr;
    }
    PyObject* second = t->_pop(q);
    if (!second) {
        Py_DECREF(tail);
        Py_DECREF(first);
        return nullptr;
    }
    return Py_BuildValue("(NNN)", tail, first, second);
}

// Every shared constant by name, and plain_fifo's two exports.
PyObject* constants(PyObject*, PyObject*) {
    PyObject* out = PyDict_New();
    if (!out) return nullptr;
    for (const quartz_kit::CommonSlot& slot : quartz_kit::COMMON_SLOTS) {
        const void* p = *reinterpret_cast<const void* const*>(reinterpret_cast<const char*>(&common) + slot.offset);
        PyObject* value;
        if (std::strcmp(slot.signature, quartz_kit::SIG_SSIZE_CONST) == 0)
            value = PyLong_FromSsize_t(*static_cast<const Py_ssize_t*>(p));
        else if (std::strcmp(slot.signature, quartz_kit::SIG_INT_CONST) == 0)
            value = PyLong_FromLong(*static_cast<const int*>(p));
        else if (std::strcmp(slot.signature, quartz_kit::SIG_LONG_CONST) == 0)
            value = PyLong_FromLongLong(*static_cast<const quartz_kit::native_long*>(p));
        else
            value = PyLong_FromSize_t(*static_cast<const std::size_t*>(p));
        if (!value || PyDict_SetItemString(out, slot.name, value) < 0) {
            Py_XDECREF(value);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(value);
    }
    PyObject* extra = Py_BuildValue("(nn)", *plain_fifo.PY_FOUR, static_cast<Py_ssize_t>(*plain_fifo.MAX_CAPACITY));
    if (!extra || PyDict_SetItemString(out, "plain_fifo", extra) < 0) {
        Py_XDECREF(extra);
        Py_DECREF(out);
        return nullptr;
    }
    Py_DECREF(extra);
    return out;
}

// Imports plain_fifo's interface again, into a scratch record: None, or the
// ImportError of a mismatch.
PyObject* reimport_plain_fifo(PyObject*, PyObject*) {
    qkc::PlainFifoModule scratch{};
    if (qkc::import_plain_fifo(&scratch) < 0) return nullptr;
    Py_DECREF(scratch.SimpooQueue_Type);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"use_frozen", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(use_frozen)), METH_FASTCALL, nullptr},
    {"use_lru_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(use_lru_cache)), METH_FASTCALL,
     nullptr},
    {"use_matching", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(use_matching)), METH_FASTCALL, nullptr},
    {"use_cursor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(use_cursor)), METH_FASTCALL, nullptr},
    {"use_scanner", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(use_scanner)), METH_FASTCALL, nullptr},
    {"scanner_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scanner_error)), METH_FASTCALL,
     nullptr},
    {"use_queue", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(use_queue)), METH_FASTCALL, nullptr},
    {"constants", constants, METH_NOARGS, nullptr},
    {"reimport_plain_fifo", reimport_plain_fifo, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "capi_consumer", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_capi_consumer() {
    if (qkc::import_common(&common) < 0 || qkc::import_frozen(&frozen) < 0 ||
        qkc::import_recency_map(&recency_map) < 0 || qkc::import_expiring_map(&expiring_map) < 0 ||
        qkc::import_text_scanner(&text_scanner) < 0 || qkc::import_scanner(&scanner) < 0 ||
        qkc::import_plain_fifo(&plain_fifo) < 0)
        return nullptr;
    return PyModule_Create(&module_def);
}
