/*
 * Routes log records through a table of named dispatchers before passing them downstream. Create
 * ties a new logger's sink to a registry, and OnLogRecord looks up the dispatcher for a record's
 * event name. A typed dispatcher comes back into the registry through Fill to decode the fields,
 * or through ReportUndecodable when that fails. Lookup and decoding each take the mutex for
 * themselves.
 */
#include "patching/progress/EventRegistry.h"

namespace Vell::PatchProgress {

using StructuredLogging::Field;

EventRegistry::Created EventRegistry::Create(const PatchLogger& logger) {
  Created created;
  created.registry.reset(new EventRegistry(logger));
  EventRegistry* registry = created.registry.get();
  // The sink holds a bare pointer, which stays valid when `created` is moved because the registry
  // itself lives on the heap.
  created.logger = PatchLogger(
      [registry](int32_t level, FieldMap& fields, const std::string& message) {
        registry->OnLogRecord(level, fields, message);
      },
      2);
  return created;
}

void EventRegistry::Register(const std::string& name, const std::vector<FieldBinding>& fields,
                             Dispatcher dispatcher) {
  MutexLock guard(mutex_);
  Entry& entry = events_[name];
  entry.dispatcher = std::move(dispatcher);
  // Unlike the dispatcher, an assigner is not replaced: emplace keeps the first one bound to a
  // field name.
  for (const FieldBinding& binding : fields) entry.fields.emplace(binding.name, binding.assigner);
}

EventRegistry::Dispatcher EventRegistry::GetDispatcher(const std::string& name) const {
  MutexLock guard(mutex_);
  auto it = events_.find(name);
  // Returned by value so that it can run after the lock is released; a typed dispatcher takes the
  // same mutex again in Fill.
  return it == events_.end() ? Dispatcher() : it->second.dispatcher;
}

MaybeType<Failure, void> EventRegistry::Fill(const std::string& name, const FieldMap& fields,
                                             void* record) const {
  MutexLock guard(mutex_);
  auto entry = events_.find(name);
  if (entry == events_.end()) return Ok();
  for (const auto& [field_name, field] : fields) {
    auto binding = entry->second.fields.find(field_name);
    if (binding == entry->second.fields.end()) continue;
    // The record's type is erased here, so `record` must point to the structure that the bindings
    // of `name` were made for.
    MaybeType<Failure, void> assigned = binding->second(record, field);
    if (assigned.Failed()) {
      Failure failure = assigned.TakeFailure();
      failure.AddContext("Error deserializing field {field}", field_name);
      return failure;
    }
  }
  return Ok();
}

void EventRegistry::ReportUndecodable(const std::string& name, Failure failure) const {
  failure.AddContext("Failed to deserialize event of type {event}", name);
  downstream_.Log(1, failure);
}

void EventRegistry::OnLogRecord(int32_t level, FieldMap& fields, const std::string& message) {
  auto event = fields.find(PatchLogger::kEventField);
  if (event != fields.end() && event->second.tag == Field::kText) {
    // Copied: the dispatcher gets the field map by reference.
    const std::string name = event->second.text;
    Dispatcher dispatcher = GetDispatcher(name);
    if (dispatcher) dispatcher(fields, message);
    // Applies to events without a dispatcher too: an unregistered event with no message goes no
    // further.
    if (message.empty()) return;
  }

  int32_t verbosity = 0;
  auto gate = fields.find(PatchLogger::kVerbosityField);
  if (gate != fields.end() && gate->second.tag == Field::kInt) {
    verbosity = static_cast<int32_t>(static_cast<uint32_t>(gate->second.number));
  }
  // A record without an integer verbosity field counts as 0.
  if (downstream_.GetVerbosity() < verbosity) return;
  if (downstream_.HasSink()) downstream_.GetSink()(level, fields, message);
}

}  // namespace Vell::PatchProgress
