// quartz_kit.plain_fifo: the SimpooQueue.
#include "plain_fifo.hpp"

namespace {

qk::ModuleRecord record;
PyTypeObject* builtin_type = nullptr;

qk::Export exports[] = {
    {"PY_FOUR", const_cast<Py_ssize_t*>(&qk::fifo::PY_FOUR), "Py_ssize_t const "},
    {"MAX_CAPACITY", const_cast<size_t*>(&qk::fifo::MAX_CAPACITY), "size_t const "},
};

const qk::TypeImport imports[] = {
    {"builtins", "type", qk::HEAP_TYPE_SIZE, &builtin_type, nullptr},
};

const qk::ModuleSpec spec = {
    .short_name = "plain_fifo",
    .qualname = "quartz_kit.plain_fifo",
    .init_name = "init quartz_kit.plain_fifo",
    .record = &record,
    .build_constants = nullptr,
    .exports = exports,
    .export_count = sizeof(exports) / sizeof(exports[0]),
    .setup_types = nullptr,
    .imports = imports,
    .import_count = sizeof(imports) / sizeof(imports[0]),
    .import_common = true,
    .body = nullptr,
};

}  // namespace

QK_DEFINE_MODULE(plain_fifo, spec)
