#pragma once
// The command registry of the halyard tool: each tools/cmd_*.cpp registers its commands
// with a static THalyardCommandRegistration.
#include <functional>
#include <string>
#include <vector>

#include "platform/Exception.h"

// A wrong command line: main prints the message and a hint to --help, and exits 2.
HALYARD_DECLARE_EXCEPTION(EUsageError, Exception);

struct THalyardCommand {
  std::string Name;     // first word after "halyard"
  std::string Summary;  // one line for "halyard --help"
  std::string Usage;    // full usage text for "halyard NAME --help"
  // Runs with the arguments after the command name; returns the exit status.
  std::function<int(const std::vector<std::string>& Args)> Run;
};

// All registered commands, sorted by name.
const std::vector<THalyardCommand>& HalyardCommands();
// Registers a command; use one static instance per command.
struct THalyardCommandRegistration {
  explicit THalyardCommandRegistration(THalyardCommand aCommand);
};

// "halyard/<version>", the version being the project's (the one --version prints): the user
// agent of the tool's requests unless -A gives another.
std::string HalyardUserAgent();

// Helpers for argument parsing: the value after an option, and a non-negative integer.
std::string OptionValue(const std::vector<std::string>& Args, size_t& Index);
long ParseCount(const std::string& Option, const std::string& Text);
