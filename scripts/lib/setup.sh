# Shared set-up of the project's scripts: what a fresh Debian machine needs.

qx_have_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || return 1
  done
}

qx_apt_install() {
  if qx_have_packages "$@"; then return 0; fi
  export DEBIAN_FRONTEND=noninteractive
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if [[ " $* " == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

QX_BUILD_PACKAGES=(cmake g++ make python3 googletest libgtest-dev libbenchmark-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
  libcli11-dev nlohmann-json3-dev libgsf-bin python3-olefile
  libhivex-bin libwin-hivex-perl  # hive-file peers: hivexget, hivexregedit
  libhivex-dev  # the registry benchmark's bare baseline
  clang libclang-rt-14-dev)  # libFuzzer's runtime is only recommended by clang

# The npm package cfb (writer and reader, a black-box peer) in build/npm of
# the checkout, where the differential tester looks for it.
QX_NPM_PEERS=(cfb@1.2.2)

qx_install_npm_peers() {
  [ -d build/npm/node_modules/cfb ] && return 0
  # A machine may have node and npm from elsewhere; Debian's come otherwise.
  command -v npm >/dev/null || qx_apt_install nodejs npm
  mkdir -p build/npm
  npm install --prefix build/npm --no-audit --no-fund --silent "${QX_NPM_PEERS[@]}" >/dev/null ||
    echo "setup: npm install ${QX_NPM_PEERS[*]} failed; the cfb peer tests will skip" >&2
}

qx_install_build_dependencies() {
  qx_apt_install "${QX_BUILD_PACKAGES[@]}"
  qx_install_npm_peers
}

# What scripts/run needs: the native release build of the library and qx.
QX_RUN_PACKAGES=(cmake g++ make python3 googletest libgtest-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev)

qx_install_run_dependencies() {
  qx_apt_install "${QX_RUN_PACKAGES[@]}"
}

# A throwaway Wine prefix per checkout, made once; Wine's own chatter off.
qx_wine_environment() {
  export WINEDEBUG=-all
  export WINEPREFIX="${QX_WINEPREFIX:-$PWD/build/wineprefix}"
  if [ ! -d "$WINEPREFIX" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
  fi
}
