// Draws the download bar on standard error the way `kivo receive` does, then leaves it
// unfinished: "bar_demo shown" or "bar_demo hidden". With "wait" it prints "waiting" above the
// bar and stays until its input ends.
#include "cli/src/progress_bar.hpp"
#include "cli/src/transfer_output.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "shown";
  auto made = kivo::cli::bar(kivo::cli::download_template, mode == "hidden");
  if (!made) {
    std::cerr << made.error().report() << "\n";
    return 1;
  }
  auto bar = std::move(*made);
  bar->set_length(1000);
  bar->set_position(500);
  bar->println("a line above");
  if (argc > 2 && std::string(argv[2]) == "wait") {
    bar->println("waiting");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  // Released unfinished: the bar takes itself off the terminal.
  bar.reset();
  std::cout << "end" << std::endl;
  return 0;
}
