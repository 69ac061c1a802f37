#pragma once
// One way of reading a subcommand's arguments for every subcommand: CLI11
// does the parsing, and what it reports is turned into this tool's own lines
// so that help, usage errors and exit statuses look the same everywhere.
#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "tools/quarnelctl/subcommands.hpp"

namespace quarnel::ctl {

// Gives `app` (named like "quarnelctl publish") the house style:
// "usage:" in lower case, as the tool has always printed it.
void style(CLI::App& app);

// Parses `args` into `app`. Returns the exit status when the caller should
// stop: 0 after help or the version on standard output, 2 after a usage error
// on standard error ("quarnelctl publish: unknown option --x", then the
// help). Returns nothing when the arguments were accepted.
std::optional<int> parse(CLI::App& app, Args args);

// Prints "<prefix>: <why>" and the app's help on standard error; returns 2.
int usage_error(const CLI::App& app, const std::string& why);

}  // namespace quarnel::ctl
