#!/usr/bin/env bash
# The installed package as a consumer sees it.
#   install_test.sh BUILD WORK tree     cmake --install into a prefix, move the
#                                        tree, build and run both examples
#   install_test.sh BUILD WORK debian   cpack's Debian package: its dependencies,
#                                        its unpacked tree, and (as root) dpkg -i
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
what=$3
source_dir=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs an example and checks what it prints; $2 is the prefix its module must
# come from.
check_example() {
  local exe=$1 prefix=$2
  shift 2
  local out
  out=$("$exe" "$@") || fail "$exe exited with $?"
  echo "$out"
  grep -qx 'matmul = 58 64 139 154' <<<"$out" || fail "$exe: wrong matmul"
  grep -qx 'conv = 12.5 16.5 24.5 28.5' <<<"$out" || fail "$exe: wrong conv"
  grep -q "module $prefix/" <<<"$out" || fail "$exe: module not taken from $prefix"
}

build_examples() {
  local prefix=$1 dir=$2
  cmake -S "$source_dir/examples" -B "$dir/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir/cmake" >/dev/null
  check_example "$dir/cmake/engine_example" "$prefix"
  local pc
  pc=$(dirname "$(find "$prefix" -name jobkernels-host.pc | head -n 1)")
  [ -n "$pc" ] || fail "no jobkernels-host.pc under $prefix"
  PKG_CONFIG_PATH=$pc "$source_dir/examples/build-with-pkg-config.sh" "$dir/pc_example"
  check_example "$dir/pc_example" "$prefix" "$(PKG_CONFIG_PATH=$pc pkg-config --variable=module jobkernels)"
}

case $what in
  tree)
    cmake --install "$build" --prefix "$work/first" >/dev/null
    # Relocatable: the tree works after a move to another prefix.
    mv "$work/first" "$work/moved"
    prefix=$work/moved
    for f in lib/libjobkernels.so lib/libjkhost.a lib/libjkhost.so include/jobkernels/registry.h \
             include/jkhost/ops.h bin/jobkernels lib/cmake/jobkernels/jobkernelsConfigVersion.cmake; do
      [ -e "$prefix/$f" ] || fail "missing $f"
    done
    out=$(env -u JOBKERNELS_MODULE "$prefix/bin/jobkernels" --version)
    echo "$out"
    grep -q "module: $prefix/lib/libjobkernels.so" <<<"$out" || fail "the command does not find its installed module"
    build_examples "$prefix" "$work"
    # An explicit path wins over the installed one.
    out=$(JOBKERNELS_MODULE=$build/$(basename "$(readlink -f "$prefix/lib/libjobkernels.so")") "$prefix/bin/jobkernels" --version)
    grep -q "module: $build/" <<<"$out" || fail "JOBKERNELS_MODULE not honoured"
    ;;
  debian)
    (cd "$build" && cpack -G DEB -B "$work/cpack" >/dev/null)
    deb=$(ls "$work"/cpack/jobkernels_*.deb)
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    for bad in libgtest libbenchmark libdnnl libopenblas libsleef; do
      grep -q "$bad" <<<"$depends" && fail "the package depends on $bad"
    done
    grep -q libstdc++ <<<"$depends" || fail "the package does not depend on the C++ runtime"
    dpkg-deb -x "$deb" "$work/unpacked"
    build_examples "$work/unpacked/usr" "$work/unpacked-build"
    if [ "$(id -u)" -eq 0 ] && [ -n "${CI:-}${JK_TEST_DPKG:-}" ]; then
      # The package installed for real, then removed again.
      if dpkg-query -W -f='${Status}' jobkernels 2>/dev/null | grep -q 'ok installed'; then
        echo "jobkernels is installed on this machine already: dpkg -i not tried"
      else
        trap 'dpkg -P jobkernels >/dev/null 2>&1 || true' EXIT
        dpkg -i "$deb" >/dev/null
        build_examples /usr "$work/installed-build"
      fi
    else
      echo "dpkg -i not tried: needs root and CI or JK_TEST_DPKG set"
    fi
    ;;
  *) fail "unknown section $what" ;;
esac
echo "install test $what: ok"
