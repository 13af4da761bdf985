# bash completion for halyard: the commands, then each command's options and their values
# (files where an option takes a file, @FILE after -d).

_halyard_files() {  # files and folders matching $cur, with PREFIX (e.g. @) kept in front
  local prefix=${1-} IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -P "$prefix" -f -- "${cur#"$prefix"}"))
}

_halyard() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local cmd= sub= i opts
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *)
        if [[ -z $cmd ]]; then
          cmd=${COMP_WORDS[i]}
        elif [[ $cmd == hpack && -z $sub ]]; then
          sub=${COMP_WORDS[i]}
        fi
        ;;
    esac
  done

  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "fetch load get1 tls resolve frames hpack --help --version" -- "$cur"))
    return
  fi

  case $cmd in
    fetch)
      case $prev in
        -o | --output | -T | --upload-file | --cacert | --trace-file | -D | --dump-header | \
          -b | --cookie | -c | --cookie-jar | -E | --cert | --key | --pinnedpubkey | \
          --unix-socket)
          _halyard_files
          return ;;
        -d | --data | --data-ascii | --data-binary | --json | --data-urlencode | -F | --form)
          [[ $cur == @* ]] && _halyard_files @
          return ;;
        -X | --request)
          COMPREPLY=($(compgen -W "GET HEAD POST PUT DELETE PATCH OPTIONS" -- "$cur"))
          return ;;
        --tls-provider)
          COMPREPLY=($(compgen -W "openssl gnutls" -- "$cur"))
          return ;;
        -x | --proxy)
          COMPREPLY=($(compgen -W "http:// socks5h:// socks4:// socks4a://" -- "$cur"))
          compopt -o nospace 2>/dev/null
          return ;;
        -w | --write-out)
          local IFS=$'\n'
          COMPREPLY=($(compgen -W "%{http_code}
%{http_version}
%{size_download}
%{size_header}
%{size_upload}
%{speed_download}
%{num_connects}
%{num_redirects}
%{time_namelookup}
%{time_connect}
%{time_appconnect}
%{time_pretransfer}
%{time_starttransfer}
%{time_redirect}
%{time_total}
%{url}
%{url_effective}
%{remote_ip}
%{remote_port}
%{local_ip}
%{local_port}
%{content_type}
%{exitcode}
%{errormsg}" -- "$cur"))
          compopt -o nospace 2>/dev/null
          return ;;
        -H | --header | --data-raw | -A | --user-agent | -u | --user | --oauth2-bearer | \
          -m | --max-time | --connect-timeout | --max-redirs | -U | \
          --proxy-user | --socks4 | --socks4a | --socks5 | --socks5-hostname | --limit-rate | \
          --parallel-max | --retry | --retry-delay | --retry-max-time)
          return ;;  # a value of the user's own
        --pass | --resolve | --noproxy)
          return ;;
      esac
      opts="-X --request -H --header -d --data --data-ascii --data-binary --data-raw --json
            -T --upload-file -I --head -o --output -O --remote-name -i --include
            -D --dump-header -s --silent
            -S --show-error -f --fail -L --location --location-trusted --max-redirs
            -k --insecure --cacert -m --max-time --connect-timeout -A --user-agent -u --user
            --oauth2-bearer -b --cookie -c --cookie-jar --compressed -w --write-out -v --verbose --http1.1
            --http2 --http2-prior-knowledge -Z --parallel --parallel-max --retry
            --retry-delay --tls-provider -x --proxy -U --proxy-user --socks4 --socks4a --socks5
            --socks5-hostname --limit-rate --trace-file
            -E --cert --key --pass --tlsv1.2 --tlsv1.3 --pinnedpubkey --resolve --noproxy
            --unix-socket
            -G --get --data-urlencode -F --form --digest --retry-all-errors --retry-max-time
            -h --help" ;;
    load)
      case $prev in
        -d | --data | --cacert) _halyard_files; return ;;
        --delivery) COMPREPLY=($(compgen -W "nosync async sync" -- "$cur")); return ;;
        --tls-provider) COMPREPLY=($(compgen -W "openssl gnutls" -- "$cur")); return ;;
        -n | --requests | -c | --clients | -t | --threads | -m | --max-concurrent-streams | \
          -D | --duration | \
          -H | --header) return ;;
      esac
      opts="-n --requests -c --clients -t --threads -m --max-concurrent-streams -D --duration -H --header
            -d --data -k --insecure --cacert --delivery --tls-provider -h --help" ;;
    get1)
      case $prev in
        -o | --cacert) _halyard_files; return ;;
        -X) COMPREPLY=($(compgen -W "GET HEAD POST PUT DELETE PATCH OPTIONS" -- "$cur")); return ;;
        -d | -H | --max-redirs | --timeout | --repeat) return ;;
      esac
      opts="-X -d -H -o -i -L --max-redirs --compressed --cacert --timeout --repeat -h --help" ;;
    tls)
      case $prev in
        --cafile) _halyard_files; return ;;
        --provider) COMPREPLY=($(compgen -W "openssl gnutls" -- "$cur")); return ;;
        --alpn) COMPREPLY=($(compgen -W "h2 http/1.1 h2,http/1.1" -- "$cur")); return ;;
        --servername | --timeout) return ;;
      esac
      opts="--provider --alpn --servername --cafile --insecure --tls1.2 --tls1.3 --timeout
            -h --help" ;;
    resolve)
      [[ $prev == --timeout ]] && return
      opts="-6 --timeout -h --help" ;;
    frames)
      case $prev in
        --chunk | --request) return ;;
      esac
      if [[ $cur != -* ]]; then _halyard_files; return; fi
      opts="--hex --client --chunk --request -h --help" ;;
    hpack)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "inflate deflate --help" -- "$cur"))
        return
      fi
      case $prev in
        --repeat | --table-size) return ;;
        --huffman) COMPREPLY=($(compgen -W "never always ifsmaller" -- "$cur")); return ;;
        -o) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")); return ;;
      esac
      if [[ $cur != -* ]]; then _halyard_files; return; fi
      if [[ $sub == deflate ]]; then
        opts="--huffman --table-size -o -h --help"
      else
        opts="--print --repeat -h --help"
      fi ;;
    *) return ;;
  esac
  # URLs and other free words are the user's; options when the word starts with '-'.
  [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}

complete -o bashdefault -o default -F _halyard halyard
