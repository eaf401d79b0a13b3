/*
 * Splits a "host:port" text and reports failures as strings instead of exceptions. The port is
 * parsed before the brackets are checked, so "[::1]" is split at its second colon and fails on the
 * port text "1]", not on a missing port.
 */
#include "net/host_port.h"

#include <stdexcept>

namespace velmora {

namespace {

constexpr unsigned long kLargestPort = 65535;

// The port, or the reason it is not one.
std::expected<uint16_t, std::string> ParsePortText(const std::string& piece) {
  size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(piece, &used, 10);
  } catch (const std::invalid_argument& e) {
    return std::unexpected("Could not parse invalid value " + piece + ": " + e.what());
  } catch (const std::out_of_range& e) {
    return std::unexpected("Could not parse value " + piece + ": " + e.what());
  }
  // Must precede the cast, which would turn 65536 into 0. It also catches "-1", which std::stoul
  // wraps to a huge value.
  if (value > kLargestPort) {
    return std::unexpected("max: " + std::to_string(kLargestPort) + " value: " + piece);
  }
  if (used != piece.size()) {
    return std::unexpected("Could only parse value " + piece + " up to position " +
                           std::to_string(used));
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::expected<std::pair<std::string, uint16_t>, std::string> ParseHostPort(
    const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(text + " doesn't contain a ':'");
  }
  const auto port = ParsePortText(text.substr(colon + 1));
  if (!port) {
    return std::unexpected("Failed to parse " + text + ":" + port.error());
  }
  if (!text.empty() && text.front() == '[') {
    if (colon < 2 || text[colon - 1] != ']') {
      return std::unexpected("Failed to parse " + text + ": Not a valid IPv6 (missing ])");
    }
    // For "[::1]:7861" the last colon is at 5, so 3 characters from index 1 give "::1".
    return std::make_pair(text.substr(1, colon - 2), *port);
  }
  return std::make_pair(text.substr(0, colon), *port);
}

}  // namespace velmora
