"""TextScanner: a complete JSON tokenizer, and a parser on top of it.

The tokenizer works a whole token per call (``scan_token``): the whitespace
before it is skipped and the single-character tokens are recognised natively,
strings, numbers and literals are matched by one regular expression each.
``tokenize_by_steps`` gives the same tokens with a call per step (``skip_chars``,
``peek``, ``scan``). Errors are raised with ``error()``, so they carry the line
and column of the input.
"""

from __future__ import annotations

import json
import re
import traceback

from quartz_kit.scanner import ScanError, TextScanner

# A token: (kind, text, start index). Kinds: the punctuation character itself,
# "string", "number", "true", "false", "null".
Token = tuple[str, str, int]
JSONValue = dict[str, "JSONValue"] | list["JSONValue"] | str | int | float | bool | None

WHITESPACE = " \t\n\r"
PUNCTUATION = frozenset("{}[]:,")
NUMBER_START = frozenset("-0123456789")
LITERALS = {"t": "true", "f": "false", "n": "null"}
STRING = re.compile(r'"(?:[^"\\\x00-\x1f]+|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"')
NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")


# The rules of scan_token, tried in order after the blanks and the one-character
# tokens; a kind is any object, here the token's name.
RULES = (
    ("string", STRING),
    ("number", NUMBER),
    ("true", re.compile("true")),
    ("false", re.compile("false")),
    ("null", re.compile("null")),
)
SINGLES = "".join(sorted(PUNCTUATION))


def tokenize(text: str) -> list[Token]:
    """The tokens of a JSON text; ScanError at the first character that starts none.

    One scan_token call per token: the whitespace before it, the punctuation
    and the patterns are all handled natively. When it returns None the text
    has ended, or no token starts at the index, and the character there says
    which error to raise.
    """
    scanner = TextScanner(text)
    tokens: list[Token] = []
    append = tokens.append
    scan_token = scanner.scan_token
    while (token := scan_token(RULES, WHITESPACE, SINGLES)) is not None:
        append(token)
    if scanner.eos:
        return tokens
    ch = scanner.peek(0)
    if ch == '"':
        scanner.error("invalid string")
    if ch in NUMBER_START:
        scanner.error("invalid number")
    if ch in LITERALS:
        scanner.error(f"expected {LITERALS[ch]!r}")
    # peek gives "" for U+0000; the message shows the character itself
    scanner.error(f"unexpected character {scanner.collection[scanner.index]!r}")


def tokenize_by_steps(text: str) -> list[Token]:
    """The same tokens with a call per step: skip_chars, peek, then scan or a move."""
    scanner = TextScanner(text)
    tokens: list[Token] = []
    append = tokens.append
    skip_whitespace, peek, scan, tick = scanner.skip_chars, scanner.peek, scanner.scan, scanner.tick
    while True:
        skip_whitespace(WHITESPACE)
        ch = peek(0)
        start = scanner.index
        if ch in PUNCTUATION:
            tick()
            append((ch, ch, start))
        elif ch == '"':
            token = scan(STRING)
            if token is None:
                scanner.error("invalid string")
            append(("string", token, start))
        elif ch in NUMBER_START:
            token = scan(NUMBER)
            if token is None:
                scanner.error("invalid number")
            append(("number", token, start))
        elif ch in LITERALS:
            word = LITERALS[ch]
            if not scanner.matches_ahead(word):
                scanner.error(f"expected {word!r}")
            scanner.move(len(word))
            append((word, word, start))
        elif scanner.eos:  # peek gives "" at the end, and for U+0000 too
            return tokens
        else:
            scanner.error(f"unexpected character {scanner.collection[scanner.index]!r}")


class Parser:
    """Recursive descent over the tokens; errors point back into the text."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.tokens = tokenize(text)
        self.pos = 0

    def fail(self, message: str) -> ScanError:
        where = TextScanner(self.text)
        where.index = self.tokens[self.pos][2] if self.pos < len(self.tokens) else len(self.text)
        try:
            where.error(message)
        except ScanError as exc:
            return exc
        raise AssertionError("error() always raises")

    def take(self, kind: str) -> Token:
        if self.pos >= len(self.tokens) or self.tokens[self.pos][0] != kind:
            raise self.fail(f"expected {kind!r}")
        self.pos += 1
        return self.tokens[self.pos - 1]

    def value(self) -> JSONValue:
        if self.pos >= len(self.tokens):
            raise self.fail("expected a value")
        kind, text, _ = self.tokens[self.pos]
        if kind == "{":
            return self.object()
        if kind == "[":
            return self.array()
        self.pos += 1
        if kind == "string":
            decoded: str = json.loads(text)  # the escapes; the token is already valid
            return decoded
        if kind == "number":
            return float(text) if any(c in text for c in ".eE") else int(text)
        if kind in ("true", "false", "null"):
            return {"true": True, "false": False, "null": None}[kind]
        self.pos -= 1
        raise self.fail("expected a value")

    def object(self) -> dict[str, JSONValue]:
        self.take("{")
        result: dict[str, JSONValue] = {}
        if self.pos < len(self.tokens) and self.tokens[self.pos][0] == "}":
            self.pos += 1
            return result
        while True:
            key: str = json.loads(self.take("string")[1])
            self.take(":")
            result[key] = self.value()
            if self.take("}" if self.peek_kind() != "," else ",")[0] == "}":
                return result

    def array(self) -> list[JSONValue]:
        self.take("[")
        result: list[JSONValue] = []
        if self.peek_kind() == "]":
            self.pos += 1
            return result
        while True:
            result.append(self.value())
            if self.take("]" if self.peek_kind() != "," else ",")[0] == "]":
                return result

    def peek_kind(self) -> str:
        return self.tokens[self.pos][0] if self.pos < len(self.tokens) else ""

    def document(self) -> JSONValue:
        result = self.value()
        if self.pos != len(self.tokens):
            raise self.fail("extra data after the value")
        return result


def parse(text: str) -> JSONValue:
    return Parser(text).document()


def demo() -> None:
    text = '{"name": "caf\\u00e9 \U0001f375", "sizes": [1, 2.5, -3e2], "open": true,\n "owner": null}'
    print(f"text: {text!r}")
    tokens = tokenize(text)
    print("tokens:", " ".join(kind for kind, _, _ in tokens))
    value = parse(text)
    print(f"parsed: {value!r}")
    print(f"same as json.loads: {value == json.loads(text)}")

    for bad in ('{"a": [1, 2,\n  tru]}', '{"a" 1}', "[1, 2] 3", '"line\nbreak"'):
        try:
            parse(bad)
        except ScanError as exc:
            print(f"{bad!r} ->")
            print("".join("    " + line for line in traceback.format_exception_only(exc)), end="")


if __name__ == "__main__":
    demo()
