#pragma once

// The options description "Internal Options": one option per tunable
// constant (except those whose name contains "featureManager"), named by the
// constant's key.  Only option-parsing code includes this header.
//
// The option parser adds this description to the options it parses but not
// to the help it prints.  A value given for a constant is written into it
// when the parsed variables_map is notified; constants that the parse was
// not given keep their current value (no default is stored for them), so
// parsing options again never undoes a value set since, e.g. by the
// registry's pushed configuration.

#include <optional>
#include <string>
#include <string_view>

namespace boost::program_options {
class options_description;
}  // namespace boost::program_options

namespace velmora {

// Created on first use with the option library's default line length.
boost::program_options::options_description& GetInternalOptionsDescription();

// The help text of the internal option named exactly `key`, empty for a name
// that is no option.  For code that only reads the help: it need not compile
// the option library's headers.
std::optional<std::string> InternalOptionHelp(std::string_view key);

}  // namespace velmora
