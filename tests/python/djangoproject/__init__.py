"""A small Django project for the middleware's tests: a list page, a detail page and a create endpoint."""
