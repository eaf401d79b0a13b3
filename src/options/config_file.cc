#include "options/config_file.h"

#include <fstream>
#include <istream>
#include <stdexcept>
#include <string>

#include "base/exceptions.h"
#include "base/text.h"

namespace velmora {
namespace {

// A tag is "<" + name + ">" (opening) or "</" + name + ">" (closing) making
// up the whole trimmed line.  A name has no blank and no '<' (and an opening
// name does not start with '/'); it may hold '>', so the tag ends at the last
// '>' before the first blank or '<'.  Text after the tag is an error.
// `secret_context`: the line is inside a block of key material, so nothing
// after the tag is shown.
std::string MatchTag(const std::string& line, bool closing, bool secret_context = false) {
  const std::string text = TrimWhitespace(line);
  const size_t name_start = closing ? 2 : 1;
  if (text.size() <= name_start + 1 || text[0] != '<' || (closing && text[1] != '/')) {
    return "";
  }
  if (!closing && text[1] == '/') {
    return "";
  }
  const size_t name_limit = text.find_first_of(" <", name_start);
  const std::string candidates = text.substr(0, name_limit);
  const size_t tag_end = candidates.rfind('>');
  if (tag_end == std::string::npos || tag_end <= name_start) {
    return "";
  }
  const std::string name = text.substr(name_start, tag_end - name_start);
  const std::string rest = text.substr(tag_end + 1);
  if (!rest.empty()) {
    // The rest of a key or bundle line is key material.
    throw std::invalid_argument("No text after tag '" + name + "' allowed: " +
                                (secret_context || IsSecretOption(name) ? "(hidden)" : rest));
  }
  return name;
}

}  // namespace

bool IsSecretOption(const std::string& name) {
  return name == "key" || name == "pkcs12" || name == "key-passphrase" ||
         name == "pkcs12-passphrase" || name == "minidump_upload.secret_access_key";
}

std::string MatchOpeningTag(const std::string& line) { return MatchTag(line, false); }

std::string MatchClosingTag(const std::string& line) { return MatchTag(line, true); }

std::vector<std::string> ReadConfigEntries(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    return {};
  }
  return ReadConfigEntries(file);
}

std::vector<std::string> ReadConfigEntries(std::istream& file) {
  std::vector<std::string> tokens;
  // The name of the open block (empty outside a block) and its token so far.
  std::string block_name;
  std::string pending;
  std::string line;
  int line_number = 0;
  while (std::getline(file, line)) {
    ++line_number;
    // Every line of a key or bundle block is key material: an error about
    // one names the line, never its text.
    const bool secret_block = !block_name.empty() && IsSecretOption(block_name);
    if (secret_block && !line.empty() && line[0] == '=') {
      throw std::invalid_argument("No key found in: line " + std::to_string(line_number) +
                                  " of block '" + block_name + "'");
    }
    const auto [name, value] = SplitKeyValue(line);
    if (!block_name.empty()) {
      const std::string closing = MatchTag(line, /*closing=*/true, secret_block);
      if (closing.empty()) {
        pending += line;
      } else if (closing != block_name) {
        throw InvalidCommandLineParametersException("Closing tag '" + closing +
                                                    "' does not match opening tag: " + block_name);
      } else {
        tokens.push_back(pending);
        pending.clear();
        block_name.clear();
      }
      continue;
    }
    if (!line.empty() && line[0] == '#') {
      continue;
    }
    const std::string opening = MatchOpeningTag(line);
    if (!opening.empty()) {
      block_name = opening;
      pending = "--" + opening + "=";
    } else if (!name.empty()) {
      tokens.push_back(value.empty() ? "--" + name : "--" + name + "=" + value);
    }
  }
  if (!block_name.empty()) {
    throw InvalidCommandLineParametersException("No closing tag found in config file for: " +
                                                block_name);
  }
  return tokens;
}

}  // namespace velmora
