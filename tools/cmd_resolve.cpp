// halyard resolve HOST: resolves a host name through the networking stack, the way a connect
// would, and prints the name's ASCII form and the address.
#include <iostream>

#include "net/IdStackLinux.h"
#include "tools/Command.h"

namespace {

const char kUsage[] =
    "usage: halyard resolve HOST [-6] [--timeout MS]\n"
    "  prints the ASCII form of HOST (international names are converted) and the first\n"
    "  address the resolver gives for it.\n"
    "  -6            ask for an IPv6 address (default IPv4)\n"
    "  --timeout MS  give up after MS milliseconds (default: no limit)\n";

// Parses HOST and the options, then prints the host's ASCII form and one address. Returns 0 on
// success and 1 when the stack raises EIdSocketError; usage mistakes are thrown as EUsageError
// before the stack is touched.
int RunResolve(const std::vector<std::string>& AArgs) {
  std::string host;
  TIdIPVersion version = Id_IPv4;
  int timeout = IdTimeoutInfinite;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    if (AArgs[i] == "-6")
      version = Id_IPv6;
    else if (AArgs[i] == "--timeout")
      timeout = static_cast<int>(ParseCount("--timeout", OptionValue(AArgs, i)));
    else if (!AArgs[i].empty() && AArgs[i][0] == '-')
      throw EUsageError("unknown option " + AArgs[i]);
    else if (host.empty())
      host = AArgs[i];
    else
      throw EUsageError("more than one host given");
  }
  if (host.empty()) throw EUsageError("no host given");
  // The usage count is raised only after the arguments are valid. The guard below lowers it on
  // every way out of this function, including any exception that escapes the catch.
  TIdStack::IncUsage();
  struct TRelease {
    ~TRelease() { TIdStack::DecUsage(); }
  } release;
  try {
    // The ASCII form is computed apart from the lookup, so the printed name shows how an
    // international HOST was converted, while ResolveHost gets HOST as given.
    const std::string ascii = TIdStackLinux::HostToASCII(host);
    const std::string ip = GStack->ResolveHost(host, version, timeout);
    std::cout << ascii << " " << ip << "\n";
    return 0;
  } catch (const EIdSocketError& e) {
    std::cerr << "halyard resolve: " << host << ": " << e.what() << "\n";
    return 1;
  }
}

THalyardCommandRegistration GResolveCommand({"resolve", "resolve a host name through the stack",
                                             kUsage, RunResolve});

}  // namespace
