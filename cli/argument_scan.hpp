#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace tarnel::cli {

struct ArgumentScan {
  // The words to parse, with "--" put in front of a trailing COMMAND list so that words in it
  // that look like options stay part of the list.
  std::vector<std::string> words;
  // The deepest command named in the words.
  const CLI::App* deepest = nullptr;
  // Whether any word follows that command's name.
  bool deepest_has_arguments = false;
};

// Walks the words (program name excluded) the way the parser will: into sub-commands, past
// options and their values, counting positionals.
ArgumentScan scan_arguments(const CLI::App& root, const Registry& registry,
                            std::vector<std::string> words);

}  // namespace tarnel::cli
