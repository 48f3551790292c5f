#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs every test: the C++ core's
# unit tests (plain, under AddressSanitizer+UBSan and under ThreadSanitizer),
# then the Python test-suite against the installed wheel on Python 3.12 and
# 3.13, then CPython's own regression tests traced and untraced
# (scripts/reliability.sh).
#
#   bash scripts/test.sh            everything
#   VEXA_SKIP_SANITIZERS=1 ...      only the plain core build
#   bash scripts/test.sh -k config  extra arguments go to pytest
#   VEXA_ASAN_PYTHON=1 ...          also the Python tests against a sanitizer build
source "$(dirname "$0")/lib.sh"
cd "$VEXA_ROOT"

if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  log "installing GoogleTest"
  apt_install libgtest-dev
fi

if ! command -v tmux >/dev/null 2>&1; then
  log "installing tmux (the terminal tests and the terminal debugger's drive it)"
  apt_install tmux
fi

ensure_browser
# The Celery integration's tests run a real Redis server as the broker.
if ! command -v redis-server >/dev/null 2>&1; then
  log "installing Redis"
  apt_install redis-server
fi
# The browser tests fail rather than skip when the browser cannot start.
export VEXA_REQUIRE_BROWSER=1

tools_venv=$(ensure_venv "${VEXA_PYTHON_VERSIONS[0]}")
export PATH="$tools_venv/bin:$PATH"

run_core_tests() {
  local name=$1 sanitize=$2
  local dir="build/core-$name"
  log "C++ core tests ($name)"
  quietly "$dir.log" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_BUILD_MODULE=OFF \
    -DVEXA_CORE_TESTS=ON -DVEXA_SANITIZE="$sanitize"
  quietly "$dir.log" cmake --build "$dir"
  "$dir/vexa_core_tests" --gtest_brief=1
}

run_core_tests plain ""
if [ "${VEXA_SKIP_SANITIZERS:-0}" != 1 ]; then
  run_core_tests asan "address,undefined"
  TSAN_OPTIONS="halt_on_error=1" run_core_tests tsan "thread"
fi

# The suite tests what users install: the wheel, in a fresh venv with its
# [test] extra, plus the test-only extension built in the same build tree.
for version in "${VEXA_PYTHON_VERSIONS[@]}"; do
  venv=$(ensure_venv "$version")
  wheel=$(build_wheel "$venv" testing)
  # The development venv gets the same wheel, for the reliability suite below.
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel" >&2
  tested=$(fresh_venv_with_wheel "$version" "$wheel")
  add_testing_extension "$tested"
  log "Python $version tests against $(basename "$wheel")"
  # Run from the tests folder so the installed package, not the source tree, is imported.
  # The stack guard's tests measure a fresh thread's stack against the
  # interpreter's recursion limits. A profile-hook recording earlier in the
  # same process disturbs them: it installs its hook on every thread but
  # removes it only from the thread that stops it, so a thread still alive
  # (Vexa's file-system sync among them) keeps the interpreter's profiling on
  # and every call pays a callback. Until that is mended they run alone.
  (cd tests && "$tested/bin/python" -m pytest -q -p no:cacheprovider python/test_stack_guard.py "$@") || [ $? = 5 ]
  (cd tests && "$tested/bin/python" -m pytest -q -p no:cacheprovider --ignore=python/test_stack_guard.py "$@")
done

# CPython's regression tests must give the same results traced as untraced.
bash scripts/reliability.sh

# Opt-in: the Python test-suite against the extension built with
# AddressSanitizer and UndefinedBehaviorSanitizer (slow to build).
if [ "${VEXA_ASAN_PYTHON:-0}" = 1 ]; then
  log "Python tests under AddressSanitizer + UBSan"
  venv=$(ensure_venv "${VEXA_PYTHON_VERSIONS[0]}")
  quietly build/asan-py.log cmake -S . -B build/asan-py -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TESTING=ON \
    -DVEXA_SANITIZE=address,undefined -DPython_EXECUTABLE="$venv/bin/python"
  quietly build/asan-py.log cmake --build build/asan-py
  staging=$(mktemp -d)
  cp -r src/vexa "$staging/" && cp build/asan-py/*.so "$staging/vexa/"
  (cd tests && ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" PYTHONPATH="$staging" \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider -k "not fork" "$@")
  rm -rf "$staging"
fi
