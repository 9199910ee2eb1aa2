#!/usr/bin/env bash
# Builds the example engine with pkg-config instead of CMake, against the
# static host library:
#   PKG_CONFIG_PATH=<prefix>/lib/pkgconfig examples/build-with-pkg-config.sh OUTPUT
set -euo pipefail
out=${1:?usage: build-with-pkg-config.sh OUTPUT}
here=$(dirname "$0")
libdir=$(pkg-config --variable=libdir jobkernels-host)
# The static archive by its path, so that the shared host beside it is not
# preferred; its own dependencies come from Libs.private.
${CXX:-c++} -std=c++20 -O2 $(pkg-config --cflags jobkernels-host) "$here/engine_example.cpp" \
  "$libdir/libjkhost.a" $(pkg-config --static --libs-only-other --libs-only-l jobkernels-host | sed 's/-ljkhost//') \
  -o "$out"
