#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace CLI {
class App;
}

namespace tarnel::cli {

// What every command gets once the command line has been parsed.
struct Invocation {
  // Absolute; every socket and file the client uses lies below it.
  std::filesystem::path vm_root;
  // --json: JSON results, newline-delimited JSON events for streaming commands.
  bool json = false;
};

// Runs a parsed command and yields its exit status, or the failure to report.
using Action = std::function<boost::asio::awaitable<common::Result<int>>(Invocation)>;

// One daemon request: the method and its params object. Whether the reply streams output that
// --json prints as events is the method catalogue's to say.
struct RuntimeRequest {
  std::string method;
  nlohmann::json params = nlohmann::json::object();
};

// Filled while the command tree is declared.
struct Registry {
  // The action of each leaf command.
  std::map<const CLI::App*, Action> actions;
  // Commands that end in a trailing COMMAND list, with the number of positionals before it.
  // Once the list starts, every remaining word is its own, even one that looks like an option.
  std::map<const CLI::App*, std::size_t> trailing_lists;
};

}  // namespace tarnel::cli
