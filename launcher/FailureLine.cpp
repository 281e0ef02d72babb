#include "launcher/FailureLine.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "base/StringUtils.h"
#include "ui/ErrorScreen.h"
#include "ui/Localization.h"

namespace Vell {

namespace {

struct KeptLine {
  Mutex mutex;
  int holds GUARDED_BY(mutex) = 0;
  std::optional<std::string> closing GUARDED_BY(mutex);
  std::optional<std::string> line GUARDED_BY(mutex);
};

// Never freed, so that a line written at the very end finds it.
KeptLine& TheKeptLine() {
  static KeptLine* kept = new KeptLine;
  return *kept;
}

void Write(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Writes `line` now, or keeps it when a hold lives and no line is kept yet.
void WriteOrKeep(std::string line) {
  KeptLine& kept = TheKeptLine();
  {
    MutexLock hold(kept.mutex);
    if (kept.holds > 0) {
      if (!kept.line) kept.line = std::move(line);
      return;
    }
  }
  Write(line);
}

// The closing line and the failure's line kept, in the order they are written; none when
// another hold lives on.
std::vector<std::string> TakeKeptLines(bool ending) {
  KeptLine& kept = TheKeptLine();
  MutexLock hold(kept.mutex);
  std::vector<std::string> lines;
  if (ending && --kept.holds > 0) return lines;
  for (std::optional<std::string>* line : {&kept.closing, &kept.line}) {
    if (*line) lines.push_back(std::move(**line));
    line->reset();
  }
  return lines;
}

}  // namespace

FailureLineHold::FailureLineHold() {
  KeptLine& kept = TheKeptLine();
  MutexLock hold(kept.mutex);
  ++kept.holds;
}

FailureLineHold::~FailureLineHold() {
  for (const std::string& line : TakeKeptLines(true)) Write(line);
}

void FailureLineHold::WriteKeptLine() {
  for (const std::string& line : TakeKeptLines(false)) Write(line);
}

void WriteClosingLine(const std::string& text) {
  const std::string line = "VellClientServices: " + text;
  KeptLine& kept = TheKeptLine();
  {
    MutexLock hold(kept.mutex);
    if (kept.holds > 0) {
      kept.closing = line;
      return;
    }
  }
  Write(line);
}

void WriteFailureLine(const Failure& failure, const std::string& headingKey) {
  const std::string key = headingKey.empty() ? FindErrorScreenDescriptor(failure).messageKey + ".header" : headingKey;
  const std::string heading = Localization::GetText(key);
  // One line, whatever the failure quotes (a server's answer, a name on the disk): what
  // could break it or steer the terminal is shown escaped.
  WriteOrKeep("VellClientServices: " + (heading == key ? std::string() : heading + ": ") +
              Text::Printable(failure.GetMessage()));
}

}  // namespace Vell
