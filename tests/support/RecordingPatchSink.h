// A PatchLogger sink that keeps every record it receives, for tests. Loggers made from
// one RecordingSink share its records and may be used from several threads; they stay
// valid after the RecordingSink is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "patching/progress/PatchLogger.h"

namespace Vell::Testing {

struct LoggedRecord {
  int32_t level = 0;
  StructuredLogging::FieldMap fields;
  std::string message;

  const StructuredLogging::Field* Find(const char* name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
};

class RecordingSink {
 public:
  PatchLogger MakeLogger(int32_t verbosity) {
    auto records = records_;
    auto mutex = mutex_;
    return PatchLogger(
        [records, mutex](int32_t level, StructuredLogging::FieldMap& fields,
                         const std::string& message) {
          std::lock_guard<std::mutex> guard(*mutex);
          records->push_back({level, fields, message});
        },
        verbosity);
  }

  std::vector<LoggedRecord> Records() const {
    std::lock_guard<std::mutex> guard(*mutex_);
    return *records_;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const LoggedRecord& record : Records()) messages.push_back(record.message);
    return messages;
  }

  // The records whose "event" field is `event`.
  size_t CountEvents(const std::string& event) const {
    size_t count = 0;
    for (const LoggedRecord& record : Records()) {
      const StructuredLogging::Field* field = record.Find("event");
      count += field != nullptr && field->text == event;
    }
    return count;
  }

  void Clear() {
    std::lock_guard<std::mutex> guard(*mutex_);
    records_->clear();
  }

 private:
  std::shared_ptr<std::vector<LoggedRecord>> records_ =
      std::make_shared<std::vector<LoggedRecord>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

}  // namespace Vell::Testing
