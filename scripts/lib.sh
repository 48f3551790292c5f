# Shared helpers of the set-up, test and demo scripts. Source it; do not run it.
set -euo pipefail

VEXA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VEXA_PYTHON_VERSIONS=(3.12 3.13)

log() { printf '\n==> %s\n' "$*" >&2; }

# Runs a command with its output kept in the file $1 (replaced); the output is
# shown only when the command fails, so a failing build prints the compiler's
# diagnostics and a passing one stays quiet.
quietly() {
  local output=$1 status=0
  shift
  mkdir -p "$(dirname "$output")"
  "$@" >"$output" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    echo "FAILED (status $status): $*" >&2
    tail -n 400 "$output" >&2
  fi
  return "$status"
}

# Prints the path of a working interpreter for version $1 (pyenv's first, then
# the system's), or fails.
find_python() {
  local version=$1 candidate root
  local candidates=()
  if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null); then
    candidates+=("$root"/versions/"$version".*/bin/python"$version")
  fi
  candidates+=("$HOME"/.pyenv/versions/"$version".*/bin/python"$version"
               /usr/local/bin/python"$version" /usr/bin/python"$version")
  if candidate=$(command -v python"$version" 2>/dev/null); then candidates+=("$candidate"); fi
  for candidate in "${candidates[@]}"; do
    if [ -x "$candidate" ] && "$candidate" -c 'import sys, venv' >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  echo "no working python$version found (tried pyenv and the system)" >&2
  return 1
}

APT_UPDATED=0
apt_install() {
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "cannot install $* (no apt-get); install it by hand" >&2
    return 1
  fi
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  if [ "$APT_UPDATED" = 0 ]; then
    $sudo apt-get update -qq
    APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

# Makes sure the interpreter $1 has its C headers.
ensure_python_headers() {
  local python=$1 include
  include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  if [ ! -f "$include/Python.h" ]; then
    local version
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    log "installing the C headers of Python $version"
    apt_install "python$version-dev"
  fi
}

# Prints the venv directory for version $1, creating it when needed and
# installing the build and test requirements whenever requirements-dev.txt
# has changed since they were last installed.
ensure_venv() {
  local version=$1 python venv wanted
  venv="$VEXA_ROOT/.venv-$version"
  if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import msgpack, pytest, scikit_build_core' >/dev/null 2>&1; then
    python=$(find_python "$version")
    ensure_python_headers "$python"
    log "creating $venv from $python"
    "$python" -m venv --clear "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
  fi
  wanted=$(sha256sum "$VEXA_ROOT/requirements-dev.txt" | cut -d' ' -f1)
  if [ "$(cat "$venv/.requirements-dev" 2>/dev/null)" != "$wanted" ]; then
    log "installing the build and test requirements into $venv"
    "$venv/bin/python" -m pip install -q -r "$VEXA_ROOT/requirements-dev.txt" >&2
    echo "$wanted" > "$venv/.requirements-dev"
  fi
  echo "$venv"
}

# Makes sure Debian's Chromium and its WebDriver are installed (the HTML
# viewer is tested in a real headless browser).
ensure_browser() {
  if ! command -v chromium >/dev/null 2>&1 || ! command -v chromedriver >/dev/null 2>&1; then
    log "installing Chromium and chromium-driver"
    apt_install chromium chromium-driver
  fi
}

# Prints the "X.Y" version of the venv $1's interpreter.
venv_python_version() {
  "$1/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

# Builds vexa's wheel as a user's `pip wheel .` does, for the interpreter of the
# venv $1, into build/dist-X.Y/ and prints its path. With $2 = "testing" the
# same build tree also builds the test-only extension, which has no install rule
# and so never enters the wheel. Build trees are kept, so rebuilds are quick.
build_wheel() {
  local venv=$1 mode=${2:-} version out
  local defines=()
  if [ "$mode" = testing ]; then defines+=(-Ccmake.define.VEXA_TESTING=ON); fi
  version=$(venv_python_version "$venv")
  out="$VEXA_ROOT/build/dist-$version"
  rm -f "$out"/vexa-*.whl
  log "building vexa's wheel for Python $version"
  (cd "$VEXA_ROOT" && quietly "build/wheel-$version.log" "$venv/bin/python" -m pip wheel -v --no-build-isolation \
      --no-deps -Cbuild-dir="build/wheel-$version" "${defines[@]}" -w "$out" .)
  echo "$out"/vexa-*.whl
}

# Adds the test-only extension built by `build_wheel VENV testing` into the vexa
# package installed in the venv $1 (outside pip's record of the package).
add_testing_extension() {
  local venv=$1 version package
  version=$(venv_python_version "$venv")
  package=$("$venv/bin/python" -c 'import os, vexa; print(os.path.dirname(vexa.__file__))')
  cp "$VEXA_ROOT/build/wheel-$version"/_vexa_testing.*.so "$package/"
}

# Builds vexa's wheel and installs it into the venv $1, with the test-only
# extension beside it when $2 is "testing" (and without a stale one otherwise).
install_vexa() {
  local venv=$1 mode=${2:-} wheel package
  wheel=$(build_wheel "$venv" "$mode")
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel" >&2
  if [ "$mode" = testing ]; then
    add_testing_extension "$venv"
  else
    package=$("$venv/bin/python" -c 'import os, vexa; print(os.path.dirname(vexa.__file__))')
    rm -f "$package"/_vexa_testing.*.so
  fi
}

# Prints the path of a new venv for version $1 (under build/, replaced) with
# vexa's wheel $2 installed as a user installs it, with the test suite's extra.
fresh_venv_with_wheel() {
  local version=$1 wheel=$2 python venv
  python=$(find_python "$version")
  venv="$VEXA_ROOT/build/venv-wheel-$version"
  "$python" -m venv --clear "$venv"
  log "installing $(basename "$wheel")[test] into a fresh venv"
  "$venv/bin/python" -m pip install -q "$wheel[test]" >&2
  echo "$venv"
}
