# quartz_kit.common publishes its constants to native code only, through
# capsules in __pyx_capi__.
from typing import Any

from typing_extensions import CapsuleType

__pyx_capi__: dict[str, CapsuleType]
__test__: dict[str, Any]
