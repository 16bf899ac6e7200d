#!/usr/bin/env bash
# Cross-builds the Windows executable vorta-egais.exe (and the unit tests) with mingw-w64 on
# Debian 12, statically linked: nothing but the exe is shipped.
#
#   scripts/build-windows.sh [--deps-only] [--no-tests]
#
# 1. Installs the cross toolchain (g++ 12 with POSIX threads) and Wine from Debian packages.
# 2. Builds the third-party libraries from Debian's source packages, fetched with apt-get source
#    through a private apt configuration (the system's package lists are not touched), into a
#    cache directory named after their versions and the recipe; a second run reuses it.
#    Boost and nlohmann-json are header-only: the cache exposes just their header directories
#    from the host's Debian packages, never the whole /usr/include.
# 3. Configures build-windows/ with cmake/toolchain-mingw-w64.cmake and builds it.
#
# Environment:
#   VORTA_WIN_CACHE   library cache root (default ~/.cache/vorta-egais-win)
#   VORTA_WIN_JOBS    parallel jobs (default 2)
#   VORTA_WIN_NICE    niceness of the library and cross builds (default 19)
#   VORTA_NSSM_IMAGE    the service wrapper's executable image to embed (optional; without it the
#                     build says in `service install` that it carries none)
#   BUILD_DIR         cross build directory (default build-windows)
#   VORTA_UNITY_BUILD OFF compiles file by file (default ON: in batches)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

DEPS_ONLY=0
WITH_TESTS=ON
for a in "$@"; do
  case "$a" in
    --deps-only) DEPS_ONLY=1 ;;
    --no-tests) WITH_TESTS=OFF ;;
    *) echo "usage: scripts/build-windows.sh [--deps-only] [--no-tests]" >&2; exit 2 ;;
  esac
done

JOBS="${VORTA_WIN_JOBS:-2}"
NICE=(nice -n "${VORTA_WIN_NICE:-19}")
TRIPLE=x86_64-w64-mingw32
export CCACHE_DIR="${CCACHE_DIR:-/work/.ccache}"
[ -d "$CCACHE_DIR" ] || unset CCACHE_DIR

# Source package versions the main archive carries. A change here changes the cache key.
OPENSSL_VER=3.0.20-1~deb12u2
YAMLCPP_VER=0.7.0+dfsg-8
RE2_VER=20220601+dfsg-1
EXPAT_VER=2.5.0-1+deb12u2
GTEST_VER=1.12.1-0.2
# Bumped when the way a library is configured changes.
RECIPE=1

log() { echo "build-windows: $*" >&2; }

# --- 1. toolchain and Wine -------------------------------------------------------------------
PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 dpkg-dev perl make cmake ninja-build ccache
          libboost1.81-dev nlohmann-json3-dev
          # RE2's generated Unicode tables are rebuilt from Debian's Unicode data, as Debian does
          unicode-data python3 python3-six)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

CC_X="$TRIPLE-gcc-posix"
CXX_X="$TRIPLE-g++-posix"
GCC_VER="$($CXX_X -dumpfullversion)"

# --- 2. third-party libraries ----------------------------------------------------------------
CACHE_ROOT="${VORTA_WIN_CACHE:-$HOME/.cache/vorta-egais-win}"
TOOLCHAIN="$ROOT/cmake/toolchain-mingw-w64.cmake"
# The toolchain file sets the libraries' compiler flags, so its content is part of the key.
KEY="$(printf '%s\n' "$RECIPE" "$GCC_VER" "$OPENSSL_VER" "$YAMLCPP_VER" "$RE2_VER" "$EXPAT_VER" "$GTEST_VER" \
  "$(sha256sum <"$TOOLCHAIN")" | sha256sum | cut -c1-16)"
CACHE="$CACHE_ROOT/$KEY"
PREFIX="$CACHE/prefix"
SRC="$CACHE_ROOT/src"
WORK="$CACHE_ROOT/work-$KEY"  # build trees, each removed once its library is installed
mkdir -p "$PREFIX/include" "$PREFIX/lib" "$SRC" "$WORK"
exec {aptlock}>"$CACHE_ROOT/.lock-apt"

# The private apt configuration: its own source list, package lists and cache under the cache
# root, so apt-get update here never changes what the system's apt sees. Each entry carries
# both types: a deb-src-only list is known to leave apt without binary lists.
APT_DIR="$CACHE_ROOT/apt"
APT_OPTS=(-o "Dir::Etc::sourcelist=$APT_DIR/sources.list" -o Dir::Etc::sourceparts=/dev/null
          -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache"
          -o Dir::State::status=/var/lib/dpkg/status -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
# fetch runs in a command substitution (a subshell), so the update of this run is remembered in
# a file named after the script's process.
APT_UPDATED="$APT_DIR/.updated-by-$$"
apt_prepare() {
  [ -f "$APT_UPDATED" ] && return 0
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  cat >"$APT_DIR/sources.list" <<'EOF'
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
  log "apt-get update (private lists in $APT_DIR)"
  apt-get "${APT_OPTS[@]}" update -qq
  touch "$APT_UPDATED"
}

# fetch <source package> <version>: unpacks the Debian source (with Debian's patches applied)
# under $SRC and prints its directory.
fetch() {
  local pkg="$1" ver="$2" dir="$SRC/$1-$2"
  flock "$aptlock"
  if [ ! -f "$dir/.unpacked" ]; then
    apt_prepare
    rm -rf "$dir" "$dir.tmp"
    mkdir -p "$dir.tmp"
    log "fetching source $pkg=$ver"
    (cd "$dir.tmp" && apt-get "${APT_OPTS[@]}" source -qq "$pkg=$ver" >&2)
    local unpacked
    unpacked="$(find "$dir.tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)"
    [ -n "$unpacked" ] || { log "no source tree for $pkg=$ver"; exit 1; }
    mv "$unpacked" "$dir"
    rm -rf "$dir.tmp"
    touch "$dir/.unpacked"
  fi
  flock -u "$aptlock"
  echo "$dir"
}

timed() {
  local name="$1" t0=$SECONDS
  shift
  "$@"
  log "$name built in $((SECONDS - t0)) s"
}

cmake_configure() {
  local name="$1" srcdir="$2"
  shift 2
  rm -rf "$WORK/$name"
  "${NICE[@]}" cmake -S "$srcdir" -B "$WORK/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVORTA_WIN_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >"$WORK/$name.configure.log"
}

cmake_install() {
  "${NICE[@]}" ninja -C "$WORK/$1" -j "$JOBS" install >"$WORK/$1.build.log"
}

cmake_lib() {
  cmake_configure "$@"
  cmake_install "$1"
}

build_openssl() {
  local src
  src="$(fetch openssl "$OPENSSL_VER")"
  rm -rf "$WORK/openssl" && mkdir -p "$WORK/openssl"
  # Only the libraries, without what the agent never uses. It loads no configuration file by
  # itself, and its built-in directory is one only an administrator can write (Configure would
  # take a Windows path for one relative to its prefix, so the directories are given to make).
  local OPENSSLDIR_WIN="C:/Program Files/Common Files/SSL"
  (cd "$WORK/openssl" &&
    CC="$CC_X" AR="$TRIPLE-ar" RANLIB="$TRIPLE-ranlib" RC="$TRIPLE-windres" \
      "${NICE[@]}" perl "$src/Configure" mingw64 \
      no-shared no-tests no-legacy no-engine no-module no-dso no-autoload-config \
      no-aria no-bf no-blake2 no-camellia no-cast no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 \
      no-rmd160 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-gost no-srp no-ssl3 no-dtls \
      no-comp no-ct no-ts no-cms no-ocb no-siphash no-scrypt no-sctp no-srtp no-weak-ssl-ciphers \
      no-capieng no-afalgeng no-padlockeng \
      >"$WORK/openssl.configure.log" &&
    "${NICE[@]}" make -j "$JOBS" build_libs OPENSSLDIR="$OPENSSLDIR_WIN" \
      ENGINESDIR="$OPENSSLDIR_WIN/engines" MODULESDIR="$OPENSSLDIR_WIN/modules" >"$WORK/openssl.build.log" 2>&1)
  mkdir -p "$PREFIX/include/openssl"
  cp "$src"/include/openssl/*.h "$PREFIX/include/openssl/"
  cp "$WORK"/openssl/include/openssl/*.h "$PREFIX/include/openssl/"
  cp "$WORK/openssl/libcrypto.a" "$WORK/openssl/libssl.a" "$PREFIX/lib/"
}

build_yamlcpp() {
  local src
  src="$(fetch yaml-cpp "$YAMLCPP_VER")"
  cmake_lib yamlcpp "$src" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
}

build_re2() {
  local src
  src="$(fetch re2 "$RE2_VER")"
  # The Debian source leaves out the generated tables; they are made the way its build does.
  (cd "$src" &&
    perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_lib re2 "$src" -DRE2_BUILD_TESTING=OFF
  # The project finds RE2 through pkg-config.
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat >"$PREFIX/lib/pkgconfig/re2.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: ${RE2_VER%%+*}
Cflags: -I\${includedir}
Libs: -L\${libdir} -lre2
EOF
}

build_expat() {
  local src
  src="$(fetch expat "$EXPAT_VER")"
  local top="$src"
  [ -f "$top/CMakeLists.txt" ] || top="$src/expat"
  cmake_configure expat "$top" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF
  # Debian's security patches test "#if XML_DTD == 1", as its autotools build defines it; the
  # CMake configuration defines the feature macros empty.
  sed -i -E 's/^#define (XML_DTD|XML_NS|XML_GE)$/#define \1 1/' "$WORK/expat/expat_config.h"
  cmake_install expat
}

build_gtest() {
  local src
  src="$(fetch googletest "$GTEST_VER")"
  cmake_lib gtest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# Header-only libraries from the host's Debian packages: a symlink per header directory.
expose_headers() {
  ln -sfn /usr/include/boost "$PREFIX/include/boost"
  ln -sfn /usr/include/nlohmann "$PREFIX/include/nlohmann"
  mkdir -p "$PREFIX/share/cmake"
  ln -sfn /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/nlohmann_json"
}

expose_headers
# Each library under its own lock, so two runs sharing the cache never build one twice.
current_lib=""
on_exit() {
  local rc=$?
  rm -f "$APT_UPDATED"
  if [ $rc -ne 0 ] && [ -n "$current_lib" ]; then
    log "$current_lib failed; the end of its logs:"
    tail -n 30 "$WORK/$current_lib".*.log >&2 2>/dev/null || true
  fi
}
trap on_exit EXIT
for lib in ${VORTA_WIN_LIBS:-openssl yamlcpp re2 expat gtest}; do
  stamp="$CACHE/.done-$lib"
  exec {lock}>"$CACHE/.lock-$lib"
  flock "$lock"
  if [ ! -f "$stamp" ]; then
    current_lib="$lib"
    timed "$lib" "build_$lib"
    current_lib=""
    touch "$stamp"
    rm -rf "${WORK:?}/$lib" "$WORK/$lib".*.log
  fi
  exec {lock}>&-
done
log "libraries ready in $CACHE"
[ "$DEPS_ONLY" -eq 1 ] && exit 0

# --- 3. the cross build ----------------------------------------------------------------------
BUILD="${BUILD_DIR:-$ROOT/build-windows}"
conf=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN"
      -DVORTA_WIN_PREFIX="$PREFIX" -DVORTA_BUILD_TESTS="$WITH_TESTS"
      -DVORTA_UNITY_BUILD="${VORTA_UNITY_BUILD:-ON}")
command -v ccache >/dev/null && conf+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
[ -n "${VORTA_NSSM_IMAGE:-}" ] && conf+=(-DVORTA_NSSM_IMAGE="$VORTA_NSSM_IMAGE")
"${NICE[@]}" cmake -S "$ROOT" -B "$BUILD" "${conf[@]}" >"$BUILD.configure.log" 2>&1 ||
  { cat "$BUILD.configure.log" >&2; exit 1; }
# The agent and its unit tests; the Linux end-to-end probes are not needed here.
targets=(vorta-egais)
if [ "$WITH_TESTS" = ON ]; then
  mapfile -t units < <(ninja -C "$BUILD" -t targets all | sed -nE 's/^(unit_[a-z0-9_]+\.exe):.*/\1/p' | sort -u)
  targets+=("${units[@]}")
fi
"${NICE[@]}" ninja -C "$BUILD" -j "$JOBS" "${targets[@]}"
log "built $BUILD/vorta-egais.exe"
