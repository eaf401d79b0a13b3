#pragma once

// StatusServerPage: the base of every page of the embedded HTTP status
// server.  A page has a URI (one path component such as "/metrics") and a
// title, and answers every request whose first path component is its URI,
// with the rest of the path (the sub-path: empty or beginning with '/') as
// a parameter.
//
// How the status server drives a page:
//   - DispatchesRequests() true: the answer is DispatchRequest(sub-path, or
//     "/" when empty), which sets the content type itself.
//   - otherwise GetContentType(sub-path) picks the body operation: kHtml
//     gives GetHtmlHeader() + GetHtmlBody() + GetHtmlFooter(), kText
//     GetText(), kJson GetJson(), kBinary GetBinary().
//   - IsHidden() pages are served but left out of the landing menu;
//     IsListedInPathList() false keeps a page out of the landing page's list.
//
// Thread safety: the HTTP server runs requests on several worker threads, so
// every operation may run concurrently with itself and the others.  The base
// holds no mutable state; a page that keeps changing data guards it itself.
//
// Text that users or peers choose goes through EscapeHtml (base/text.h)
// before a page puts it into HTML.

#include <string>

namespace velmora {

class StatusServerPage {
 public:
  enum ContentType : int {
    kHtml = 0,    // "text/html"
    kText = 1,    // "text/plain"
    kJson = 2,    // "application/json"
    kBinary = 3,  // "application/octet-stream"
  };
  // The MIME type of a content type; "text/plain" for an unknown value.
  static const char* ContentTypeName(int content_type);

  // `uri` begins with '/'.
  StatusServerPage(std::string uri, std::string title);
  virtual ~StatusServerPage();
  StatusServerPage(const StatusServerPage&) = delete;
  StatusServerPage& operator=(const StatusServerPage&) = delete;

  // Base: false.
  virtual bool DispatchesRequests() const;
  // Base: content type "text/plain" and "DispatchRequest used but not
  // implemented".  `content_type` may be null.
  virtual std::string DispatchRequest(const std::string& sub_path, std::string* content_type);
  // The frame's head, built from GetTitle and GetCss; ends with a line feed.
  virtual std::string GetHtmlHeader() const;
  // "</body></html>".
  virtual std::string GetHtmlFooter() const;
  virtual std::string GetTitle() const;
  virtual std::string GetUri() const;
  // The common style sheet; pages that extend it append their rules to it.
  virtual std::string GetCss() const;
  // Base: kHtml.
  virtual ContentType GetContentType(const std::string& sub_path);
  // The body operations; the base answers empty bodies.
  virtual std::string GetHtmlBody(const std::string& sub_path);
  virtual std::string GetText(const std::string& sub_path);
  virtual std::string GetJson(const std::string& sub_path);
  virtual std::string GetBinary(const std::string& sub_path);
  // Base: false.
  virtual bool IsHidden() const;
  // Base: true.
  virtual bool IsListedInPathList() const;

 private:
  const std::string uri_;
  const std::string title_;
};

}  // namespace velmora
