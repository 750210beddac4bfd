"""Shared native constants of the package's modules, published to native code
only, as capsules in __pyx_capi__."""

from typing import Any

from typing_extensions import CapsuleType

__pyx_capi__: dict[str, CapsuleType]
"""Constant name -> capsule whose name is the constant's C signature and whose
pointer addresses its value; for native code."""
__test__: dict[str, Any]
"""Always empty."""
