#!/usr/bin/env bash
# Prepares what the Windows build needs: the MinGW-w64 cross compilers and
# wine from Debian, and libcurl (Schannel), libzip (Windows crypto) and
# GoogleTest cross-built once from Debian's own sources into a prefix outside
# the checkout, keyed by their versions and by this script, and reused by
# later runs. Header-only libraries (Boost, nlohmann/json, fmt) come from
# Debian's headers through a directory of symlinks, so /usr/include itself
# never reaches the MinGW compiler.
#
# Prints the prefix on standard output; progress goes to standard error.
# VESK_WINDOWS_DEPS_CACHE changes where the prefixes are kept.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cache_root="${VESK_WINDOWS_DEPS_CACHE:-/var/cache/vesk-windows-deps}"
triple=x86_64-w64-mingw32
log() { echo "windows-deps: $*" >&2; }

bash "$here/scripts/install-deps.sh" >&2

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
packages=(g++-mingw-w64-x86-64-posix wine64 wine libz-mingw-w64-dev dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q >&2
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >&2
fi

# Raise when the way the libraries are built changes.
recipe=1
version() { dpkg-query -W -f='${Version}' "$1"; }
key_text="curl=$(apt-cache policy curl | awk '/Candidate:/ {print $2}')
libzip=$(version libzip-dev)
googletest=$(version googletest)
mingw=$(version g++-mingw-w64-x86-64-posix)
zlib=$(version libz-mingw-w64-dev)
recipe=$recipe"
key="$(printf '%s' "$key_text" | sha256sum | cut -c1-16)"
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

# Source packages: a deb-src entry for every deb entry the machine already has.
srclist=/etc/apt/sources.list.d/vesk-deb-src.sources
if ! apt-cache showsrc curl 2>/dev/null | grep -q '^Package: curl'; then
  log "adding deb-src entries derived from the configured sources"
  tmp_list="$(mktemp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$srclist" ] || continue
    # deb822 stanzas: keep those of type deb, with type deb-src.
    awk 'BEGIN { RS=""; ORS="\n\n" } /(^|\n)Types:[^\n]*deb([ \t\n]|$)/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp_list"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    # one-line entries "deb [opts] URI suite components..."
    awk '$1 == "deb" { $1 = "deb-src"; print }' "$f" >>"${tmp_list}.list"
  done
  [ -s "$tmp_list" ] && $sudo install -m 0644 "$tmp_list" "$srclist"
  [ -s "${tmp_list}.list" ] && $sudo install -m 0644 "${tmp_list}.list" /etc/apt/sources.list.d/vesk-deb-src.list
  rm -f "$tmp_list" "${tmp_list}.list"
  $sudo apt-get update -q >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage"
(cd "$work" && apt-get source -q curl libzip >&2)
curl_src="$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -1)"
libzip_src="$(find "$work" -maxdepth 1 -type d -name 'libzip-*' | head -1)"

cross=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake"
       -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF
       -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include)
jobs="${JOBS:-2}"
# Through ccache when present, with paths hashed relative to this run's
# scratch directory, so a new key rebuilds from a warm cache.
if command -v ccache >/dev/null; then
  cross+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$work"
fi

log "building libcurl"
cmake -S "$curl_src" -B "$work/curl" "${cross[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=ON -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNICODE=ON -DCURL_ZLIB=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >&2
cmake --build "$work/curl" -j"$jobs" >&2
cmake --install "$work/curl" >&2

log "building libzip"
cmake -S "$libzip_src" -B "$work/libzip" "${cross[@]}" \
  -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >&2
cmake --build "$work/libzip" -j"$jobs" >&2
cmake --install "$work/libzip" >&2

log "building GoogleTest"
cmake -S /usr/src/googletest -B "$work/gtest" "${cross[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >&2
cmake --build "$work/gtest" -j"$jobs" >&2
cmake --install "$work/gtest" >&2

# Only these header trees of the host, never /usr/include as a whole.
mkdir -p "$stage/hostheaders"
for h in boost nlohmann fmt; do
  ln -s "/usr/include/$h" "$stage/hostheaders/$h"
done
printf '%s\n' "$key_text" >"$stage/.complete"

$sudo mkdir -p "$cache_root"
rm -rf "$prefix.tmp"
$sudo cp -a "$stage" "$prefix.tmp"
$sudo mv "$prefix.tmp" "$prefix"
log "prepared $prefix"
echo "$prefix"
