#!/usr/bin/env bash
# Builds the libraries the Windows programs link against, for x86_64-w64-mingw32, from Debian's
# own source packages (never from anywhere else), each into a folder of the cache named by its
# version: a fresh machine builds them once, a new Debian version of one builds that one again.
#   scripts/windows-deps.sh            prints the folder that holds them all (include/, lib/)
# QV_WINDOWS_CACHE moves the cache (default /var/cache/quorvel/mingw64).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-missing.sh
# dpkg-dev gives apt-get source; perl and make build OpenSSL; googletest is the source of the
# test framework that Debian ships for its own system only.
install_missing ca-certificates g++-mingw-w64-x86-64-posix cmake ninja-build make perl dpkg-dev \
  googletest nlohmann-json3-dev >&2

cache=${QV_WINDOWS_CACHE:-/var/cache/quorvel/mingw64}
host=x86_64-w64-mingw32
mkdir -p "$cache"

# apt-get source needs a deb-src entry for the suites the machine already uses, written the way
# the machine writes them: one-line entries (a debootstrapped tree) or deb822 stanzas.
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "${f##*/}" != quorvel-src.list ] || continue
    sed -n 's/^deb \(.*\)$/deb-src \1/p' "$f"
  done > /etc/apt/sources.list.d/quorvel-src.list
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "${f##*/}" != quorvel-src.sources ] || continue
    sed -n 's/^Types: deb$/Types: deb-src/p; /^URIs:\|^Suites:\|^Components:\|^Signed-By:/p; /^$/p' "$f"
    echo
  done > /etc/apt/sources.list.d/quorvel-src.sources
  for f in /etc/apt/sources.list.d/quorvel-src.*; do [ -s "$f" ] || rm -f "$f"; done
  apt-get update -q >&2
fi

built() {  # $1 name, $2 version: the folder of that build, once it finished
  local into="$cache/$1-$2"
  [ -f "$into/.done" ] && echo "$into"
}

# The versions of source package $1 that the machine's sources list, newest first.
versions_of() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -Vru; }

# The version of source package $1 to build with: the newest that is built already or whose
# files can all be fetched (a mirror may list a version it does not hold yet); fetched, its
# files are in the folder $2. The version is printed.
fetch_source() {
  local v
  for v in $(versions_of "$1"); do
    built "$1" "$v" >/dev/null && { echo "$v"; return 0; }
    rm -f "$2"/*
    if (cd "$2" && apt-get source -q --download-only "$1=$v" >"$2.log" 2>&1); then
      echo "$v"
      return 0
    fi
    echo "$1 $v: its source could not be fetched" >&2
  done
  cat "$2.log" >&2
  echo "no version of the source package $1 could be fetched" >&2
  return 1
}

# Unpacks what fetch_source put into $1 as $1/tree.
unpack() { (cd "$1" && dpkg-source --no-check -x ./*.dsc tree >&2); }

# Which version is wanted is known only once one was fetched or found built. apt hands the
# download to its own user, which must be able to write there.
sources=$(mktemp -d "$cache/.sources-XXXX")
trap 'rm -rf "$sources"' EXIT
chmod 777 "$sources"
mkdir -m 777 "$sources/openssl" "$sources/curl"
openssl_version=$(fetch_source openssl "$sources/openssl")
curl_version=$(fetch_source curl "$sources/curl")

if ! built openssl "$openssl_version" >/dev/null; then
  echo "building OpenSSL $openssl_version for $host" >&2
  start=$SECONDS
  src="$sources/openssl"
  unpack "$src"
  into="$cache/openssl-$openssl_version"
  rm -rf "$into"
  (cd "$src/tree" &&
    ./Configure mingw64 no-shared no-tests --prefix="$into" --libdir=lib \
      --cross-compile-prefix=$host- >&2 &&
    make -j"$(nproc)" build_libs >&2 && make install_dev >&2)
  echo "$((SECONDS - start)) s" > "$into/.done"
fi

# libcurl for the OAuth requests, HTTP and HTTPS only, on the OpenSSL above. The system's
# authorities come from Windows' own store (CURLSSLOPT_NATIVE_CA), so no bundle is named.
if ! built curl "$curl_version" >/dev/null; then
  echo "building curl $curl_version for $host" >&2
  start=$SECONDS
  src="$sources/curl"
  unpack "$src"
  into="$cache/curl-$curl_version"
  rm -rf "$into"
  QV_WINDOWS_DEPS="$cache/openssl-$openssl_version" cmake -S "$src/tree" -B "$src/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$into" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_OPENSSL=ON -DHTTP_ONLY=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_WINDOWS_SSPI=OFF >&2
  cmake --build "$src/build" >&2 && cmake --install "$src/build" >&2
  echo "$((SECONDS - start)) s" > "$into/.done"
fi

# GoogleTest's source comes with Debian's googletest package itself.
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
if ! built googletest "$gtest_version" >/dev/null; then
  echo "building GoogleTest $gtest_version for $host" >&2
  start=$SECONDS
  into="$cache/googletest-$gtest_version"
  scratch=$(mktemp -d "$cache/.build-gtest-XXXX")
  rm -rf "$into"
  cmake -S /usr/src/googletest -B "$scratch" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$into" -Dgtest_disable_pthreads=OFF >&2
  cmake --build "$scratch" >&2 && cmake --install "$scratch" >&2
  rm -rf "$scratch"
  echo "$((SECONDS - start)) s" > "$into/.done"
fi

# nlohmann-json is headers only: Debian's own copy serves every system.
json="$cache/nlohmann-json-$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
if [ ! -f "$json/.done" ] || [ ! -d "$json/share/cmake/nlohmann_json" ]; then
  mkdir -p "$json/include" "$json/share/cmake"
  cp -r /usr/include/nlohmann "$json/include/"
  cp -r /usr/share/cmake/nlohmann_json "$json/share/cmake/"  # finds the headers beside it
  echo "headers, copied" > "$json/.done"
fi

# One prefix for CMake to search: the versioned folders of this build, linked side by side.
prefix="$cache/current"
rm -rf "$prefix"
mkdir -p "$prefix"
for dep in "openssl-$openssl_version" "curl-$curl_version" "googletest-$gtest_version" \
  "$(basename "$json")"; do
  echo "$dep: $(cat "$cache/$dep/.done")" >&2
  echo "$cache/$dep"
done > "$prefix/folders"
echo "$prefix"
