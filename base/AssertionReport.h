// Assertion reports: a failed check is written to the log as an ERROR on the DBG
// channel, and the program goes on; nothing stops or breaks into a debugger.
//
// A report lists what is known, each part only when present:
//
//   Assertion failed!
//
//   File: launcher/Start.cpp
//   Line: 42
//
//   Function: Start
//
//   Expression: folder != nullptr
//
//   Description: no log folder
//
// All functions keep no state and may be called from any thread.
#pragma once

#include <string>

namespace Vell {

// Appends the report to `out`. Null texts count as absent, as does line 0.
void FormatAssertionReport(std::string& out, const char* expression, const char* file, int line,
                           const char* function, const char* description);

// Formats the report and logs it.
void ReportAssertion(const char* expression, const char* description, const char* file,
                     int line, const char* function);

// Logs a report that holds only the expression; returns the handler's answer (false).
bool ReportAssertionExpression(const char* expression);

// Logs `text`; returns false, so the caller goes on.
bool DefaultAssertionHandler(const char* text, const char* file, int line);

}  // namespace Vell
