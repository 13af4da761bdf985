// halyard: diagnostics and protocol tools. Dispatches "halyard <command> ..." to the
// registered commands.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

#include <openssl/crypto.h>
#include <zlib.h>
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel.h"
#endif

#include "tools/Command.h"

namespace {

// A function-local static, so registrations made during static initialization in other source
// files find the map already built. It is keyed by name, so a second registration with the same
// name replaces the first.
std::map<std::string, THalyardCommand>& Registry() {
  static std::map<std::string, THalyardCommand> commands;
  return commands;
}

void PrintHelp(std::ostream& out) {
  out << "usage: halyard <command> [arguments]\n"
         "       halyard <command> --help\n"
         "       halyard --version\n\ncommands:\n";
  // Pads each name to a 12-column field: "ping" gets 8 spaces, while a name of 12 or more
  // characters gets just one.
  for (const THalyardCommand& c : HalyardCommands())
    out << "  " << c.Name << std::string(c.Name.size() < 12 ? 12 - c.Name.size() : 1, ' ')
        << c.Summary << "\n";
}

// The tool's version and the versions of the libraries it runs with (the loaded ones, which
// may be newer than the headers it was built against).
void PrintVersion(std::ostream& out) {
  out << "halyard " << HALYARD_VERSION << "\n"
      << OpenSSL_version(OPENSSL_VERSION) << "\n";
#ifdef HALYARD_HAVE_GNUTLS
  const std::string gnutls = SChannelLibraryVersion();
  // An empty version string is reported as the library not being found.
  out << "GnuTLS " << (gnutls.empty() ? "(library not found)" : gnutls) << "\n";
#else
  out << "GnuTLS (not built in)\n";
#endif
  out << "zlib " << zlibVersion() << "\n";
}

}  // namespace

THalyardCommandRegistration::THalyardCommandRegistration(THalyardCommand aCommand) {
  Registry()[aCommand.Name] = std::move(aCommand);
}

const std::vector<THalyardCommand>& HalyardCommands() {
  static std::vector<THalyardCommand> list;
  // Recopies the map only when its size differs from the cached list, in the map's key order, so
  // help lists commands alphabetically.
  if (list.size() != Registry().size()) {
    list.clear();
    for (const auto& [name, command] : Registry()) list.push_back(command);
  }
  return list;
}

std::string HalyardUserAgent() {
  return std::string("halyard/") + HALYARD_VERSION;
}

// Advances Index onto the value so the caller's loop resumes after it: with Args {"-n", "5"} and
// Index 0, it returns "5" and leaves Index at 1.
std::string OptionValue(const std::vector<std::string>& Args, size_t& Index) {
  if (Index + 1 >= Args.size()) throw EUsageError("option " + Args[Index] + " needs a value");
  return Args[++Index];
}

// Accepts base-10 numbers only. It rejects empty text, trailing characters ("5x"), negatives
// ("-3") and out-of-range values that set errno.
long ParseCount(const std::string& Option, const std::string& Text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(Text.c_str(), &end, 10);
  if (Text.empty() || *end != '\0' || v < 0 || errno != 0)
    throw EUsageError("option " + Option + " needs a non-negative number, not \"" + Text + "\"");
  return v;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    PrintHelp(std::cerr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintHelp(std::cout);
    return 0;
  }
  if (args[0] == "--version") {
    PrintVersion(std::cout);
    return 0;
  }
  auto it = Registry().find(args[0]);
  if (it == Registry().end()) {
    std::cerr << "halyard: unknown command \"" << args[0] << "\" (see halyard --help)\n";
    return 2;
  }
  const THalyardCommand& command = it->second;
  // Drops the command name so Run sees only its own arguments.
  args.erase(args.begin());
  // A --help or -h anywhere among the arguments shows usage instead of running, even where it
  // follows an option needing a value.
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    std::cout << command.Usage;
    return 0;
  }
  try {
    // Run's result becomes the exit status; usage errors exit 2 and other exceptions exit 1.
    return command.Run(args);
  } catch (const EUsageError& e) {
    // One line and a hint, as curl does; the full usage only on request.
    std::cerr << "halyard " << command.Name << ": " << e.Message() << "\n"
              << "try 'halyard " << command.Name << " --help'\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "halyard " << command.Name << ": " << e.what() << "\n";
    return 1;
  }
}
