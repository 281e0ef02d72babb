/*
 * Reads, checks, indexes and writes bundle files through the file system it is given. Reading
 * starts at the end of a file: the footer gives the chunk count, the count gives the place of the
 * table, and the running sum of the table's sizes gives the place of each chunk. The folder index
 * keeps those offsets, and the ranged reads take such an offset and check their sizes before they
 * open the file. Writing goes the other way: chunks are gathered in memory, the trailer is
 * appended and the target is replaced last. Nothing is kept between calls.
 */
#include "patching/formats/Bundle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/Paths.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/progress/NumberParsing.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::Bundle {

namespace {

// sizeof counts the terminating zero of the literal, so the length is 8 - 1 = 7.
constexpr char kExtension[] = ".bundle";
constexpr size_t kExtensionLength = sizeof(kExtension) - 1;

// Shifts the bytes in from the highest down, so the result depends on neither the host's byte
// order nor the alignment of the pointer: 01 02 00 00 gives 0x0201, which is 513.
uint32_t LoadUInt32(const uint8_t* bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

uint64_t LoadUInt64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The cast keeps the low eight bits of each shifted value, lowest byte first: 513 is stored as 01
// 02 00 00, which LoadUInt32 turns back into 513.
void StoreUInt32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

void StoreUInt64(uint8_t* bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The length test must come first: for a text shorter than the suffix the subtraction would wrap
// around and compare would throw.
bool EndsWith(const std::string& text, const char* suffix, size_t length) {
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

}  // namespace

std::string FileName(uint64_t bundleId) {
  // The name takes 16 digits, 7 characters of extension and the terminating zero, 24 bytes in all,
  // so it is never cut short.
  char name[32];
  std::snprintf(name, sizeof name, "%016llX.bundle", static_cast<unsigned long long>(bundleId));
  return name;
}

std::string EncodeTrailer(uint64_t bundleId, const std::vector<ChunkEntry>& entries) {
  // The zero fill matters: footer bytes 14 and 15 are not stored below and stay zero. Two entries
  // give 2 * 16 + 20 = 52 bytes.
  std::string trailer(uint64_t{kEntrySize} * entries.size() + kFooterSize, '\0');
  uint8_t* out = reinterpret_cast<uint8_t*>(trailer.data());
  for (const ChunkEntry& entry : entries) {
    StoreUInt64(out, entry.chunkId);
    StoreUInt32(out + 8, entry.uncompressedSize);
    StoreUInt32(out + 12, entry.compressedSize);
    out += kEntrySize;
  }
  // The loop has moved the pointer just past the table, so the offsets from here on count from the
  // start of the footer, the same ones ReadFooter uses.
  StoreUInt64(out, bundleId);
  StoreUInt32(out + 8, static_cast<uint32_t>(entries.size()));
  out[12] = kMajorVersion;
  out[13] = kMinorVersion;
  std::memcpy(out + 16, kMagic, sizeof kMagic);
  return trailer;
}

MaybeType<Failure, std::vector<ChunkEntry>> ReadFooter(PatchFileSystem& fileSystem,
                                                       FileHandle handle, uint64_t fileSize) {
  // Without this test the read offset below would wrap around for a file shorter than a footer.
  if (fileSize < kFooterSize) return Failure("Truncated bundle");
  uint8_t raw[kFooterSize] = {};
  MaybeType<Failure, void> read = fileSystem.Read(handle, fileSize - kFooterSize, raw, kFooterSize);
  if (read.Failed()) return read.TakeFailure().AddContext("Error reading bundle footer");

  Footer footer;
  footer.bundleId = LoadUInt64(raw);
  footer.chunkCount = LoadUInt32(raw + 8);
  footer.majorVersion = raw[12];
  footer.minorVersion = raw[13];
  std::memcpy(footer.magic, raw + 16, sizeof footer.magic);
  if (std::memcmp(footer.magic, kMagic, sizeof kMagic) != 0) {
    return Failure("Invalid bundle footer magic");
  }
  // Only a higher major version is refused: 1.7 is read like 1.0, while 2.0 fails.
  if (footer.majorVersion > kMajorVersion) {
    return Failure("Unsupported bundle format version {major}.{minor}", footer.majorVersion,
                   footer.minorVersion);
  }
  // The product is taken in 64 bits, because the count comes from the file: 0x10000000 entries
  // would wrap to a table of 0 bytes in 32 bits and pass the test below. That test has to stay
  // ahead of the allocations sized by the count.
  const uint64_t tableSize = uint64_t{kEntrySize} * footer.chunkCount;
  if (tableSize + kFooterSize > fileSize) return Failure("Truncated bundle");

  // The table fits in the file, so its size is bounded by what the caller accepted as a
  // file size.
  std::vector<ChunkEntry> entries(footer.chunkCount);
  std::unique_ptr<uint8_t[]> table(new uint8_t[tableSize > 0 ? tableSize : 1]);
  // Cannot go below zero after the test above. A file of 152 bytes with two chunks has 152 - 20 -
  // 32 = 100 bytes of data, and its table starts at offset 100.
  const uint64_t dataSize = fileSize - kFooterSize - tableSize;
  read = fileSystem.Read(handle, dataSize, table.get(), tableSize);
  if (read.Failed()) return read.TakeFailure().AddContext("Error reading chunk entries");

  uint64_t sum = 0;
  for (uint32_t i = 0; i < footer.chunkCount; ++i) {
    const uint8_t* raw_entry = table.get() + uint64_t{kEntrySize} * i;
    ChunkEntry& entry = entries[i];
    entry.chunkId = LoadUInt64(raw_entry);
    entry.uncompressedSize = LoadUInt32(raw_entry + 8);
    entry.compressedSize = LoadUInt32(raw_entry + 12);
    if (entry.chunkId == 0 || entry.compressedSize == 0 || entry.uncompressedSize == 0) {
      return Failure("Invalid chunk in bundle");
    }
    // Checking the 64-bit sum at every entry proves that each chunk listed lies wholly before the
    // table, which the offsets built by FindLocalBundles rely on.
    sum += entry.compressedSize;
    if (sum > dataSize) return Failure("Truncated chunk in bundle");
  }
  return entries;
}

MaybeType<Failure, void> Write(PatchFileSystem& fileSystem, const RetryOptions& retry,
                               const PatchLogger& eventLogger, const std::string& path,
                               Layout& layout, const CancellationToken* token) {
  const uint64_t count = layout.entries.size();
  uint64_t dataSize = 0;
  for (const ChunkEntry& entry : layout.entries) dataSize += entry.compressedSize;
  // Settled before any waiting. Sizes 60 and 40 need a layout size of 100 + 32 + 20 = 152. The sum
  // is 64 bits wide, so contents too large for the 32-bit size cannot match it by wrapping, and
  // the limit on the count lets EncodeTrailer store it in 32 bits.
  if (layout.chunks.size() != count || count > 0xFFFFFFFFull ||
      dataSize + kEntrySize * count + kFooterSize != layout.size) {
    return Failure(PatchErrors::InvalidArgument, "Invalid bundle layout");
  }

  // Left uninitialised: by the size check above, the chunks and the trailer together fill exactly
  // this many bytes.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[layout.size]);
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const ResultFuture<std::string>& future = layout.chunks[i];
    // Waiting in short slices lets a cancellation end the wait for a chunk that never arrives. The
    // token is looked at only while a chunk is not ready; chunks already delivered are taken
    // without asking it.
    while (future.WaitFor(std::chrono::milliseconds(100)) != kWaitReady) {
      if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
    }
    MaybeType<Failure, std::string> chunk = future.Get();
    if (chunk.Failed()) return chunk.TakeFailure().AddContext("Error downloading chunk");
    const std::string& bytes = chunk.GetValue();
    const uint32_t expected = layout.entries[i].compressedSize;
    // A chunk of another length would shift every later chunk away from the place its table entry
    // implies, and a longer one could run past the buffer.
    if (bytes.size() != expected) {
      return Failure(PatchErrors::InvalidArgument,
                     "Invalid downloaded chunk compressed size of {size} bytes",
                     static_cast<uint64_t>(bytes.size()));
    }
    std::memcpy(buffer.get() + offset, bytes.data(), expected);
    offset += expected;
  }
  const std::string trailer = EncodeTrailer(layout.bundleId, layout.entries);
  std::memcpy(buffer.get() + offset, trailer.data(), trailer.size());

  // The old file is removed only now, with the whole new content in memory, so a failed download
  // or a cancellation during the waits leaves it untouched.
  MaybeType<Failure, void> deleted =
      RetryWithBackoff<void>(retry, token, [&] { return fileSystem.Delete(path); });
  if (deleted.Failed()) return deleted.TakeFailure().AddContext("Error deleting file");
  MaybeType<Failure, FileHandle> opened =
      RetryWithBackoff<FileHandle>(retry, token, [&] { return fileSystem.OpenForWriting(path); });
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error creating file");
  MaybeType<Failure, void> written = fileSystem.Write(opened.GetValue(), 0, buffer.get(), layout.size);
  // Closed before the result is looked at, so a failed write does not leave the handle open.
  fileSystem.Close(opened.GetValue());
  if (written.Failed()) return written;

  eventLogger.LogEvent(0, 2, "seeder.bundle_written", {},
                       "Wrote {chunks} chunks totalling {size} bytes to seeded bundle {bundleId@hex}",
                       static_cast<uint32_t>(count), dataSize, layout.bundleId);
  return Ok();
}

MaybeType<Failure, LocalBundles> FindLocalBundles(const PatchLogger& logger,
                                                  PatchFileSystem& fileSystem,
                                                  const std::string& folder,
                                                  uint64_t maxLocalBundleSize,
                                                  const CancellationToken* token) {
  LocalBundles index;
  MaybeType<Failure, bool> exists = fileSystem.Exists(folder);
  if (exists.Failed() || !exists.GetValue()) return index;

  MaybeType<Failure, std::vector<PatchFileSystem::DirectoryEntry>> listed =
      fileSystem.ListDirectoryEntries(folder, false, false, token);
  if (listed.Failed()) return listed.TakeFailure().AddContext("Error listing directory");

  for (const PatchFileSystem::DirectoryEntry& file : listed.GetValue()) {
    const uint64_t size = file.status.size;
    // Name and listed size are tested first, so files that cannot qualify are never opened.
    if (!EndsWith(file.path, kExtension, kExtensionLength) || size < kFooterSize ||
        size > maxLocalBundleSize) {
      continue;
    }
    // The ID recorded with the chunks comes from the file's name, read as hexadecimal. A name that
    // does not parse is passed over without a warning.
    MaybeType<Failure, uint64_t> bundleId = StringToUInt64(Paths::GetStem(file.path), 16);
    if (bundleId.Failed()) continue;
    if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();

    MaybeType<Failure, FileHandle> opened = fileSystem.OpenForReading(Paths::Join(folder, file.path));
    if (opened.Failed()) {
      logger.Warn(opened.TakeFailure().AddContext("Error opening bundle {filename}", file.path));
      continue;
    }
    MaybeType<Failure, std::vector<ChunkEntry>> entries = ReadFooter(fileSystem, opened.GetValue(), size);
    fileSystem.Close(opened.GetValue());
    if (entries.Failed()) {
      Failure failure = entries.TakeFailure();
      // Replaces whatever code the failure carried, so a failed read is logged as corrupt data
      // just like a bad footer.
      failure.SetCode(PatchErrors::CorruptData);
      logger.Warn(failure.AddContext("Error reading bundle {filename}", file.path));
      continue;
    }

    // Taken before the name is appended, so it is the position that name will have.
    const uint32_t fileIndex = static_cast<uint32_t>(index.files.size());
    index.files.push_back(file.path);
    uint64_t offset = 0;
    for (const ChunkEntry& entry : entries.GetValue()) {
      if (entry.compressedSize <= ReleaseManifest::kMaxCompressedChunkSize &&
          entry.uncompressedSize <= ReleaseManifest::kMaxUncompressedChunkSize) {
        // emplace leaves an existing entry alone, so the first place found for a chunk ID stays,
        // also when one bundle lists the ID twice.
        index.chunks.emplace(entry.chunkId, LocalChunk{bundleId.GetValue(), fileIndex, entry, offset});
      }
      // Advances for chunks left out of the index too, since their bytes still take up room: after
      // sizes 60 and 40 the third chunk lies at 100 whether or not the second was indexed.
      offset += entry.compressedSize;
    }
  }
  return index;
}

MaybeType<Failure, std::shared_ptr<uint8_t[]>> ReadRun(PatchFileSystem& fileSystem, const PatchLogger& eventLogger,
                                                       const std::string& path, const Read& read) {
  // Summed in 64 bits, so that entries too large for the 32-bit read size cannot wrap around and
  // match it.
  uint64_t total = 0;
  for (const ChunkEntry& entry : read.entries) total += entry.compressedSize;
  if (total != read.size) return Failure(PatchErrors::InvalidArgument, "Invalid bundle read");

  MaybeType<Failure, FileHandle> opened = fileSystem.OpenForReading(path);
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening bundle {filename}", path);
  // Every byte is read into it: nothing to clear first.
  std::shared_ptr<uint8_t[]> block(new uint8_t[std::max<uint32_t>(read.size, 1)]);
  // The clock covers the read alone, not the opening of the file.
  const auto start = std::chrono::steady_clock::now();
  MaybeType<Failure, void> done = fileSystem.Read(opened.GetValue(), read.offset, block.get(), read.size);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fileSystem.Close(opened.GetValue());
  if (done.Failed()) return done.TakeFailure().AddContext("Error reading from bundle");

  eventLogger.LogEvent(0, 1, "seed_downloader.seeded_read_completed", {},
                       "Read {chunks} chunks totalling {size} bytes from file {filename} after {duration:.3f} secs",
                       static_cast<uint32_t>(read.entries.size()), read.size, path, seconds);
  return block;
}

MaybeType<Failure, std::vector<std::string>> ReadChunks(PatchFileSystem& fileSystem,
                                                        const PatchLogger& eventLogger,
                                                        const std::string& path,
                                                        const Read& read) {
  // ReadRun has already checked that the entries add up to the block's size, so the cuts below
  // stay inside it.
  MaybeType<Failure, std::shared_ptr<uint8_t[]>> run = ReadRun(fileSystem, eventLogger, path, read);
  if (run.Failed()) return run.TakeFailure();
  const char* buffer = reinterpret_cast<const char*>(run->get());
  std::vector<std::string> chunks;
  chunks.reserve(read.entries.size());
  uint64_t offset = 0;
  for (const ChunkEntry& entry : read.entries) {
    // The length is passed explicitly because compressed bytes may contain zeros. Each string owns
    // its copy, so the block can go when this function returns.
    chunks.emplace_back(buffer + offset, entry.compressedSize);
    offset += entry.compressedSize;
  }
  return chunks;
}

}  // namespace Vell::Bundle
