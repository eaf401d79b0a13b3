/*
 * Renders the tails of two files as one HTML page. ReadFileTail returns open, seek and read
 * failures as text, so a file that cannot be read leaves the rest of the page intact. GetHtmlBody
 * calls it once per file and escapes the result.
 */
#include "util/nfs_status_page.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/text.h"

namespace velmora {
namespace {

struct FileCloser {
  // unique_ptr skips its deleter for a null pointer, so a failed fopen never gets here.
  void operator()(FILE* file) const { fclose(file); }
};

std::string ReadFailure(const std::string& file_name, int error) {
  return "Failed to read from file \"" + file_name + "\": " + ErrnoToString(error);
}

}  // namespace

std::string ReadFileTail(const std::string& file_name, int64_t limit) {
  std::unique_ptr<FILE, FileCloser> file(fopen(file_name.c_str(), "re"));
  if (file == nullptr) {
    return "Could not open file \"" + file_name + "\"";
  }
  std::string text;
  if (fseeko(file.get(), 0, SEEK_END) != 0) {
    return text + ReadFailure(file_name, errno);
  }
  const int64_t size = ftello(file.get());
  if (size < 0) {
    return text + ReadFailure(file_name, errno);
  }
  text += "\"" + file_name + "\"";
  // With a size of 60005 and a limit of 51200 the read starts at byte 8805; a file of exactly
  // 51200 bytes is read from 0.
  const int64_t start = limit < size ? size - limit : 0;
  if (fseeko(file.get(), start, SEEK_SET) != 0) {
    return text + ReadFailure(file_name, errno);
  }
  if (limit < size) {
    text += ", last " + std::to_string(limit) + " of " + std::to_string(size);
  } else {
    text += ", " + std::to_string(size);
  }
  text += " bytes:\n\n";

  std::string content;
  char buffer[8192];
  for (;;) {
    const size_t read = fread(buffer, 1, sizeof(buffer), file.get());
    content.append(buffer, read);
    // A short read means end of file or an error, and only ferror tells which. 51200 bytes take
    // six full buffers and a seventh read of 2048.
    if (read < sizeof(buffer)) {
      if (ferror(file.get()) != 0) {
        // Saved first, because the string work below may change errno.
        const int error = errno;
        // Whole lines read so far are kept, each ending with a newline.
        const size_t last_newline = content.rfind('\n');
        // If "a\nb" was read before the error, "a\n" is kept and the message starts on its own
        // line.
        text += last_newline == std::string::npos ? "" : content.substr(0, last_newline + 1);
        return text + ReadFailure(file_name, error);
      }
      break;
    }
  }
  text += content;
  if (!content.empty() && content.back() != '\n') {
    text += '\n';
  }
  return text;
}

NfsStatusPage::NfsStatusPage() : NfsStatusPage(kConfigFile, kLogFile) {}

NfsStatusPage::NfsStatusPage(std::string config_file, std::string log_file)
    : StatusServerPage("/nfs", "NFS"),
      config_file_(std::move(config_file)),
      log_file_(std::move(log_file)) {}

// Escaping comes after the tail is cut, so the limit counts raw file bytes, and file names and
// error messages are escaped too.
std::string NfsStatusPage::GetHtmlBody(const std::string& /*sub_path*/) {
  // The files' text is shown, never taken as markup.
  return "<h2>NFS Gateway - Ganesha Config and Log</h2>"
         "<p><b>Note: </b>"
         "This status page only reads files from default paths. "
         "The files shown may not be the ones used by this actual instance "
         " of the NFS gateway.</p>"
         "<h3>Configuration file:</h3>\n<pre>" +
         EscapeHtml(ReadFileTail(config_file_, kTailBytes)) +
         "</pre>\n\n"
         "<h3>Log file:</h3>\n<pre>" +
         EscapeHtml(ReadFileTail(log_file_, kTailBytes)) + "</pre>";
}

bool NfsStatusPage::IsHidden() const { return true; }

}  // namespace velmora
