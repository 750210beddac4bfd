"""StringCursor: a tiny hand-written scanner for arithmetic assignments."""

from __future__ import annotations

from quartz_kit.text_scanner import StringCursor

OPERATORS = ("**", "//", "+", "-", "*", "/", "=", "(", ")")


def scan(text: str) -> list[tuple[str, str]]:
    """Splits `text` into (kind, token) pairs with one cursor."""
    cursor = StringCursor(text)
    source = cursor.collection
    tokens: list[tuple[str, str]] = []
    while ch := cursor.peek(0):  # "" once the cursor is past the last character
        start = cursor.index
        if ch.isspace():
            cursor.tick()
            continue
        if ch.isalpha() or ch == "_":
            k = 1
            while (nxt := cursor.peek(k)) and (nxt.isalnum() or nxt == "_"):
                k += 1
            cursor.move(k)
            tokens.append(("name", source[start : cursor.index]))
        elif ch.isdigit():
            k = 1
            while cursor.peek(k).isdigit() or (cursor.peek(k) == "." and cursor.peek(k + 1).isdigit()):
                k += 1
            cursor.move(k)
            tokens.append(("number", source[start : cursor.index]))
        else:
            # longest operator first: matches_ahead compares in place, no slicing
            op = next((op for op in OPERATORS if cursor.matches_ahead(op)), ch)
            cursor.move(len(op))
            tokens.append(("op" if op in OPERATORS else "unknown", op))
    return tokens


def demo() -> None:
    text = "área = (base_1 + 2.5) ** 2 // x"
    print(f"text: {text!r}")
    for kind, token in scan(text):
        print(f"  {kind:7} {token!r}")

    cursor = StringCursor("héllo 🌍")
    print(f"size {cursor.size}, head {cursor.head_value!r}, tail {cursor.tail_value!r}")
    print(f"repr: {cursor!r}")
    cursor.tail()
    print(f"tail() -> index {cursor.index}, current {cursor.current!r}, after ' '? {cursor.prev_char_equals(' ')}")
    cursor.move(100)
    print(f"move(100) clamps: index {cursor.index}, within bounds? {cursor.within_bounds}, peek {cursor.peek(0)!r}")

    lookbehind = StringCursor("abc", allow_negative=True)
    lookbehind.set_index(-2)
    print(f"allow_negative: set_index(-2) -> index {lookbehind.index}, peek(2) {lookbehind.peek(2)!r}")


if __name__ == "__main__":
    demo()
