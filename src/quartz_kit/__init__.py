"""quartz_kit: small, fast native data structures.

The extension modules are imported on first use only, so ``import quartz_kit``
stays cheap and importing one module never imports the others.
"""
