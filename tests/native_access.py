"""ctypes access to the package's native interfaces (capsules), shared by the tests."""

import ctypes

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_name(capsule):
    """The capsule's name as bytes, or None for a name-less capsule."""
    return _get_name(capsule)


def capsule_pointer(capsule, name):
    """The capsule's pointer as an int; `name` (bytes or None) must match the capsule's."""
    return _get_pointer(capsule, name)
