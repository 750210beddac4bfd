"""Values and helpers shared by the tests of quartz_kit.frozen."""

import enum
import traceback


def entry_names(exc_info):
    return [frame.name for frame in traceback.extract_tb(exc_info.tb)]


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    pass


class Real(float):
    pass


class Opaque:
    pass
