// Progress events: the named structured log records through which the patcher's
// components report progress, and the typed records they become.
//
// An emitter logs a record whose text field "event" is one of the names below, with the
// event's fields typed exactly as listed: numbers as unsigned 64-bit fields, URLs as
// text. The event registry (EventRegistry.h) turns such a record into the matching
// structure through the field bindings here; a field of another type (a signed number
// included) makes the whole event fail to deserialize, and the tracker never sees it.
//
// Records are plain values, zero before they are filled: a field missing from the log
// record keeps 0 or the empty text. Everything here is immutable or a pure function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "base/StructuredFields.h"

namespace Vell::PatchProgress {

// The names the tracker listens to. The downloader ends a request with an outcome word
// appended to "downloader.file_download_" or "downloader.range_request_"; only the
// "completed" ones are progress events.
namespace EventNames {
inline constexpr char kFileDownloadLengthReceived[] = "downloader.file_download_length_received";
inline constexpr char kFileDownloadDataReceived[] = "downloader.file_download_data_received";
inline constexpr char kFileDownloadCompleted[] = "downloader.file_download_completed";
inline constexpr char kBundleWritten[] = "seeder.bundle_written";
inline constexpr char kChunkDownloadRetried[] = "chunk_downloader.chunk_download_retried";
inline constexpr char kSeedChunkDownloadRetried[] = "seed_downloader.chunk_download_retried";
inline constexpr char kExecuteFilePlan[] = "executor.execute_file_plan";
inline constexpr char kExistingInternalChunks[] = "executor.existing_internal_chunks";
inline constexpr char kExistingExternalChunks[] = "executor.existing_external_chunks";
inline constexpr char kExistingChunkCached[] = "executor.existing_chunk_cached";
inline constexpr char kSeederExistingChunks[] = "seeder.existing_chunks";
inline constexpr char kRangeRequestStarted[] = "downloader.range_request_started";
inline constexpr char kRangeRequestDataReceived[] = "downloader.range_request_data_received";
inline constexpr char kRangeRequestCompleted[] = "downloader.range_request_completed";
inline constexpr char kSeededReadCompleted[] = "seed_downloader.seeded_read_completed";
// A chunk that a whole-bundle answer brought beyond the ranges its request asked for,
// handed to a request that waited for it or read back from the spill file: fetched bytes
// that no range request counts (its "size" field, as a seeded read's).
inline constexpr char kChunkFromWholeBundle[] = "chunk_downloader.chunk_from_whole_bundle";
inline constexpr char kSliceWritten[] = "executor.slice_written";
inline constexpr char kChunkFound[] = "rechunker.chunk_found";
inline constexpr char kFileChunkingCompleted[] = "rechunker.file_chunking_completed";
}  // namespace EventNames

// Fills one member of the record that `record` points at from a field of a log record.
using FieldAssigner =
    std::function<MaybeType<Failure, void>(void* record, const StructuredLogging::Field& field)>;

// One entry of an event's field list: the field's key in the log record and the assigner
// bound to the member it fills.
struct FieldBinding {
  std::string name;
  FieldAssigner assigner;
};

// The generic assigners: store the field in `record->*member` when its tag matches (3 for
// numbers, 5 for texts), otherwise fail with "Incompatible value type" (code 0).
template <typename Record>
MaybeType<Failure, void> AssignUInt64Field(uint64_t Record::*member, Record* record,
                                           const StructuredLogging::Field& field) {
  if (field.tag != StructuredLogging::Field::kUInt) return Failure("Incompatible value type");
  record->*member = field.AsUInt();
  return Ok();
}

template <typename Record>
MaybeType<Failure, void> AssignStringField(std::string Record::*member, Record* record,
                                           const StructuredLogging::Field& field) {
  if (field.tag != StructuredLogging::Field::kText) return Failure("Incompatible value type");
  record->*member = field.text;
  return Ok();
}

// Binds `name` to `member` through the generic assigner of the member's type.
template <typename Record>
FieldBinding BindField(std::string name, uint64_t Record::*member) {
  return {std::move(name), [member](void* record, const StructuredLogging::Field& field) {
            return AssignUInt64Field(member, static_cast<Record*>(record), field);
          }};
}

template <typename Record>
FieldBinding BindField(std::string name, std::string Record::*member) {
  return {std::move(name), [member](void* record, const StructuredLogging::Field& field) {
            return AssignStringField(member, static_cast<Record*>(record), field);
          }};
}

// The records. Each lists its fields, in member order, for registration.
struct FileDownloadLengthReceivedEvent {
  uint64_t id = 0;
  uint64_t size = 0;
  std::string url;
  static std::vector<FieldBinding> Fields();
};

struct FileDownloadDataReceivedEvent {
  uint64_t id = 0;
  uint64_t writtenBytes = 0;
  std::string url;
  static std::vector<FieldBinding> Fields();
};

struct FileDownloadCompletedEvent {
  uint64_t id = 0;
  static std::vector<FieldBinding> Fields();
};

struct BundleWrittenEvent {
  uint64_t size = 0;
  static std::vector<FieldBinding> Fields();
};

struct ChunkDownloadRetriedEvent {
  uint64_t size = 0;
  static std::vector<FieldBinding> Fields();
};

struct ExecuteFilePlanEvent {
  uint64_t stage = 0;
  static std::vector<FieldBinding> Fields();
};

struct ExistingChunksEvent {
  uint64_t size = 0;
  static std::vector<FieldBinding> Fields();
};

struct RangeRequestStartedEvent {
  uint64_t id = 0;
  uint64_t size = 0;
  std::string url;
  static std::vector<FieldBinding> Fields();
};

struct RangeRequestDataReceivedEvent {
  uint64_t id = 0;
  uint64_t writtenBytes = 0;
  std::string url;
  static std::vector<FieldBinding> Fields();
};

struct RangeRequestCompletedEvent {
  uint64_t id = 0;
  static std::vector<FieldBinding> Fields();
};

struct SeededReadCompletedEvent {
  uint64_t size = 0;
  static std::vector<FieldBinding> Fields();
};

struct SliceWrittenEvent {
  uint64_t size = 0;
  static std::vector<FieldBinding> Fields();
};

struct ChunkFoundEvent {
  uint64_t size = 0;
  static std::vector<FieldBinding> Fields();
};

struct FileChunkingCompletedEvent {
  static std::vector<FieldBinding> Fields() { return {}; }
};

}  // namespace Vell::PatchProgress
