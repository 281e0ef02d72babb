#include "telemetry/StructuredLogTarget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/Log.h"

namespace Vell {
namespace {

class CountingTarget : public StructuredLogTarget {
 public:
  ~CountingTarget() override { Close(); }
  void WriteStructured(int level, const std::string& message,
                       const StructuredLogging::FieldMap& fields) override {
    CriticalSectionLock hold(lock_);
    messages.push_back(std::to_string(level) + " " + message + " " +
                       std::to_string(fields.size()));
  }
  std::vector<std::string> messages;
};

TEST(StructuredLogTarget, ReceivesStructuredMessagesUnderTheDefaultName) {
  CountingTarget target;
  EXPECT_STREQ(target.GetName(), "StructuredLogTarget");
  LogTargetSettings settings;
  settings.level = Log::GetLevel();
  target.Configure(settings);

  Log::Write(Log::ERROR, Log::Channel::DBG, "a plain line");
  StructuredLogging::Log(Log::ERROR, "Failed to prepare folder '{#path}'{#error_name!}",
                         std::string("/data"), "prepare_fail");
  StructuredLogging::Log(Log::OKAY, "below the target's level");
  EXPECT_EQ(target.messages,
            (std::vector<std::string>{"2 Failed to prepare folder '/data' 2"}));
}

}  // namespace
}  // namespace Vell
