// Arbitrary bytes as a bundle file in a seed folder. Beyond not crashing, hanging or
// allocating more than the file could hold, the reader must agree with the indexer: a
// table that ReadFooter accepts fits in the file and its chunks fit in the data area; the
// folder index holds only chunks of that table within the size limits, each at the
// offset the table implies; and a seeded read of every indexed chunk returns exactly its
// bytes from the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patching/formats/Bundle.h"
#include "patching/formats/ReleaseManifest.h"

namespace {

using Vell::Failure;
using Vell::FileHandle;
using Vell::FileStatus;
using Vell::MaybeType;
using Vell::PatchFileSystem;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A folder "/seeds" that holds one file, "/seeds/00000000000000AB.bundle"; read only.
class OneFileFolder final : public PatchFileSystem {
 public:
  explicit OneFileFolder(const std::string& bytes) : bytes_(bytes) {}

  static constexpr const char* kFolder = "/seeds";
  static constexpr const char* kName = "00000000000000AB.bundle";

  MaybeType<Failure, FileHandle> OpenForReading(const std::string& path) override {
    if (path != std::string(kFolder) + "/" + kName) return Failure(2, "File not found");
    return FileHandle{3};
  }
  MaybeType<Failure, void> Read(FileHandle, uint64_t offset, void* data, uint64_t size) override {
    if (offset > bytes_.size() || size > bytes_.size() - offset) return Failure(10, "Could only read part");
    if (size > 0) std::memcpy(data, bytes_.data() + offset, size);
    return Vell::Ok();
  }
  void Close(FileHandle) override {}
  MaybeType<Failure, FileStatus> GetStatus(const std::string& path) override {
    FileStatus status;
    status.isDirectory = path == kFolder;
    if (!status.isDirectory) return Failure(2, "File not found");
    return status;
  }
  MaybeType<Failure, void> ListDirectory(const std::string&, const ListCallback& callback, bool) override {
    DirectoryEntry entry;
    entry.path = kName;
    entry.status.size = bytes_.size();
    return callback(entry);
  }
  MaybeType<Failure, FileHandle> OpenForWriting(const std::string&) override { return Failure(5, "Read only"); }
  MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string&) override { return Failure(5, "Read only"); }
  MaybeType<Failure, void> Write(FileHandle, uint64_t, const void*, uint64_t) override { return Failure(5, "Read only"); }
  MaybeType<Failure, void> Resize(FileHandle, uint64_t) override { return Failure(5, "Read only"); }
  MaybeType<Failure, void> SetPermissions(FileHandle, uint32_t) override { return Failure(5, "Read only"); }
  MaybeType<Failure, void> Delete(const std::string&) override { return Failure(5, "Read only"); }
  MaybeType<Failure, void> CreateDirectories(const std::string&) override { return Failure(5, "Read only"); }
  MaybeType<Failure, void> CreateSymbolicLink(const std::string&, const std::string&) override {
    return Failure(5, "Read only");
  }

 private:
  const std::string& bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  OneFileFolder folder(bytes);

  std::vector<Vell::Bundle::ChunkEntry> table;
  bool valid = false;
  if (size >= Vell::Bundle::kFooterSize) {
    auto read = Vell::Bundle::ReadFooter(folder, 3, size);
    valid = read.Succeeded();
    if (valid) {
      table = read.TakeValue();
      uint64_t sum = 0;
      for (const auto& entry : table) {
        Check(entry.chunkId != 0 && entry.compressedSize != 0 && entry.uncompressedSize != 0);
        sum += entry.compressedSize;
      }
      const uint64_t tableBytes = uint64_t{Vell::Bundle::kEntrySize} * table.size();
      Check(tableBytes + Vell::Bundle::kFooterSize + sum <= size);
    }
  }

  auto index = Vell::Bundle::FindLocalBundles(Vell::PatchLogger(), folder, OneFileFolder::kFolder, 1u << 20, nullptr);
  Check(index.Succeeded());
  const Vell::Bundle::LocalBundles& found = index.GetValue();
  if (found.chunks.empty()) return 0;
  Check(valid && found.files.size() == 1);

  uint64_t offset = 0;
  size_t indexed = 0;
  for (const auto& entry : table) {
    const bool fits = entry.compressedSize <= Vell::ReleaseManifest::kMaxCompressedChunkSize &&
                      entry.uncompressedSize <= Vell::ReleaseManifest::kMaxUncompressedChunkSize;
    auto it = found.chunks.find(entry.chunkId);
    Check(it != found.chunks.end() || !fits);
    // The first listing of a chunk ID within the limits is the one kept.
    if (it != found.chunks.end() && it->second.offset == offset) {
      Check(fits && it->second.entry == entry && it->second.bundleId == 0xAB);
      ++indexed;
      Vell::Bundle::Read read{0xAB, 0, offset, entry.compressedSize, {entry}};
      auto chunks = Vell::Bundle::ReadChunks(folder, Vell::PatchLogger(),
                                            std::string(OneFileFolder::kFolder) + "/" + found.files[0], read);
      Check(chunks.Succeeded() && chunks.GetValue().size() == 1);
      Check(chunks.GetValue()[0] == bytes.substr(offset, entry.compressedSize));
    }
    offset += entry.compressedSize;
  }
  Check(indexed == found.chunks.size());
  return 0;
}
