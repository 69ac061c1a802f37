#include "tools/quarnelctl/cli.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quarnel::ctl {

namespace {

const CLI::App& root_of(const CLI::App& app) {
  const CLI::App* at = &app;
  while (at->get_parent() != nullptr) at = at->get_parent();
  return *at;
}

// The deepest subcommand the words chose, whose help fits the mistake.
const CLI::App& chosen(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return chosen(*sub);
  return app;
}

// Names what CLI11 could not place: an option it does not know, a word
// where a subcommand was expected, or a word too many.
std::string explain_extra(const CLI::App& app, const std::string& extra) {
  if (extra.starts_with('-')) return fmt::format("unknown option {}", extra.substr(0, extra.find('=')));
  if (!app.get_subcommands([](const CLI::App*) { return true; }).empty() && app.get_subcommands().empty()) {
    return fmt::format("unknown command {}", extra);
  }
  return fmt::format("unexpected argument {}", extra);
}

std::string explain(const CLI::App& app, const CLI::ParseError& e) {
  const CLI::App& at = chosen(app);
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr || dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    // Any subcommand on the way may hold the words left over.
    for (const CLI::App* a = &at; a != nullptr; a = a->get_parent()) {
      auto rest = a->remaining();
      if (!rest.empty()) return explain_extra(*a, rest.front());
    }
  }
  std::string what = e.what();
  // "--endpoint: 1 required TEXT missing" is CLI11's way to say an option
  // came last without its value.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && what.find(" required ") != std::string::npos) {
    return fmt::format("{} needs a value", what.substr(0, what.find(':')));
  }
  return what;
}

}  // namespace

void style(CLI::App& app) {
  app.get_formatter()->label("Usage", "usage");
  app.get_formatter()->column_width(28);
}

int usage_error(const CLI::App& app, const std::string& why) {
  // The root's help follows the words down to the subcommand they chose.
  const CLI::App& root = root_of(app);
  std::string help = root.help();
  std::fprintf(stderr, "%s: %s\n%s", root.get_name().c_str(), why.c_str(), help.c_str());
  return 2;
}

std::optional<int> parse(CLI::App& app, Args args) {
  // CLI11 takes the words last to first.
  std::vector<std::string> words(args.rbegin(), args.rend());
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    std::string help = app.help();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(app, explain(app, e));
  }
  return std::nullopt;
}

}  // namespace quarnel::ctl
