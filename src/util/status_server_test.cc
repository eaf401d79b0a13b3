/*
 * Tests the status server from single calls up to real HTTP requests. FakePage answers with its
 * URI and the sub-path it received, so a reply shows how the path was split. The fixture registers
 * four such pages and covers dispatch, registration and menus. The later tests run threads against
 * the server, and gates hold a request inside a page while another thread removes it. In these
 * tests the pages stay alive until they are unregistered or the server has no more callers.
 */
#include "util/status_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include "base/json.h"
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"
#include "util/http_server.h"
#include "util/status_server_page.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;

// A page whose answers name the page and the sub-path it was given.
class FakePage : public StatusServerPage {
 public:
  FakePage(const std::string& uri, const std::string& title, ContentType kind = kHtml,
           bool hidden = false, bool listed = true)
      : StatusServerPage(uri, title), kind_(kind), hidden_(hidden), listed_(listed) {}

  // Called before the body operation, which depends on its result, so the sub-path is recorded
  // even when the body then throws.
  ContentType GetContentType(const std::string& sub_path) override {
    Record(sub_path);
    return kind_;
  }
  std::string GetHtmlBody(const std::string& sub_path) override { return Answer("html", sub_path); }
  std::string GetText(const std::string& sub_path) override { return Answer("text", sub_path); }
  std::string GetJson(const std::string& sub_path) override { return Answer("json", sub_path); }
  std::string GetBinary(const std::string& sub_path) override { return Answer("binary", sub_path); }
  bool IsHidden() const override { return hidden_; }
  bool IsListedInPathList() const override { return listed_; }

  std::string last_sub_path() {
    // Over HTTP the page runs on a server thread while the test reads here, so the string is
    // copied out under the lock.
    MutexLock lock(&mutex_);
    return last_sub_path_;
  }

 private:
  void Record(const std::string& sub_path) {
    MutexLock lock(&mutex_);
    last_sub_path_ = sub_path;
  }
  std::string Answer(const char* form, const std::string& sub_path) {
    // Lets a test make any of the four body operations fail by asking for this sub-path.
    if (sub_path == "/throw") throw std::runtime_error("broken page");
    return std::string(form) + " of " + GetUri() + " for [" + sub_path + "]";
  }

  const ContentType kind_;
  const bool hidden_;
  const bool listed_;
  Mutex mutex_;
  std::string last_sub_path_ GUARDED_BY(mutex_);
};

// The expected HTML reply, built from the page's own header and footer so that these tests do not
// depend on the style sheet.
std::string Frame(const StatusServerPage& page, const std::string& body) {
  return page.GetHtmlHeader() + body + page.GetHtmlFooter();
}

class StatusServerTest : public ::testing::Test {
 protected:
  // The null entry checks that RegisterAll skips nulls instead of treating them as the fatal case
  // that Register does.
  void SetUp() override { server_.RegisterAll({&root_, nullptr, &internal_, &metrics_, &a_}); }

  FakePage root_{"/", "Client Status", StatusServerPage::kHtml, true};
  FakePage internal_{"/internal", "Client Status", StatusServerPage::kHtml, true};
  FakePage metrics_{"/metrics", "Metrics"};
  FakePage a_{"/a", "A page", StatusServerPage::kText};
  // Declared last and so destroyed first: tests may leave pages registered, since the pages
  // outlive the server.
  StatusServer server_;
};

TEST_F(StatusServerTest, DispatchesByTheFirstPathSegment) {
  struct Case {
    std::string path;
    FakePage* page;
    std::string sub_path;
  };
  // The split is at the second slash: "/metrics/json" gives the page "/metrics" and the sub-path
  // "/json", while "/metrics/" leaves "/". In "//json" the first segment is just "/", which is how
  // the root page gets a sub-path at all.
  const Case cases[] = {
      {"/", &root_, ""},
      {"/internal", &internal_, ""},
      {"/metrics/json", &metrics_, "/json"},
      {"/metrics/", &metrics_, "/"},
      {"/a/b/c", &a_, "/b/c"},
      // The JSON form of the page at "/".
      {"//json", &root_, "/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string content_type = "unset";
    const std::string reply = server_.HandleRequest(c.path, &content_type);
    // An empty sub-path is also the recorder's initial value, so this check alone would not show
    // that the page was called; the reply compared below names the page and the sub-path too.
    EXPECT_EQ(c.page->last_sub_path(), c.sub_path);
    // The page at "/a" is the only text page of the fixture, so its answer comes without the HTML
    // frame.
    if (c.page == &a_) {
      EXPECT_EQ(content_type, "text/plain");
      EXPECT_EQ(reply, "text of /a for [" + c.sub_path + "]");
    } else {
      EXPECT_EQ(content_type, "text/html");
      EXPECT_EQ(reply, Frame(*c.page, "html of " + c.page->GetUri() + " for [" + c.sub_path + "]"));
    }
  }
}

TEST_F(StatusServerTest, UnknownPathsAreAnsweredAsPlainText) {
  // The root page is registered but is no fallback: "/json" is looked up as a page of its own. The
  // reply names the first segment only, so "/nosuch/deeper" reports "/nosuch", and an empty path
  // leaves nothing before the space.
  const std::pair<std::string, std::string> cases[] = {
      {"/json", "/json not found"},
      {"/nosuch/deeper", "/nosuch not found"},
      {"", " not found"},
      {"nosuch", "nosuch not found"},
  };
  for (const auto& [path, reply] : cases) {
    std::string content_type = "unset";
    EXPECT_EQ(server_.HandleRequest(path, &content_type), reply);
    EXPECT_EQ(content_type, "text/plain");
  }
  // With an empty directory the path does not matter and the other message is given.
  StatusServer empty;
  std::string content_type = "unset";
  EXPECT_EQ(empty.HandleRequest("/metrics", &content_type), "No pages registered");
  EXPECT_EQ(content_type, "text/plain");
  // No place for the type: the text alone.
  EXPECT_EQ(server_.HandleRequest("/nosuch", nullptr), "/nosuch not found");
}

TEST(StatusServerContentTest, EachContentKindHasItsTypeAndBody) {
  struct Case {
    StatusServerPage::ContentType kind;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {StatusServerPage::kText, "text/plain", "text of /p for [/x]"},
      {StatusServerPage::kJson, "application/json", "json of /p for [/x]"},
      {StatusServerPage::kBinary, "application/octet-stream", "binary of /p for [/x]"},
  };
  for (const Case& c : cases) {
    // A fresh page and server for each kind, so "/p" is free every time. The page is declared
    // first and therefore outlives the server.
    FakePage page("/p", "P", c.kind);
    StatusServer server;
    server.Register(&page);
    std::string content_type;
    EXPECT_EQ(server.HandleRequest("/p/x", &content_type), c.body);
    EXPECT_EQ(content_type, c.content_type);
  }
  // A page with the base operations only: the frame around an empty body.
  StatusServerPage plain("/plain", "Plain");
  StatusServer server;
  server.Register(&plain);
  std::string content_type;
  EXPECT_EQ(server.HandleRequest("/plain", &content_type), Frame(plain, ""));
  EXPECT_EQ(content_type, "text/html");
}

TEST_F(StatusServerTest, WhatAPageThrowsReachesTheCaller) {
  std::string content_type;
  // The page at "/metrics" is HTML, so the exception starts in GetHtmlBody and has to pass through
  // HandleRequest unchanged.
  EXPECT_THROW(server_.HandleRequest("/metrics/throw", &content_type), std::runtime_error);
}

TEST_F(StatusServerTest, RegistrationRules) {
  // The same page again: one entry, no error.
  server_.Register(&metrics_);
  // Another page under a taken URI, without fuss: the first stays.
  FakePage other("/metrics", "Other metrics");
  server_.RegisterIfNotAlreadyRegistered(&other);
  server_.RegisterIfNotAlreadyRegistered(&metrics_);
  std::string content_type;
  EXPECT_THAT(server_.HandleRequest("/metrics", &content_type), HasSubstr("html of /metrics"));
  EXPECT_EQ(metrics_.last_sub_path(), "");
  EXPECT_EQ(other.last_sub_path(), "");

  // Unregistering by URI removes whichever page holds it.
  server_.Unregister(&other);
  // Other pages are still registered, so the reply is "not found" and not the text for an empty
  // directory.
  EXPECT_EQ(server_.HandleRequest("/metrics", &content_type), "/metrics not found");

  ScopedLogCapture capture;
  // The entry is already gone, so this second removal only logs an error; unlike a null page, it
  // does not end the process.
  server_.Unregister(&other);
  EXPECT_TRUE(capture.Contains("StatusServerPage URI is not registered: /metrics"));

  // With "/metrics" removed above, these are the last entries, which is why the reply changes to
  // the empty-directory text. The null is skipped here as well.
  server_.UnregisterAll({&root_, nullptr, &internal_, &a_});
  EXPECT_EQ(server_.HandleRequest("/", &content_type), "No pages registered");
}

// Each EXPECT_DEATH runs its statement in a child process and matches the text against the child's
// error output. The parent's directory therefore stays as it was, with only the first page in it.
TEST(StatusServerDeathTest, RegistrationErrorsAreFatal) {
  StatusServer server;
  FakePage page("/metrics", "Metrics");
  server.Register(&page);
  FakePage other("/metrics", "Other");
  EXPECT_DEATH(server.Register(&other), "StatusServerPage URI already registered:/metrics");
  FakePage relative("metrics", "Relative");
  EXPECT_DEATH(server.Register(&relative), "URI needs to start with /: metrics");
  // The lenient form forgives a taken URI only; a missing leading slash is still fatal.
  EXPECT_DEATH(server.RegisterIfNotAlreadyRegistered(&relative), "URI needs to start with /");
  EXPECT_DEATH(server.Register(nullptr), "Assertion has failed page != nullptr");
  EXPECT_DEATH(server.Unregister(nullptr), "Assertion has failed page != nullptr");
}

TEST_F(StatusServerTest, MenusListPagesInUriOrder) {
  FakePage oft("/oft", "Open File Table");
  // Not hidden but not listed: it appears in the HTML menu and drops out of the JSON only when
  // listed_only is set.
  FakePage dump("/client-minidump", "Crash dump", StatusServerPage::kHtml, false, false);
  // Registered in reverse URI order, so the menus below show sorting and not the order of
  // insertion.
  server_.RegisterAll({&oft, &dump});

  // The expected text has "&nbsp;" for each space of the title, so "Open File Table" becomes
  // "Open&nbsp;File&nbsp;Table".
  const auto item = [](const std::string& uri, const std::string& text) {
    return "<tr><td class='landing_menu_item'><a class='inverted' href=\"" + uri + "\">" + text +
           "</a></td></tr>";
  };
  EXPECT_EQ(server_.GenerateMenuHtml(false),
            "<table>" + item("/a", "A&nbsp;page") + item("/client-minidump", "Crash&nbsp;dump") +
                item("/metrics", "Metrics") + item("/oft", "Open&nbsp;File&nbsp;Table") +
                "</table>");
  EXPECT_EQ(server_.GenerateMenuHtml(true),
            "<table>" + item("/", "Client&nbsp;Status") + item("/a", "A&nbsp;page") +
                item("/client-minidump", "Crash&nbsp;dump") +
                item("/internal", "Client&nbsp;Status") + item("/metrics", "Metrics") +
                item("/oft", "Open&nbsp;File&nbsp;Table") + "</table>");

  EXPECT_EQ(server_.GenerateMenuJson(false, true).dump(),
            R"([{"path":"/a"},{"path":"/metrics"},{"path":"/oft"}])");
  EXPECT_EQ(server_.GenerateMenuJson(false, false).dump(),
            R"([{"path":"/a"},{"path":"/client-minidump"},{"path":"/metrics"},{"path":"/oft"}])");
  // The two filters are independent: the hidden "/" and "/internal" come in, while
  // "/client-minidump" stays out as unlisted.
  EXPECT_EQ(server_.GenerateMenuJson(true, true).dump(),
            R"([{"path":"/"},{"path":"/a"},{"path":"/internal"},{"path":"/metrics"},)"
            R"({"path":"/oft"}])");
  // An empty directory has to give an empty array; a default-constructed JSON value would print
  // "null" instead.
  EXPECT_EQ(StatusServer().GenerateMenuJson(true, false).dump(), "[]");
  EXPECT_EQ(StatusServer().GenerateMenuHtml(true), "<table></table>");
}

// The reader keeps sending requests and building menus while this thread adds and removes eight
// pages 500 times. A menu may hold one of those pages just when it is being unregistered, so the
// removal has to wait for the menu. The replies in the loop are not compared; the test is about
// finishing without a crash or a hang.
TEST(StatusServerConcurrencyTest, PagesComeAndGoWhileRequestsRun) {
  StatusServer server;
  FakePage stable("/stable", "Stable");
  server.Register(&stable);
  // Owns the changing pages until the end of the test, after the reader has been joined.
  std::vector<std::unique_ptr<FakePage>> pages;
  for (int i = 0; i < 8; ++i) {
    pages.push_back(std::make_unique<FakePage>("/p" + std::to_string(i), "P"));
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string content_type;
      server.HandleRequest("/stable/x", &content_type);
      server.GenerateMenuHtml(true);
    }
  });
  for (int round = 0; round < 500; ++round) {
    for (auto& page : pages) server.Register(page.get());
    for (auto& page : pages) server.Unregister(page.get());
  }
  // Has to come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  std::string content_type;
  EXPECT_THAT(server.HandleRequest("/stable", &content_type), HasSubstr("html of /stable"));
}

TEST(StatusServerHttpTest, ServesPagesThroughTheHttpServer) {
  StatusServer server;
  // Declared after the status server and so destroyed before it; the handler below holds a
  // reference to that server.
  HttpServer http;
  http.Start("", testing_support::FreeTcpPort(),
             [&server](const std::string& path, std::string* content_type) {
               return server.HandleRequest(path, content_type);
             });
  // Before any page is registered the dispatcher's own text is sent.
  testing_support::HttpReply reply = testing_support::HttpGet(http.GetPort(), "/metrics");
  // The dispatcher returns only a text and a type, so even a reply without a page goes out as 200
  // OK.
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/plain");
  EXPECT_EQ(reply.body, "No pages registered");

  FakePage metrics("/metrics", "Metrics", StatusServerPage::kJson);
  server.Register(&metrics);
  // The query string is cut off before dispatch, so the page sees "/json" without "?since=1". The
  // type comes from the page's kind, not from the sub-path.
  reply = testing_support::HttpGet(http.GetPort(), "/metrics/json?since=1");
  EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, "json of /metrics for [/json]");
  // A path that holds markup comes back as plain text, never as a page.
  reply = testing_support::HttpGet(http.GetPort(), "/%3Cscript%3E");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/plain");
  // The escapes are not decoded on the way, so the path is repeated with "%3C" and "%3E" as they
  // were sent.
  EXPECT_EQ(reply.body, "/%3Cscript%3E not found");
  // Stopped before the page is unregistered, the order the status server asks of a page's owner.
  http.Stop();
  server.Unregister(&metrics);
}

// A page whose body waits at a sync point: `entered` opens when a request
// is inside it, and the body goes on once `go` is open.
class HeldPage : public FakePage {
 public:
  // The gates are borrowed and have to outlive the page, because a request may still be waiting on
  // them.
  HeldPage(const std::string& uri, Gate* entered, Gate* go)
      : FakePage(uri, "Held"), entered_(entered), go_(go) {}
  std::string GetHtmlBody(const std::string& sub_path) override {
    // Opened before waiting, so that the test knows the request is inside the page before it
    // starts the removal.
    entered_->Open();
    go_->Wait();
    return FakePage::GetHtmlBody(sub_path);
  }

 private:
  Gate* const entered_;
  Gate* const go_;
};

// The system call a thread of this process is in (-1: unknown).
long SystemCallOf(pid_t tid) {
  // On Linux this file begins with the number of the system call the thread is blocked in. For a
  // running thread it holds the word "running", which strtol turns into 0, a value different from
  // SYS_futex.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[32] = {};
  // Reads one byte less than the zero-filled buffer holds, so the text is terminated whatever its
  // length.
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  return n > 0 ? std::strtol(text, nullptr, 10) : -1;
}

// A page removed while a request is inside it: the removal waits for the
// request, so that the owner, who destroys the page as soon as it is
// removed, never pulls it from under the request (whose answer still needs
// the page's footer).  The request gets its whole answer; later ones find
// no page.
TEST(StatusServerHttpTest, RemovalWaitsForTheRequestThatServesThePage) {
  StatusServer server;
  HttpServer http;
  http.Start("", testing_support::FreeTcpPort(),
             [&server](const std::string& path, std::string* content_type) {
               return server.HandleRequest(path, content_type);
             });
  Gate entered;
  Gate go;
  auto page = std::make_unique<HeldPage>("/held", &entered, &go);
  // Computed while the page surely exists; by the time of the comparison the remover has destroyed
  // it.
  const std::string expected = Frame(*page, "html of /held for [/x]");
  server.Register(page.get());
  testing_support::HttpReply reply;
  std::thread client([&] { reply = testing_support::HttpGet(http.GetPort(), "/held/x"); });
  // Without this wait the removal could run before the request arrives, and there would be nothing
  // to wait for.
  entered.Wait();

  // Stays 0 until the remover has started; no thread has that id, so 0 can mean "not yet known".
  std::atomic<pid_t> remover_tid{0};
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    remover_tid = static_cast<pid_t>(syscall(SYS_gettid));
    server.Unregister(page.get());
    // Set between the return of Unregister and the destruction of the page, so it marks the moment
    // the owner was free to go on.
    removed = true;
    page.reset();
  });
  // Once the removal waits (or, wrongly, returned), the request goes on.
  ASSERT_TRUE(WaitUntil([&] {
    // A thread waiting on a mutex or condition variable sits in the futex call, so this detects
    // the blocked removal without a fixed sleep. The check of the flag ends the wait early if the
    // removal returned instead.
    return removed.load() || (remover_tid.load() != 0 && SystemCallOf(remover_tid.load()) == SYS_futex);
  }));
  // Checked without stopping the test, so the gate is still opened and both threads are joined.
  EXPECT_FALSE(removed.load()) << "removed while a request was inside the page";
  go.Open();
  // Joining in this order cannot block for good: the open gate lets the request finish, and its
  // end releases the remover.
  remover.join();
  client.join();
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, expected);
  // The held page was the only one, so the directory is now empty and the reply is not "/held not
  // found".
  EXPECT_EQ(testing_support::HttpGet(http.GetPort(), "/held/x").body, "No pages registered");
  http.Stop();
}

// A page may remove itself while it serves (its owner keeps it alive): the
// removal does not wait for the thread's own request.
TEST(StatusServerConcurrencyTest, APageThatRemovesItselfWhileServingDoesNotWaitForItself) {
  StatusServer server;
  class SelfRemovingPage : public FakePage {
   public:
    explicit SelfRemovingPage(StatusServer* server) : FakePage("/self", "Self"), server_(server) {}
    std::string GetHtmlBody(const std::string& sub_path) override {
      // Runs on the thread that HandleRequest is using the page on. Waiting for that use to end
      // would block forever, because it ends only after this function returns.
      server_->Unregister(this);
      // Still valid after the removal, since the page is a local of the test and outlives both
      // requests.
      return FakePage::GetHtmlBody(sub_path);
    }

   private:
    StatusServer* const server_;
  } page(&server);
  server.Register(&page);
  std::string content_type;
  // The request that removed the page still gets its full answer; only the next one finds the
  // directory empty.
  EXPECT_THAT(server.HandleRequest("/self/x", &content_type), HasSubstr("html of /self for [/x]"));
  EXPECT_EQ(server.HandleRequest("/self/x", &content_type), "No pages registered");
}

}  // namespace
}  // namespace velmora
