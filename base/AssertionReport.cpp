/*
 * Builds the assertion text by appending the parts that are present, and writes it to the log hook
 * as one message.
 */
#include "base/AssertionReport.h"

#include "base/LogHook.h"

namespace Vell {

namespace {

bool Present(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

void FormatAssertionReport(std::string& out, const char* expression, const char* file, int line,
                           const char* function, const char* description) {
  out += "Assertion failed!\n\n";
  if (Present(file)) out.append("File: ").append(file).append("\n");
  if (line != 0) out.append("Line: ").append(std::to_string(line)).append("\n\n");
  if (Present(function)) out.append("Function: ").append(function).append("\n\n");
  if (Present(expression)) out.append("Expression: ").append(expression);
  if (Present(description)) out.append("\n\nDescription: ").append(description);
}

void ReportAssertion(const char* expression, const char* description, const char* file,
                     int line, const char* function) {
  std::string report;
  FormatAssertionReport(report, expression, file, line, function, description);
  // Passed through "%s" because an expression such as "a % b == 0" would otherwise be read as a
  // format.
  LogHook::Write(Log::ERROR, Log::Channel::DBG, "%s", report.c_str());
}

bool ReportAssertionExpression(const char* expression) {
  std::string report;
  FormatAssertionReport(report, expression, nullptr, 0, nullptr, nullptr);
  return DefaultAssertionHandler(report.c_str(), nullptr, 0);
}

// A null text is logged as an empty string, since null for "%s" is undefined.
bool DefaultAssertionHandler(const char* text, const char*, int) {
  LogHook::Write(Log::ERROR, Log::Channel::DBG, "%s", text != nullptr ? text : "");
  return false;
}

}  // namespace Vell
