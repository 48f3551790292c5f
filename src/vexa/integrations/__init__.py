"""Vexa inside other tools: the pytest plugin, the Django middleware, and the plugin catalogue."""
