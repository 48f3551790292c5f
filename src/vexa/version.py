"""The version of the vexa package, defined here only: the package metadata, the
command line (``vexa --version``), ``vexa.__version__`` and each trace's
metadata all read it."""

__version__ = "0.1.0"
