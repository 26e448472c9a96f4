// driftel-relay serve PORT | connect PORT -- COMMAND... (see QNRelay.h).
#include "QNRelay.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char **argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  // Called only after a size check below, so words.at(1) exists; text that is no number gives 0.
  const auto port = [&]() { return std::atoi(words.at(1).c_str()); };
  if (words.size() == 2 && words[0] == "serve") {
    return QNRelay::serve(port());
  }
  // Four words at least: the subcommand, the port, "--" and a command of one word or more, all
  // passed on after "--".
  if (words.size() >= 4 && words[0] == "connect" && words[2] == "--") {
    return QNRelay::connect(port(), std::vector<std::string>(words.begin() + 3, words.end()));
  }
  std::fprintf(stderr, "usage: driftel-relay serve PORT | connect PORT -- COMMAND...\n");
  return 2;
}
