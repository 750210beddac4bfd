// quartz_kit.text_scanner: the StringCursor.
#include "text_scanner.hpp"

namespace {

qk::ModuleRecord record;

const qk::ModuleSpec spec = {
    .short_name = "text_scanner",
    .qualname = "quartz_kit.text_scanner",
    .init_name = "init quartz_kit.text_scanner",
    .record = &record,
    .build_constants = nullptr,
    .exports = nullptr,
    .export_count = 0,
    .setup_types = nullptr,
    .imports = nullptr,
    .import_count = 0,
    .import_common = true,
    .body = nullptr,
};

}  // namespace

QK_DEFINE_MODULE(text_scanner, spec)
