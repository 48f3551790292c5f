"""The version of the vexa package."""

__version__ = "0.1.0"
