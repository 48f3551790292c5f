"""The host package's own file layout.

The native frame filters read ``HOST_PACKAGE_FILES`` to recognise the host
package's code (which is never traced) by the text that follows "/vexa/" in a
code object's file name: each entry is compared as a prefix, and entries ending
in "/" stand for whole subdirectories. A test checks that this list matches the
files the package really ships.
"""

HOST_PACKAGE_FILES: tuple[str, ...] = (
    "__init__.py",
    "__main__.py",
    "_layout.py",
    "_repr_audit.py",
    "asgi.py",
    "celery.py",
    "cli/",
    "config.py",
    "db.py",
    "django.py",
    "environment.py",
    "format/",
    "git.py",
    "integrations/",
    "messages.py",
    "own_threads.py",
    "monitoring.py",
    "plugins.py",
    "process.py",
    "reading/",
    "recording/",
    "safe_text.py",
    "serialize.py",
    "store/",
    "version.py",
    "wsgi.py",
)
