/*
 * Holds the one compiled copy of the templates that base/json.h declares extern. The two lists
 * must match: a declaration there without its definition here can leave users of the header with
 * undefined symbols at link time.
 */
#include "base/json.h"

// The instantiations base/json.h declares, for every program and test.
NLOHMANN_JSON_NAMESPACE_BEGIN
template class basic_json<>;
namespace detail {
template class serializer<basic_json<>>;
template class lexer<basic_json<>, iterator_input_adapter<std::string::const_iterator>>;
template class lexer<basic_json<>, iterator_input_adapter<const char*>>;
template class parser<basic_json<>, iterator_input_adapter<std::string::const_iterator>>;
template class parser<basic_json<>, iterator_input_adapter<const char*>>;
template class json_sax_dom_parser<basic_json<>>;
template class json_sax_dom_callback_parser<basic_json<>>;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END
