/*
 * Turns text from an external store into plain values, and gives an empty result for text it
 * cannot read. Two parsers take a decimal number from a header value, one reads an XML error body,
 * and two helpers shorten a URL, the display form starting from the query-free one.
 */
#include "file/external_answer.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <cstdint>
#include <exception>
#include <sstream>

namespace velmora {
namespace {

// std::tolower is undefined for negative values, hence the cast through unsigned char.
std::string LowerCaseText(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string ParseExternalLocationError(const std::string& body) {
  if (body.empty()) return "";
  try {
    std::istringstream in(body);
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree);
    // get throws when a field is absent, so well-formed XML of another shape also ends in the
    // empty text.
    return " error code: " + tree.get<std::string>("Error.Code") + " message: " +
           tree.get<std::string>("Error.Message");
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<int64_t> ParseContentLength(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  int64_t value = 0;
  size_t digits = 0;
  // The header's number has no width of its own: a whole object of 2 GiB
  // or more, sent for a range at 0, announces its full length.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    const int digit = text[i] - '0';
    // Tested before multiplying, so the next line cannot overflow.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

std::optional<int64_t> ContentRangeStart(const std::string& value) {
  // Lower-casing keeps the length, so the index also fits value.
  const size_t bytes = LowerCaseText(value).find("bytes");
  if (bytes == std::string::npos) return std::nullopt;
  size_t i = bytes + 5;
  while (i < value.size() && value[i] == ' ') ++i;
  int64_t start = 0;
  size_t digits = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i, ++digits) {
    if (start > (INT64_MAX - 9) / 10) return std::nullopt;
    start = start * 10 + (value[i] - '0');
  }
  if (digits == 0 || i >= value.size() || value[i] != '-') return std::nullopt;
  return start;
}

std::string BucketUrlForDisplay(const std::string& bucket_url) {
  std::string url = UrlWithoutQuery(bucket_url);
  const size_t scheme = url.find("://");
  const size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t path = url.find('/', host_start);
  const size_t at = url.rfind('@', path == std::string::npos ? url.size() : path);
  if (at != std::string::npos && at >= host_start) url.erase(host_start, at + 1 - host_start);
  return url;
}

std::string UrlWithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace velmora
