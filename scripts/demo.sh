#!/usr/bin/env bash
# Sets everything up on a fresh machine, records a trace of examples/orders.py
# with Vexa and shows it.
source "$(dirname "$0")/lib.sh"
cd "$VEXA_ROOT"

version=${VEXA_DEMO_PYTHON:-${VEXA_PYTHON_VERSIONS[0]}}
venv=$(ensure_venv "$version")
install_vexa "$venv"

cd examples
log "python -m vexa run orders.py"
"$venv/bin/python" -m vexa run orders.py
log "python -m vexa traces"
"$venv/bin/python" -m vexa traces
log "python -m vexa show"
"$venv/bin/python" -m vexa show
