/*
 * Checks how assertion failures are worded and logged, and how a URL reaches the desktop's
 * handler. The browser tests put a script named xdg-open in a scratch folder at the front of PATH,
 * so a launch runs that script, which writes its arguments to a file the test reads back. Tests
 * that check log messages create their LogCapture before the calls that log. The PATH change is
 * process-wide and lasts as long as the object that made it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/AssertionReport.h"
#include "base/BrowserLaunch.h"
#include "tests/base/LogCapture.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

using Testing::LogCapture;

// A part counts as absent when its pointer is null, when the function name is empty or when the
// line is 0; a negative line such as -7 is still printed. With no expression the blank lines
// around its place remain, hence the four newlines before "Description: only why".
TEST(AssertionReport, ListsThePartsThatArePresent) {
  struct Case {
    const char* expression;
    const char* file;
    int line;
    const char* function;
    const char* description;
    const char* report;
  } cases[] = {
      {"x != 0", nullptr, 0, nullptr, nullptr, "Assertion failed!\n\nExpression: x != 0"},
      {"x", "a.cpp", 0, "", nullptr, "Assertion failed!\n\nFile: a.cpp\nExpression: x"},
      {"x", "a.cpp", -7, "Run", "why",
       "Assertion failed!\n\nFile: a.cpp\nLine: -7\n\nFunction: Run\n\nExpression: x\n\n"
       "Description: why"},
      {nullptr, nullptr, 0, nullptr, "only why", "Assertion failed!\n\n\n\nDescription: only why"},
  };
  for (const Case& c : cases) {
    // The report is appended, so text already in the string has to survive in front of it.
    std::string out = "before|";
    FormatAssertionReport(out, c.expression, c.file, c.line, c.function, c.description);
    EXPECT_EQ(out, std::string("before|") + c.report);
  }
}

// The handler's message holds "%" and "%s" and must be logged unchanged, which fails if it is ever
// used as a format string. Its file and line do not appear in the logged text.
TEST(AssertionReport, IsLoggedAndTheProgramGoesOn) {
  LogCapture capture;
  ReportAssertion("ptr", "no pointer", "b.cpp", 3, "Load");
  EXPECT_FALSE(ReportAssertionExpression("ready"));
  EXPECT_FALSE(DefaultAssertionHandler("100% wrong %s", "c.cpp", 1));
  EXPECT_EQ(capture.Messages(Log::ERROR),
            (std::vector<std::string>{
                "Assertion failed!\n\nFile: b.cpp\nLine: 3\n\nFunction: Load\n\nExpression: "
                "ptr\n\nDescription: no pointer",
                "Assertion failed!\n\nExpression: ready", "100% wrong %s"}));
}

// A stand-in URL handler on PATH that records its arguments, one per line.
class FakeUrlHandler {
 public:
  FakeUrlHandler() {
    const std::string script = scratch_ / "xdg-open";
    // The script writes to a temporary name and then renames it, so a reader that sees "arguments"
    // sees it complete. The count comes first, so a URL split into two arguments would show as 2.
    Testing::WriteWholeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\"\n"
                                    "mv \"$0.tmp\" \"" + (scratch_ / "arguments") + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the scratch folder because the script itself needs to find mv.
    path_.emplace("PATH", folder_.string() + ":" + (path ? path : ""));
  }

  // The recorded arguments (count first), once the handler has run.
  std::vector<std::string> Arguments() const {
    const fs::path file = folder_ / "arguments";
    // Polls for up to 1000 times 10 ms, about 10 seconds, as the handler runs in a process of its
    // own. If it never runs, the file does not open and the result is empty.
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Ran() const { return fs::exists(folder_ / "arguments"); }
  const fs::path& Folder() const { return folder_; }

 private:
  // The order of the members matters: folder_ is initialised from scratch_, and path_, destroyed
  // first, ends the PATH change while the folder still exists.
  Testing::ScratchFolder scratch_;
  const fs::path folder_ = scratch_.Path();
  std::optional<Testing::ScopedEnvironmentVariable> path_;
};

// The URL holds a space, "&", ";", "|", backquotes and "$(...)". A shell that interpreted it would
// split it or create "pwned", which is looked for in the handler's folder and in the working
// folder.
TEST(BrowserLaunch, HandsTheUrlOverAsOneArgument) {
  FakeUrlHandler handler;
  const std::string url = "https://example.com/a b?x=1&y=$(touch pwned);z=`id`|cat";
  EXPECT_TRUE(LoadURLInBrowser(url));
  EXPECT_EQ(handler.Arguments(), (std::vector<std::string>{"1", url}));
  EXPECT_FALSE(fs::exists(handler.Folder() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(BrowserLaunch, RefusesAnythingButWebUrls) {
  FakeUrlHandler handler;
  LogCapture capture;
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"", "LoadURLInBrowser: URL is empty"},
      {"https://example.com/it's",
       "LoadURLInBrowser: URL contains a single or double quote: https://example.com/it's"},
      {"http://x/\"y\"", "LoadURLInBrowser: URL contains a single or double quote: http://x/\"y\""},
      {"file:///etc/passwd", "LoadURLInBrowser: URL is not an http or https URL: file:///etc/passwd"},
      {"--help", "LoadURLInBrowser: URL is not an http or https URL: --help"},
      {"javascript:alert(1)",
       "LoadURLInBrowser: URL is not an http or https URL: javascript:alert(1)"},
      {"https://", "LoadURLInBrowser: URL is not an http or https URL: https://"},
      {"https://x/\x1b[2J", "LoadURLInBrowser: URL is not an http or https URL: https://x/\x1b[2J"},
  };
  // Collected in the order of the calls, so the comparison also demands exactly one error for each
  // refused URL.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_FALSE(LoadURLInBrowser(c.url)) << c.url;
    expected.push_back(c.message);
  }
  EXPECT_EQ(capture.Messages(Log::ERROR), expected);
  // Must come before the accepted URL below, whose launch creates the file that Ran looks for.
  EXPECT_FALSE(handler.Ran());
  EXPECT_TRUE(LoadURLInBrowser("HTTP://Example.com/"));  // the scheme in any case
  EXPECT_EQ(handler.Arguments(), (std::vector<std::string>{"1", "HTTP://Example.com/"}));
}

TEST(BrowserLaunch, FailsWhenNoHandlerIsInstalled) {
  LogCapture capture;
  // Replaces the whole PATH instead of adding to it, so a handler installed on the machine is not
  // found either.
  Testing::ScopedEnvironmentVariable path("PATH", std::string("/nonexistent-folder"));
  EXPECT_FALSE(LoadURLInBrowser("https://example.com/"));
  EXPECT_EQ(capture.Messages(Log::ERROR),
            (std::vector<std::string>{
                "LoadURLInBrowser: ShellExecute() returned 2 for URL: https://example.com/"}));
}

}  // namespace
}  // namespace Vell
