// halyard fetch [options] URL...: a curl-like client over halyard::Session. URLs of one origin
// share one connection as concurrent streams; bodies stream to their files or to standard
// output in the order of the URLs. Exit statuses follow curl's.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tools/Command.h"
#include "tools/fetch_args.h"
#include "tools/fetch_transfer.h"

namespace {

// The whole help text as one array, built from adjacent string literals joined at compile time. It
// goes into the registration below as the command's Usage, the text shown for "halyard fetch
// --help". It is text only: editing an option here changes nothing about how options are read, so
// a new or renamed option must be changed where the arguments are parsed too.
const char kUsage[] =
    "usage: halyard fetch [options] URL...\n"
    "  fetches URLs as curl does: https over HTTP/2 when the server chooses h2 by ALPN, else\n"
    "  HTTP/1.1; http over HTTP/1.1. URLs of one server share one connection (concurrent\n"
    "  streams over HTTP/2, one after another over HTTP/1.1); servers are fetched at once.\n"
    "  Bodies go to standard output in URL order unless an -o or -O belongs to the URL (the\n"
    "  n-th -o/-O to the n-th URL).\n"
    "  -X METHOD                request method\n"
    "  -H 'name: value'         extra request header (repeatable; lines split at CR LF are\n"
    "                           fields of their own)\n"
    "  -d DATA, --data-binary DATA, --data-raw DATA\n"
    "                           request body (POST unless -X); @FILE reads FILE (-d drops\n"
    "                           line breaks); several are joined with '&'\n"
    "  -T FILE, --upload-file FILE\n"
    "                           PUT (unless -X) FILE as the body, read as it is sent (a URL\n"
    "                           ending in '/' gets FILE's name); -T - reads standard input\n"
    "  -I, --head               HEAD request\n"
    "  -o FILE, -O              write the body to FILE / to the URL's file name\n"
    "  -i, --include            response headers before the body\n"
    "  -D, --dump-header FILE   every response's headers to FILE (- for standard output)\n"
    "  -s, --silent / -S, --show-error\n"
    "                           no progress bar and no error message / errors even with -s\n"
    "  -f, --fail               exit 22 (no body) for status 400 and above\n"
    "  -L, --location           follow 301, 302, 303, 307 and 308, also to other servers (20 "
    "hops)\n"
    "                           to http and https only; -u, --oauth2-bearer, -b and -H\n"
    "                           Authorization/Cookie stay with the first URL's server\n"
    "  --location-trusted       -L, sending those to every server\n"
    "  --max-redirs N           at most N hops with -L (exit 47 past them; -1: no limit)\n"
    "  -k, --insecure           do not verify the server's certificate\n"
    "  --cacert FILE            trust the CA certificates in FILE alone, as curl does\n"
    "  -m, --max-time SECONDS   give up after this long (exit 28)\n"
    "  --connect-timeout SECONDS\n"
    "  -A, --user-agent TEXT    -u, --user USER:PASSWORD (Basic)\n"
    "  --oauth2-bearer TOKEN\n"
    "  -b, --cookie 'name=value; ...' | FILE\n"
    "                           cookies to send, or a cookie file (curl's format) to load\n"
    "                           into the jar, kept across the URLs (a missing FILE: none)\n"
    "  -c, --cookie-jar FILE    the jar (cookies the servers set) to FILE after the transfers\n"
    "  --compressed             ask for gzip, deflate, br and zstd and decode them\n"
    "  --json DATA              POST DATA (@FILE reads FILE) as JSON, asking for JSON; several\n"
    "                           are joined as they are\n"
    "  -w, --write-out FORMAT   after each transfer (@FILE reads FORMAT from FILE); %{http_code}\n"
    "                           %{http_version} %{size_download} %{size_header} %{size_upload}\n"
    "                           %{speed_download} %{num_connects} %{num_redirects}\n"
    "                           %{time_namelookup} %{time_connect} %{time_appconnect}\n"
    "                           %{time_pretransfer} %{time_starttransfer} %{time_redirect}\n"
    "                           %{time_total} %{url} %{url_effective} %{remote_ip}\n"
    "                           %{remote_port} %{local_ip} %{local_port} %{exitcode}\n"
    "                           %{errormsg} %{content_type}, \\n\n"
    "  -v, --verbose            the protocol chosen and why, the TLS outcome, and every frame\n"
    "                           with its payload (HTTP/2) or the heads (HTTP/1.1) on stderr\n"
    "  --http1.1                HTTP/1.1 only (one request after another per server)\n"
    "  --http2                  HTTP/2 where the server chooses it by ALPN (the default)\n"
    "  --http2-prior-knowledge  HTTP/2 without asking over http:// (ALPN still asks over TLS)\n"
    "  -Z, --parallel           servers at once (always so)   --parallel-max N (default 50)\n"
    "  --retry N                try again after a refused connection, or a time-out or a\n"
    "                           408/429/500/502/503/504/522/524 answer to GET/HEAD/PUT/DELETE/\n"
    "                           OPTIONS/TRACE, 1 s later, doubling (retry-after honoured)\n"
    "  --retry-delay SECONDS    wait this long before each retry instead\n"
    "  --retry-all-errors       with --retry: every failure, every method\n"
    "  --retry-max-time SECONDS no retry that would start later than this\n"
    "  -G, --get                the -d/--data-urlencode data as the URL's query, with GET\n"
    "  --data-urlencode [NAME]=TEXT | [NAME]@FILE\n"
    "                           as -d, TEXT (or FILE's content) percent-encoded\n"
    "  -F, --form NAME=VALUE | NAME=@FILE[;type=T][;filename=F] | NAME=<FILE\n"
    "                           a multipart/form-data part (POST unless -X): a value, a file\n"
    "                           read as it is sent, or a file's content as the value\n"
    "  --digest                 -u's credentials answer a Digest challenge (MD5, SHA-256)\n"
    "  --tls-provider openssl|gnutls\n"
    "  -x, --proxy [http://|socks5h://|socks4://]HOST:PORT   --socks4 HOST:PORT\n"
    "  --socks5-hostname HOST:PORT   --proxy-user USER:PASSWORD\n"
    "  --limit-rate RATE[k|m|g] (bytes per second)   --trace-file FILE (raw octets)\n"
    "  -E, --cert FILE[:PASSWORD]\n"
    "                           client certificate (PEM) for servers that ask for one (exit\n"
    "                           58 when it, its key or the password cannot be used)\n"
    "  --key FILE               its private key (PEM) when not in the --cert file\n"
    "  --pass PASSWORD          the password of an encrypted key\n"
    "  --tlsv1.2, --tlsv1.3     TLS 1.2 or later / TLS 1.3 only\n"
    "  --pinnedpubkey sha256//BASE64[;sha256//...]|FILE\n"
    "                           the server's public key must be one of these (exit 90)\n"
    "  --resolve HOST:PORT:ADDRESS[,ADDRESS]\n"
    "                           connect to ADDRESS for HOST:PORT (repeatable)\n"
    "  --noproxy LIST           hosts reached without a proxy ('*': all); without -x the\n"
    "                           proxy comes from http_proxy, https_proxy or all_proxy as curl's\n"
    "  --unix-socket PATH       connect to this Unix domain socket; the URL names the server\n"
    "  -h, --help               this text\n"
    "exit status as curl's: 0 a response arrived, 22 -f and status >= 400, 6 host not found,\n"
    "7 connection failed, 28 time-out, 35 TLS handshake, 60 certificate not trusted, 16 HTTP/2\n"
    "connection error, 92 stream reset, 23 writing output failed, 2 bad usage, 47 too many\n"
    "redirects, 1 redirect to another protocol, 52 empty reply (also an answer in HTTP/1.1 to\n"
    "--http2-prior-knowledge); over HTTP/1.1 also 8 not an HTTP answer, 18 body cut short,\n"
    "56 receive failure, 61 bad compressed body.\n";

// The command's Run entry, with the arguments that follow "fetch". The return type matches
// THalyardCommand::Run, but control never comes back to the caller: the process ends inside this
// function with the transfers' status. As a result, nothing main would do after a command returns
// ever runs for fetch.
int RunFetch(const std::vector<std::string>& aArgs) {
  // Writing to a socket or pipe whose reader has gone would otherwise raise SIGPIPE and kill the
  // process silently, for example when standard output is piped into a program that quits early.
  // With the signal ignored, write fails with EPIPE instead. The transfer code can then report
  // that failure and pick an exit status.
  std::signal(SIGPIPE, SIG_IGN);
  // Parsing comes before anything is sent, so a bad command line stops the run before any
  // connection opens. The result is const and is declared before fetch, so it lives at least as
  // long as the run that is built from it.
  const TFetchArgs args = ParseFetchArgs(aArgs);
  TFetchRun fetch(args);
  // The run does every transfer and returns a single status. A nonzero value stands for a failure
  // of one of the URLs, given as curl's numbers from the usage text above.
  const int status = fetch.Run();
  // Gone without tearing the connections down politely: the answers are all written, and
  // a process that ends closes its sockets anyway.
  std::fflush(stdout);
  // _Exit ends the process at once. It runs no destructors (not for fetch, not for args), no
  // atexit handlers, and it does not flush stdio buffers. That is why standard output is flushed
  // by hand just before it. Any other buffered FILE stream opened during the run would lose its
  // unwritten data here.
  std::_Exit(status);
}

// A namespace-scope object whose constructor runs during static initialization, before main, and
// adds "fetch" to the registry. The order in which command files register does not matter, because
// the registry hands out its commands sorted by name. The anonymous namespace keeps both the
// object and RunFetch private to this file; the registry reaches RunFetch only through the stored
// function.
THalyardCommandRegistration GFetchCommand({"fetch", "fetch URLs over HTTP/2, curl style", kUsage,
                                           RunFetch});

}  // namespace
