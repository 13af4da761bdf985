#!/bin/bash
# The manual and the shell completions against the tool itself: the page renders without
# warnings, names every command and every option the commands' usage texts list, and the
# completions load, offer those options and complete the values that have a fixed set.
# usage: docs.sh HALYARD MANPAGE COMPLETION_DIR
set -u
halyard=$(realpath "$1") page=$(realpath "$2") compdir=$(realpath "$3")
bashcomp=$compdir/halyard.bash zshcomp=$compdir/_halyard
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

version=$("$halyard" --version | sed -n '1s/^halyard //p')
[ -n "$version" ] || fail "halyard --version names no version"

bash -n "$bashcomp" || { echo "FAIL: bash -n $bashcomp"; exit 1; }
touch "$dir/ca.pem" "$dir/body.bin"

# --- the page
if command -v groff >/dev/null; then
  warnings=$(groff -ww -man -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
fi
if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$page" >"$dir/page.txt" 2>"$dir/man.err" || fail "man -l $page failed"
  [ ! -s "$dir/man.err" ] || fail "man -l $page: $(head -3 "$dir/man.err")"
else
  # without man-db the roff source is searched, with its escaped dashes undone
  sed 's/\\-/-/g' "$page" >"$dir/page.txt"
fi
grep -q "halyard $version" "$dir/page.txt" || fail "the page does not carry version $version"
grep -q "halyard/$version" "$dir/page.txt" || fail "the page does not name the user agent halyard/$version"

# offer_bash WORD...: the words bash offers, one a line, on completing the last of "halyard WORD...".
offer_bash() {
  (cd "$dir" && bash -c '. "$1"; shift; COMP_WORDS=(halyard "$@"); COMP_CWORD=$#
                         _halyard; printf "%s\n" "${COMPREPLY[@]}"' _ "$bashcomp" "$@" 2>&1)
}

# The commands halyard --help lists, and the options each usage text names.
commands=$("$halyard" --help | sed -n 's/^  \([a-z0-9]\+\) .*/\1/p')
[ -n "$commands" ] || fail "halyard --help lists no command"
for c in $commands; do
  upper=$(tr a-z A-Z <<<"$c")
  grep -q "^$upper\$" "$dir/page.txt" || fail "the page has no section $upper"
  options=$("$halyard" "$c" --help |
            grep -oE -- '(^|[ ,[|/])--?[a-zA-Z0-9][a-zA-Z0-9.-]*([] ,|)]|$)' |
            sed 's/^[ ,[|/]//; s/[] ,|)]$//' | sort -u)
  # what bash offers after "halyard COMMAND -" (hpack: after either subcommand)
  if [ "$c" = hpack ]; then
    offered=$(offer_bash hpack inflate -; offer_bash hpack deflate -)
  else
    offered=$(offer_bash "$c" -)
  fi
  for o in $options -h --help; do
    grep -qE -- "(^|[^a-zA-Z0-9-])$o([^a-zA-Z0-9.-]|\$)" "$dir/page.txt" ||
      fail "the page does not describe halyard $c $o"
    grep -qxF -- "$o" <<<"$offered" || fail "the bash completion does not offer halyard $c $o"
    [ "$o" = -h ] || [ "$o" = --help ] || grep -qE -- "[{'\",*)]$o[=+,}[]" "$zshcomp" ||
      fail "the zsh completion does not offer halyard $c $o"
  done
done

# --- bash
# complete WANT WORD...: completing the last word of "halyard WORD..." offers exactly WANT.
complete_bash() {
  local want=$1
  shift
  local got
  got=$(offer_bash "$@" | paste -sd ' ')
  [ "$got" = "$want" ] || fail "bash: halyard $* <TAB> gives '$got', not '$want'"
}
complete_bash "fetch frames" f
complete_bash "--cacert" fetch --cac
complete_bash "--location --location-trusted" fetch -sS --locat
complete_bash "ca.pem" fetch https://h/ --cacert c
complete_bash "@body.bin" fetch -d @b
complete_bash "body.bin" fetch https://h/ -o b
complete_bash "%{time_total}" fetch -w '%{time_t'
complete_bash "openssl gnutls" fetch --tls-provider ''
complete_bash "" fetch -H ''
complete_bash "--delivery" load --del
complete_bash "inflate deflate --help" hpack ''
complete_bash "ifsmaller" hpack deflate --huffman i
complete_bash "--print --repeat --help" hpack inflate --
complete_bash "--tls1.2 --tls1.3" tls --tls1

# --- zsh, when there is one: the script parses and compinit picks it up for halyard.
if command -v zsh >/dev/null; then
  zsh -n "$zshcomp" || fail "zsh -n $zshcomp"
  got=$(cd "$dir" && HOME=$dir zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit
        compinit -u -D; print -r -- $_comps[halyard]' _ "$compdir" 2>&1)
  [ "$got" = _halyard ] || fail "zsh compinit does not take _halyard for halyard: $got"
fi

[ "$failures" = 0 ] && echo "ok" || { echo "$failures failure(s)"; exit 1; }
