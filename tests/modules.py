"""The package's native modules: the one list that every test walking the modules reads."""

MODULES = [
    "common",
    "utils",
    "frozen",
    "recency_map",
    "text_scanner",
    "plain_fifo",
    "memo",
    "scanner",
    "expiring_map",
]

# The modules that bind quartz_kit.common's constants when they initialise.
COMMON_USERS = [name for name in MODULES if name not in ("common", "utils")]
