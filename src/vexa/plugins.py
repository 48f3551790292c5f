"""The catalogue of plugins that add context records (requests, tests) to traces."""

from __future__ import annotations

from typing import Any


def load_plugin_data(config: dict[str, Any]) -> list[dict[str, Any]]:
    """The plugin entries enabled by ``config``: none are shipped yet."""
    return []
