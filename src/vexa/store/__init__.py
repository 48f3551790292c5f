"""A store of traces: its database, its files, and their recovery."""
