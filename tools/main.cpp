// driftel: render a module library's output, and more, from the command line.
#include "QNCommandLine.h"
#include "QNRenderCommand.h"
#include "QNValidateCommand.h"

#include <memory>

int main(int argc, char **argv) {
  QNCommandLine commandLine("driftel", "Drives module libraries of the plug-in interface.");
  commandLine.add(std::make_unique<QNRenderCommand>());
  commandLine.add(std::make_unique<QNValidateCommand>());
  return commandLine.run(argc, argv);
}
