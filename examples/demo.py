"""A tour of quartz_kit: one short showcase per module.

Run it with ``bash dev.sh demo`` (which builds and installs the package first).
"""

from __future__ import annotations

import expiring_map_demo
import frozen_demo
import memo_demo
import plain_fifo_demo
import recency_map_demo
import scanner_ini
import scanner_json
import text_scanner_demo

import quartz_kit

SECTIONS = [
    ("quartz_kit.frozen: freeze() and FrozenDict", frozen_demo.demo),
    ("quartz_kit.recency_map: LRUCache", recency_map_demo.demo),
    ("quartz_kit.expiring_map: TTLCache", expiring_map_demo.demo),
    ("quartz_kit.text_scanner: StringCursor", text_scanner_demo.demo),
    ("quartz_kit.scanner: TextScanner, a JSON tokenizer and parser", scanner_json.demo),
    ("quartz_kit.scanner: TextScanner, an INI reader", scanner_ini.demo),
    ("quartz_kit.plain_fifo: SimpooQueue", plain_fifo_demo.demo),
    ("quartz_kit.memo: lru_cache", memo_demo.demo),
]


def main() -> None:
    print(f"quartz_kit {quartz_kit.__version__}")
    for title, show in SECTIONS:
        print()
        print(title)
        print("-" * len(title))
        show()


if __name__ == "__main__":
    main()
