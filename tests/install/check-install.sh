#!/bin/sh
# check-install.sh BUILD_DIR SOURCE_DIR COMPILER_FLAGS
# Installs the build into a fresh prefix, builds the hosting example against
# it with find_package(qx), and runs it on examples/ packed by the installed qx.
set -eu
build=$1 source=$2 flags=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/prefix/bin/qx" pack "$source/examples" "$work/examples.qx"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/list_root" "$work/examples.qx" >"$work/out"
printf 'data/\ndocs/\nREADME.txt\n' | diff - "$work/out"
if command -v pkg-config >/dev/null; then
  PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --libs qx | grep -q -- "-lqx"
fi
echo "check_install: ok"
