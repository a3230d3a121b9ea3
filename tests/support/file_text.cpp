/*
 * Copies a file's whole stream buffer into a string, in binary mode so no bytes are translated.
 */
#include "tests/support/file_text.hpp"

#include <fstream>
#include <sstream>

namespace tarnel::test {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarnel::test
