#pragma once

// Real journal files for tests of the journal readers: the entries are
// written in the journal export format and turned into a journal file by
// systemd-journal-remote, in a temporary directory of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/exec.h"

namespace velmora::testing_support {

// Makes a temporary directory named after `prefix` and writes
// "<dir>/journal/remote.journal" from `export_text`.  On success `*dir` is the
// directory; the journal readers are pointed at "<dir>/journal".
inline ::testing::AssertionResult WriteJournalFiles(const std::string& prefix,
                                                    const std::string& export_text,
                                                    std::string* dir) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return ::testing::AssertionFailure() << "mkdtemp failed for " << pattern;
  }
  *dir = pattern;
  std::error_code error;
  std::filesystem::create_directory(*dir + "/journal", error);
  if (error) {
    return ::testing::AssertionFailure()
           << "cannot create " << *dir << "/journal: " << error.message();
  }
  const std::string export_file = *dir + "/entries.export";
  std::ofstream(export_file) << export_text;
  const ExecResult result =
      ExecAndGetOutput({"/usr/lib/systemd/systemd-journal-remote",
                        "--output=" + *dir + "/journal/remote.journal", export_file},
                       60);
  if (result.status != 0) {
    return ::testing::AssertionFailure()
           << "systemd-journal-remote failed (" << result.status << "): " << result.error;
  }
  return ::testing::AssertionSuccess();
}

inline void RemoveJournalFiles(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace velmora::testing_support
