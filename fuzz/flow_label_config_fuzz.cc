// The RDMA flow-label setting: the parser agrees with a plain reading of
// the text (",'-separated pieces, each blanks, a sign and decimal digits,
// anything after them ignored), a list is never empty, and a list printed
// back as numbers parses to itself.

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "rdma/rdma_config.h"

namespace {

// One piece as a plain digit loop reads it; false for no digits, a value
// beyond 32 bits, or a negative one other than zero.
bool ReadFlowLabelPiece(const std::string& piece, uint32_t* label) {
  size_t i = 0;
  // strtoul stops at the text's first NUL.
  while (i < piece.size() && piece[i] != '\0' && std::isspace(static_cast<unsigned char>(piece[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
  uint64_t value = 0;
  size_t digits = 0;
  while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') {
    value = value * 10 + static_cast<uint64_t>(piece[i++] - '0');
    if (value > UINT32_MAX) return false;
    ++digits;
  }
  if (digits == 0 || (negative && value != 0)) return false;
  *label = static_cast<uint32_t>(value);
  return true;
}

// The labels of a valid list, or none at all.
std::vector<uint32_t> ReadFlowLabelList(const std::string& text, bool* valid) {
  std::vector<uint32_t> labels;
  *valid = !text.empty();
  size_t start = 0;
  while (*valid && start < text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string::npos ? text.size() : comma;
    uint32_t label = 0;
    *valid = ReadFlowLabelPiece(text.substr(start, end - start), &label);
    labels.push_back(label);
    start = comma == std::string::npos ? text.size() : comma + 1;
  }
  if (!*valid) labels.clear();
  return labels;
}

}  // namespace

VELMORA_FUZZ_TARGET(flow_label_config) {
  using velmora::rdma::FlowLabelConfig;
  using velmora::rdma::FlowLabelMode;
  using velmora::rdma::ParseFlowLabelConfig;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const FlowLabelConfig config = ParseFlowLabelConfig(text);
  if (text == "disabled" || text == "random") {
    VELMORA_FUZZ_CHECK(flow_label_config,
                       config.mode == (text == "random" ? FlowLabelMode::Random
                                                        : FlowLabelMode::Disabled),
                       text);
    VELMORA_FUZZ_CHECK(flow_label_config, config.labels.empty(), text);
    return 0;
  }
  bool valid = false;
  const std::vector<uint32_t> expected = ReadFlowLabelList(text, &valid);
  VELMORA_FUZZ_CHECK(flow_label_config,
                     config.mode == (valid ? FlowLabelMode::List : FlowLabelMode::Disabled), text);
  VELMORA_FUZZ_CHECK(flow_label_config, config.labels == expected, text);
  VELMORA_FUZZ_CHECK(flow_label_config, config.mode != FlowLabelMode::List || !config.labels.empty(),
                     text);
  if (config.mode == FlowLabelMode::List) {
    std::string printed;
    for (uint32_t label : config.labels) printed += std::to_string(label) + ",";
    VELMORA_FUZZ_CHECK(flow_label_config, ParseFlowLabelConfig(printed) == config, printed);
  }
  return 0;
}
