#!/bin/bash
# The user agent halyard fetch sends by default is "halyard/" and the version --version
# prints, over HTTP/2 and with --http1.1; -A still replaces it.
# usage: user_agent.sh HALYARD SERVICES_ENV_FILE
set -u
halyard=$1 envfile=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ -r "$envfile" ] || { echo "FAIL: no test services (missing $envfile)"; exit 1; }
set -a
# shellcheck disable=SC1090
. "$envfile"
set +a

version=$("$halyard" --version | sed -n '1s/^halyard //p')
[ -n "$version" ] || fail "halyard --version names no version"
# agent WANT ARGS...: the service echoes WANT as the request's user agent.
agent() {
  local want=$1 out
  shift
  out=$(timeout 30 "$halyard" fetch -sS --cacert "$HALYARD_CA_FILE" "$@" \
        "$HALYARD_HTTPBIN_URL/user-agent" 2>&1)
  grep -qF "\"user-agent\": \"$want\"" <<<"$out" ||
    fail "fetch $* sent another user agent than $want: $(head -c 300 <<<"$out")"
}
agent "halyard/$version"
agent "halyard/$version" --http1.1
agent "other/2" -A other/2

[ "$failures" = 0 ] && echo "ok" || { echo "$failures failure(s)"; exit 1; }
