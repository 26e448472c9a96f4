#include "QNCommandLine.h"

#include "QNToolError.h"

#include <cstdio>
#include <exception>

namespace {
void reportError(const std::string &where, const std::string &message) {
  std::fprintf(stderr, "%s: error: %s\n", where.c_str(), message.c_str());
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
    reportError(where, std::string(error.what()) + " (see '" + where + " --help')");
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
    return 1;
  }
  return 2;
}
