// EventRegistry: the sink between a patch run's components and the caller's logger that
// turns progress event records into typed events.
//
// The run makes one registry from the caller's logger (Create) and hands the logger that
// Create returns to every component. For each record logged through it, the registry
// reads the text field "event"; when a dispatcher is registered under that name, the
// record's fields are deserialized into the event's structure and the registered handler
// (the progress tracker's) is called with it. An event record with an empty message ends
// there; every other record goes on to the caller's logger unless its "verbosity_int"
// exceeds the caller's verbosity. An event whose fields have the wrong type is dropped
// with a warning on the caller's logger.
//
// Thread-safety: OnLogRecord may run on many threads at once. The registry's mutex
// guards the event table only (Register, GetDispatcher, Deserialize); it is released
// before a handler runs, before a warning is logged and before a record is forwarded.
// The registry must outlive every copy of the logger Create returned (and every logger
// derived from it). Registrations are never removed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/StructuredFields.h"
#include "patching/progress/PatchLogger.h"
#include "patching/progress/ProgressEvents.h"

namespace Vell::PatchProgress {

class EventRegistry {
 public:
  using FieldMap = StructuredLogging::FieldMap;
  // Called with a record's fields and message when its "event" names this entry.
  using Dispatcher = std::function<void(FieldMap& fields, const std::string& message)>;
  template <typename Event>
  using Handler = std::function<void(Event event, const std::string& message)>;

  struct Created {
    std::unique_ptr<EventRegistry> registry;
    // Reports into the registry, at verbosity 2 so that every detail event is made.
    PatchLogger logger;
  };

  // A registry whose downstream is a copy of `logger`.
  static Created Create(const PatchLogger& logger);

  EventRegistry(const EventRegistry&) = delete;
  EventRegistry& operator=(const EventRegistry&) = delete;

  // Registers `handler` for the records named `name`, filled through `fields`.
  template <typename Event>
  void Register(const std::string& name, const std::vector<FieldBinding>& fields,
                Handler<Event> handler) {
    Register(name, fields,
             Dispatcher([this, event_name = name, handler = std::move(handler)](
                            FieldMap& record_fields, const std::string& message) {
               MaybeType<Failure, Event> event = Deserialize<Event>(event_name, record_fields);
               if (event.Failed()) {
                 ReportUndecodable(event_name, event.TakeFailure());
                 return;
               }
               handler(event.TakeValue(), message);
             }));
  }

  // Stores `dispatcher` for `name` (replacing an earlier one) and adds the field bindings
  // to the entry's.
  void Register(const std::string& name, const std::vector<FieldBinding>& fields,
                Dispatcher dispatcher);

  // A copy of the dispatcher registered for `name`; empty when there is none.
  Dispatcher GetDispatcher(const std::string& name) const;

  // Fills a zeroed record from `fields` through the bindings of `name`. Keys without a
  // binding are skipped; the first field of the wrong type fails, with the context
  // "Error deserializing field {field}".
  template <typename Record>
  MaybeType<Failure, Record> Deserialize(const std::string& name, const FieldMap& fields) const {
    Record record{};
    MaybeType<Failure, void> filled = Fill(name, fields, &record);
    if (filled.Failed()) return filled.TakeFailure();
    return record;
  }

  // The sink of the logger that Create returned.
  void OnLogRecord(int32_t level, FieldMap& fields, const std::string& message);

 private:
  struct Entry {
    std::unordered_map<std::string, FieldAssigner> fields;
    Dispatcher dispatcher;
  };

  explicit EventRegistry(PatchLogger downstream) : downstream_(std::move(downstream)) {}

  MaybeType<Failure, void> Fill(const std::string& name, const FieldMap& fields,
                                void* record) const;
  void ReportUndecodable(const std::string& name, Failure failure) const;

  const PatchLogger downstream_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Entry> events_ GUARDED_BY(mutex_);
};

}  // namespace Vell::PatchProgress
