"""The trace container format: the layout the native core writes, and reading it back."""
