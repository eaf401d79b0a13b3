#pragma once

// Readers of what an external object store answers, and of the URLs that
// name it, for the external-location file.  Every input comes from outside
// (the store, the metadata service): nothing here asserts, each function
// answers with nothing (or an empty text) for what it cannot read.
// Stateless and reentrant.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// A Content-Length value: the decimal number after leading white space (and
// an optional '+'), read up to the first non-digit.  Nothing when there is
// no digit or the number does not fit 63 bits.
std::optional<int64_t> ParseContentLength(const std::string& value);

// The first byte of a Content-Range value ("bytes 100-199/1000"); nothing
// when the value has no "bytes <first>-".
std::optional<int64_t> ContentRangeStart(const std::string& value);

// " error code: <Code> message: <Message>" of an object store's XML error
// body (Error.Code, Error.Message); empty when the body is no such document.
std::string ParseExternalLocationError(const std::string& body);

// The text before the URL's first '?'.
std::string UrlWithoutQuery(const std::string& url);

// A bucket URL as it may be shown: without its query and without user
// information before the host.
std::string BucketUrlForDisplay(const std::string& bucket_url);

}  // namespace velmora
