import os

from hypothesis import HealthCheck, settings

# Sanitizer and CI runs are slow: fewer examples, no deadline anywhere (tests
# must pass on a slow, shared machine).
settings.register_profile("default", deadline=None)
settings.register_profile("slow", deadline=None, max_examples=40, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("slow" if os.environ.get("QK_SANITIZED") or os.environ.get("CI") else "default")
