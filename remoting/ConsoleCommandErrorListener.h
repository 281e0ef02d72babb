// ConsoleCommandErrorListener: checks the parse tree of a console command line and turns
// the first problem it meets into the failure of the call's result, with a message that
// quotes the line from the place of the problem on.
//
// Made on the stack of the command handling for one visit, pointed at that call's
// result (not owned). Once the result has failed every handler does nothing, so the
// first problem visited is the one reported. Runs on the server's loop thread.
#pragma once

#include "binding/BindingResult.h"
#include "remoting/ConsoleNode.h"

namespace Vell {

class ConsoleCommandErrorListener : public ConsoleParseListener {
 public:
  explicit ConsoleCommandErrorListener(BindingResult* result) : result_(result) {}

  // "Expected %1 near: %2" for a reported token: its kind's name and the line from it.
  void ExpectedToken(const ConsoleToken& token, const ConsoleNode& node) override;
  // "Invalid string value: %1" (integer, float, blob) for a literal whose text is not a
  // valid value of its kind; other kinds are not checked.
  void CheckLiteral(const ConsoleToken& token, const ConsoleNode& node) override;
  // "Missing value near: %1", from the node's first token (the whole line without one).
  void MissingValue(const ConsoleNode& node) override;
  // "Syntax error near: %1" unless the node holds only the end of the line, quoting from
  // its first token (the whole line without one).
  void EndOfCommand(const ConsoleNode& node) override;

  // The name messages use for a token kind: "identifier", "(", ... "token" for the rest.
  static const char* TokenName(uint32_t kind);

 private:
  BindingResult* result_;
};

}  // namespace Vell
