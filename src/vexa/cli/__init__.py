"""The ``vexa`` command line."""
