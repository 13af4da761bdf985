#!/usr/bin/env bash
# Installs a Halyard build into a fresh prefix, moves that prefix elsewhere (the installed tree
# must not depend on where it was put), and uses it the way another project would: the example
# built as a CMake project of its own and once more with pkg-config, both run against the local
# test services. Checks the layout, halyard --version, that every installed header compiles from
# the installed tree alone, for shared libraries the soname and the exported symbols, and
# that the tool's manual page and shell completions are installed.
#
#   check_install.sh SOURCE_DIR BUILD_DIR WORK_DIR TESTSERVERS_ENV_FILE
# BUILD_DIR must be built already.
set -euo pipefail
src=$1 build=$2 work=$3 envfile=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*" >&2; }

[[ -r $envfile ]] || fail "no test services (missing $envfile)"
set -a
# shellcheck disable=SC1090
. "$envfile"
set +a
url="$HALYARD_HTTPBIN_URL/get?from=packaging"

rm -rf "$work"
mkdir -p "$work"
step "install $build"
cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
libdir=$(cd "$prefix" && dirname "$(find . -path '*/pkgconfig/halyard.pc' | head -n 1)")
libdir=${libdir%/pkgconfig}
libdir=${libdir#./}
[[ -n $libdir ]] || fail "halyard.pc not installed"
for f in "$libdir/cmake/Halyard/HalyardConfig.cmake" "$libdir/cmake/Halyard/HalyardConfigVersion.cmake" \
         include/halyard/halyard.hpp include/halyard/http2/qelHTTP2_Client.h include/halyard/platform/Dispatch.h \
         include/halyard/net/IdTCPClient.h; do
  [[ -f $prefix/$f ]] || fail "$f not installed"
done
[[ ! -e $prefix/include/halyard/tls/IdSSLOpenSSLInternal.h ]] || fail "internal header installed"
# Nothing installed may point back into the source or build tree.
if grep -rlI -e "$src" -e "$build" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
  fail "installed package files name the source or build tree"
fi

shared=no
if compgen -G "$prefix/$libdir/libhalyard_http2.so*" >/dev/null; then shared=yes; fi
if [[ $shared == yes ]]; then
  step "shared libraries: soname and exported symbols"
  major_minor=${version%.*}
  for lib in "$prefix/$libdir"/libhalyard_*.so; do
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == "$(basename "$lib").$major_minor" ]] || fail "$lib has soname '$soname'"
    [[ -e $prefix/$libdir/$soname ]] || fail "$soname not installed"
    # Copies of standard-library code and the TLS library's own callbacks stay inside.
    leaked=$(nm -D --defined-only "$lib" | awk '{print $3}' |
             grep -E '^_Z(N|NK|TI|TS|TV|TIN|TSN|TVN|GVZN|ZN)?(St|9__gnu_cxx)|^_Z[0-9]+IdSSL(SystemCertStore|SocketExIndex|PasswordCallback|VerifyCallback|InfoCallback)' |
             head -n 3 || true)
    [[ -z $leaked ]] || fail "$lib exports $leaked"
  done
  exported=$(nm -DC --defined-only "$prefix/$libdir/libhalyard_http2.so")
  grep -q ' T TqelHTTP2CLient_Base::Get(' <<<"$exported" ||
    fail "libhalyard_http2.so does not export the client's Get"
fi

if [[ -x $prefix/bin/halyard ]]; then
  step "halyard --version"
  out=$("$prefix/bin/halyard" --version)
  echo "$out" >&2
  grep -qx "halyard $version" <<<"$out" || fail "--version does not start with 'halyard $version'"
  grep -q '^OpenSSL [0-9]' <<<"$out" || fail "--version has no OpenSSL version"
  grep -q '^GnuTLS ' <<<"$out" || fail "--version has no GnuTLS line"
  grep -q '^zlib [0-9]' <<<"$out" || fail "--version has no zlib version"

  step "the manual and the completions"
  page=$(compgen -G "$prefix/share/man/man1/halyard.1*" | head -n 1 || true)
  [[ -n $page ]] || fail "share/man/man1/halyard.1 not installed"
  if command -v man >/dev/null; then
    rendered=$(MANWIDTH=80 man -l "$page" 2>&1) || fail "man -l $page failed"
    grep -q "halyard $version" <<<"$rendered" ||
      fail "the installed page does not render with version $version"
  fi
  for f in share/bash-completion/completions/halyard share/zsh/vendor-completions/_halyard; do
    [[ -f $prefix/$f ]] || fail "$f not installed"
  done
  bash -n "$prefix/share/bash-completion/completions/halyard" || fail "the bash completion does not parse"
fi

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg-config --exists halyard || fail "pkg-config does not find halyard"
[[ $(pkg-config --modversion halyard) == "$version" ]] || fail "halyard.pc has the wrong version"
cflags=$(pkg-config --cflags halyard)
libs=$(pkg-config --libs halyard)

step "every installed header compiles from the installed tree"
(cd "$prefix/include/halyard" && find . -name '*.h' | sort | sed 's|^\./\(.*\)|#include "\1"|') >"$work/all_headers.cpp"
# shellcheck disable=SC2086
c++ -fsyntax-only $cflags "$work/all_headers.cpp"

step "headers reached under the project's name"
printf '#include <halyard/halyard.hpp>\n#include <halyard/http2/qelHTTP2_Client.h>\n' >"$work/named.cpp"
# shellcheck disable=SC2086
c++ -fsyntax-only $cflags "$work/named.cpp" || fail "<halyard/...> includes do not compile"
# The C++ interface needs no folder but include/ itself.
c++ -std=c++20 -fsyntax-only -I"$prefix/include" -x c++ - <<<'#include <halyard/halyard.hpp>' ||
  fail "<halyard/halyard.hpp> needs more than include/"

step "examples as a CMake project of their own"
cp -r "$src/examples" "$work/examples"
cmake -S "$work/examples" -B "$work/examples-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/examples-configure.log"
cmake --build "$work/examples-build" >"$work/examples-build.log" || {
  cat "$work/examples-build.log" >&2
  fail "the example does not build against the installed package"
}

step "examples with pkg-config"
for example in fetch get parallel coro; do
  # shellcheck disable=SC2086
  c++ $cflags "$work/examples/$example.cpp" -o "$work/$example-pkgconfig" $libs
done

run() {  # name, command...
  local name=$1 out
  shift
  out=$("$@" "$url" "$HALYARD_CA_FILE" 2>&1) || { echo "$out" >&2; fail "$name failed"; }
  grep -q '^:status=200$' <<<"$out" || { echo "$out" >&2; fail "$name: no status 200"; }
  grep -q '"from": "packaging"' <<<"$out" || { echo "$out" >&2; fail "$name: not the echoed request"; }
}
step "run both against $HALYARD_HTTPBIN_URL"
run "CMake-built example" "$work/examples-build/fetch"
run "pkg-config-built example" env LD_LIBRARY_PATH="$prefix/$libdir" "$work/fetch-pkgconfig"
# The C++ interface's examples, trusting the services' CA through OpenSSL's variable.
for dir in "$work/examples-build" "$work"; do
  suffix=; [[ $dir == "$work" ]] && suffix=-pkgconfig
  for example in get parallel coro; do
    out=$(SSL_CERT_FILE=$HALYARD_CA_FILE LD_LIBRARY_PATH="$prefix/$libdir" \
          "$dir/$example$suffix" "$url" 2>&1) || { echo "$out" >&2; fail "$example$suffix failed"; }
    case $example in
      get) grep -q '"from": "packaging"' <<<"$out" || { echo "$out" >&2; fail "$example$suffix: not the echoed request"; } ;;
      coro) grep -q '^200 ' <<<"$out" || { echo "$out" >&2; fail "coro$suffix: $out"; } ;;
      parallel) grep -q '^100 of 100 answered 200 over 1 connection' <<<"$out" || { echo "$out" >&2; fail "parallel$suffix: $out"; } ;;
    esac
  done
done
step "ok ($shared shared)"
