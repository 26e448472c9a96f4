#include "QNCommandLine.h"

#include "QNSignalGuard.h"
#include "QNToolError.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

void reportError(const std::string &where, const std::string &message) {
  // A reader that went away (`| head`) wanted no more, words included.
  if (!QNSignalGuard::brokenPipe()) {
    std::fprintf(stderr, "%s: error: %s\n", where.c_str(), message.c_str());
  }
}

// How many single-letter edits (insert, delete, replace, swap of neighbours) turn a into b.
size_t editDistance(const std::string &a, const std::string &b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) {
    d[i][0] = i;
  }
  for (size_t j = 0; j <= b.size(); ++j) {
    d[0][j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known word nearest to what was typed, when it is near enough to be a slip of the hand.
std::string nearest(const std::string &typed, const std::vector<std::string> &known) {
  std::string best;
  size_t best_distance = std::max<size_t>(2, typed.size() / 3) + 1;
  for (const std::string &word : known) {
    const size_t distance = editDistance(typed, word);
    if (distance < best_distance) {
      best = word;
      best_distance = distance;
    }
  }
  return best;
}

// Every spelling of the command's options: "--seconds", "-s".
std::vector<std::string> optionNames(const CLI::App &command) {
  std::vector<std::string> names;
  for (const CLI::Option *option : command.get_options([](const CLI::Option *) { return true; })) {
    for (const std::string &name : option->get_lnames()) {
      names.push_back("--" + name);
    }
    for (const std::string &name : option->get_snames()) {
      names.push_back("-" + name);
    }
  }
  return names;
}

} // namespace

QNCommandLine::QNCommandLine(std::string program, std::string description)
    : m_program(std::move(program)), m_app(std::move(description), m_program) {
  m_app.require_subcommand(1);
  m_app.set_version_flag("--version", m_program + " " + DRIFTEL_VERSION);
}

void QNCommandLine::add(std::unique_ptr<QNCommand> command) {
  CLI::App *subcommand = m_app.add_subcommand(command->name(), command->summary());
  command->configure(*subcommand);
  m_subcommands.push_back(subcommand);
  m_commands.push_back(std::move(command));
}

std::string QNCommandLine::suggestion(const std::vector<std::string> &arguments) const {
  const CLI::App *chosen = nullptr;
  for (const CLI::App *subcommand : m_subcommands) {
    if (subcommand->parsed()) {
      chosen = subcommand;
    }
  }
  if (chosen == nullptr) {
    // No command was recognised: the first word that is no option is the one mistyped.
    std::vector<std::string> names;
    for (const CLI::App *subcommand : m_subcommands) {
      names.push_back(subcommand->get_name());
    }
    for (const std::string &argument : arguments) {
      if (!argument.empty() && argument.front() != '-') {
        const std::string match = nearest(argument, names);
        return match.empty() ? std::string() : " (did you mean '" + match + "'?)";
      }
    }
    return {};
  }
  const std::vector<std::string> names = optionNames(*chosen);
  for (const std::string &extra : chosen->remaining()) {
    if (extra.size() > 1 && extra.front() == '-') {
      const std::string typed = extra.substr(0, extra.find('='));
      const std::string match = nearest(typed, names);
      if (!match.empty()) {
        return " (did you mean " + match + "?)";
      }
    }
  }
  return {};
}

int QNCommandLine::run(int argc, char **argv) {
  try {
    m_app.parse(argc, argv);
  } catch (const CLI::CallForHelp &help) {
    return m_app.exit(help);
  } catch (const CLI::CallForAllHelp &help) {
    return m_app.exit(help);
  } catch (const CLI::CallForVersion &version) {
    return m_app.exit(version);
  } catch (const CLI::ParseError &error) {
    std::string where = m_program;
    for (const CLI::App *subcommand : m_app.get_subcommands()) {
      where += " " + subcommand->get_name();
    }
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string message = error.what();
    if (where == m_program) {
      // No command was recognised: name the word that was meant as one.
      for (const std::string &argument : arguments) {
        if (!argument.empty() && argument.front() != '-') {
          message = "unknown command '" + argument + "'";
          break;
        }
      }
    }
    reportError(where, message + suggestion(arguments) + " (see '" + where + " --help')");
    for (size_t i = 0; i < m_commands.size(); ++i) {
      if (m_subcommands[i]->parsed()) {
        return m_commands[i]->usageErrorStatus();
      }
    }
    return 2;
  }
  for (size_t i = 0; i < m_commands.size(); ++i) {
    if (!m_subcommands[i]->parsed()) {
      continue;
    }
    const std::string where = m_program + " " + m_commands[i]->name();
    try {
      return m_commands[i]->run();
    } catch (const QNUsageError &error) {
      reportError(where, std::string(error.what()) + " (see '" + where + " --help')");
      return m_commands[i]->usageErrorStatus();
    } catch (const QNToolError &error) {
      reportError(where, error.what());
    } catch (const std::exception &error) {
      reportError(where, std::string("unexpected failure: ") + error.what());
    }
    // Cleaned up and said so: a run a signal stopped ends by that signal, so the shell that
    // started it (a loop, a pipeline) knows it was stopped.
    QNSignalGuard::endIfInterrupted();
    return 1;
  }
  return 2;
}
