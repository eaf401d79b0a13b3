#pragma once

// JSON documents (nlohmann::json), with the parser and the serializer of the
// default document type compiled once, in base/json.cc.  Every unity batch
// that parsed or printed a document compiled them again under the
// sanitizers, about 2-3 s of processor time each, in some forty batches.
// Include this header rather than <nlohmann/json.hpp>: the declarations
// below keep the compiler from instantiating what base/json.cc already holds.
// Other document types (nlohmann::ordered_json) and inputs (streams) are
// instantiated where they are used, as before.

#include <string>

#include <nlohmann/json.hpp>

NLOHMANN_JSON_NAMESPACE_BEGIN
extern template class basic_json<>;
namespace detail {
extern template class serializer<basic_json<>>;
extern template class lexer<basic_json<>, iterator_input_adapter<std::string::const_iterator>>;
extern template class lexer<basic_json<>, iterator_input_adapter<const char*>>;
extern template class parser<basic_json<>, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<basic_json<>, iterator_input_adapter<const char*>>;
extern template class json_sax_dom_parser<basic_json<>>;
extern template class json_sax_dom_callback_parser<basic_json<>>;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END
