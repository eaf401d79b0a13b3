#pragma once

// The configuration file format of the client programs.
//
// A file holds the options of the command line, one a line:
//
//   # a comment (only with '#' in the first column)
//   cache-size = 1G          -> --cache-size=1G
//   no-atime                 -> --no-atime
//
// and tagged blocks for values that span lines, such as PEM texts; the
// content lines are taken exactly as read and joined without separators:
//
//   <ca>
//   -----BEGIN CERTIFICATE-----
//   ...
//   </ca>                    -> --ca=-----BEGIN CERTIFICATE-----...
//
// Names and values of settings are trimmed of blanks, tabs and newlines; a
// carriage return stays part of the line.  Blank lines and lines without a
// name give nothing.

#include <iosfwd>
#include <string>
#include <vector>

namespace velmora {

// The "--name[=value]" tokens of the file at `path`, in file order; an empty
// list when it cannot be opened.  Throws std::invalid_argument for a line
// that starts with '=' (inside a block too) and for text after a tag, and
// InvalidCommandLineParametersException for a closing tag of another name
// and for a block left open at the end of the file.
std::vector<std::string> ReadConfigEntries(const std::string& path);
// The same for a file the caller has opened.
std::vector<std::string> ReadConfigEntries(std::istream& file);

// The name of the tag that `line` is, once trimmed ("<ca>" gives "ca"), or
// empty text.  A tag followed by more text throws std::invalid_argument.
std::string MatchOpeningTag(const std::string& line);
std::string MatchClosingTag(const std::string& line);

// True for the options whose values are secrets: their values never go into
// a log line or an error message.
bool IsSecretOption(const std::string& name);

}  // namespace velmora
