/*
 * Lists, for each progress event structure, the record field names and the members they fill.
 * EventRegistry stores these bindings under the event's name and looks up each field of an
 * incoming record among them. The names must therefore match the keys used where the event is
 * logged: a misspelt one raises no error, because unbound keys are skipped and the member keeps
 * its initial value.
 */
#include "patching/progress/ProgressEvents.h"

namespace Vell::PatchProgress {

std::vector<FieldBinding> FileDownloadLengthReceivedEvent::Fields() {
  using E = FileDownloadLengthReceivedEvent;
  // A record that lacks one of these fields still decodes, since Fill walks the record's fields
  // and not this list.
  return {BindField("id", &E::id), BindField("size", &E::size), BindField("url", &E::url)};
}

std::vector<FieldBinding> FileDownloadDataReceivedEvent::Fields() {
  using E = FileDownloadDataReceivedEvent;
  // The order of the bindings has no effect; the registry keeps them in a map keyed by name.
  return {BindField("id", &E::id), BindField("writtenBytes", &E::writtenBytes),
          BindField("url", &E::url)};
}

std::vector<FieldBinding> FileDownloadCompletedEvent::Fields() {
  return {BindField("id", &FileDownloadCompletedEvent::id)};
}

std::vector<FieldBinding> BundleWrittenEvent::Fields() {
  return {BindField("size", &BundleWrittenEvent::size)};
}

std::vector<FieldBinding> ChunkDownloadRetriedEvent::Fields() {
  return {BindField("size", &ChunkDownloadRetriedEvent::size)};
}

std::vector<FieldBinding> ExecuteFilePlanEvent::Fields() {
  return {BindField("stage", &ExecuteFilePlanEvent::stage)};
}

std::vector<FieldBinding> ExistingChunksEvent::Fields() {
  return {BindField("size", &ExistingChunksEvent::size)};
}

std::vector<FieldBinding> RangeRequestStartedEvent::Fields() {
  using E = RangeRequestStartedEvent;
  // These names also occur in other events without clashing, because each event name has its own
  // set of bindings.
  return {BindField("id", &E::id), BindField("size", &E::size), BindField("url", &E::url)};
}

std::vector<FieldBinding> RangeRequestDataReceivedEvent::Fields() {
  using E = RangeRequestDataReceivedEvent;
  return {BindField("id", &E::id), BindField("writtenBytes", &E::writtenBytes),
          BindField("url", &E::url)};
}

std::vector<FieldBinding> RangeRequestCompletedEvent::Fields() {
  return {BindField("id", &RangeRequestCompletedEvent::id)};
}

std::vector<FieldBinding> SeededReadCompletedEvent::Fields() {
  return {BindField("size", &SeededReadCompletedEvent::size)};
}

std::vector<FieldBinding> SliceWrittenEvent::Fields() {
  return {BindField("size", &SliceWrittenEvent::size)};
}

std::vector<FieldBinding> ChunkFoundEvent::Fields() {
  return {BindField("size", &ChunkFoundEvent::size)};
}

}  // namespace Vell::PatchProgress
