#!/usr/bin/env bash
# CPython's own regression tests, untraced and under `vexa run`, on every
# supported Python version: the results must be the same
# (scripts/cpython_regression.py). Expects vexa built into the venvs, as
# scripts/test.sh leaves them.
#
#   bash scripts/reliability.sh [module ...]
source "$(dirname "$0")/lib.sh"
cd "$VEXA_ROOT"

status=0
for version in "${VEXA_PYTHON_VERSIONS[@]}"; do
  venv=$(ensure_venv "$version")
  log "CPython regression tests under Vexa (Python $version)"
  if ! "$venv/bin/python" -c 'import test.support' >/dev/null 2>&1; then
    # Debian's interpreters ship their test package separately.
    apt_install "libpython$version-testsuite" || true
  fi
  if ! "$venv/bin/python" -c 'import test.support' >/dev/null 2>&1; then
    echo "SKIPPED: Python $version has no 'test' package (and libpython$version-testsuite could not provide it)"
    continue
  fi
  "$venv/bin/python" scripts/cpython_regression.py "$@" || status=1
done
exit $status
