"""The host package's own file list, which the frame filters use to leave Vexa's code out of traces."""

from pathlib import Path

import vexa
from vexa._layout import HOST_PACKAGE_FILES


def test_file_list_is_the_package_layout():
    package_dir = Path(vexa.__file__).parent
    modules = {path.name for path in package_dir.glob("*.py")}
    subdirectories = {
        path.name + "/" for path in package_dir.iterdir() if path.is_dir() and path.name != "__pycache__"
    }
    assert sorted(HOST_PACKAGE_FILES) == sorted(modules | subdirectories)
    assert len(set(HOST_PACKAGE_FILES)) == len(HOST_PACKAGE_FILES)
