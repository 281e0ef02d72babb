// Bundle files: the layout the writer stores, byte for byte; every footer and table
// failure of the reader; the folder index with the files it must skip; seeded reads.
#include "patching/formats/Bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/PatchFileSystemTestSupport.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/RecordingPatchSink.h"

namespace Vell::Bundle {
namespace {

using Testing::FaultInjectingPatchFileSystem;
using Testing::ReadWholeFile;
using Testing::RecordingSink;
using Testing::TestFolder;
using Testing::WriteWholeFile;

// Stores the lowest byte first: 0x1234 in 4 bytes becomes 34 12 00 00. Higher bytes that do not
// fit are dropped, and `bytes` must not exceed 8, since a shift by 64 is undefined.
void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A bundle image made independently of the writer: `data`, then the table, then the
// footer with the given version and magic.
std::string Image(const std::string& data, const std::vector<ChunkEntry>& entries, uint64_t bundleId,
                  uint8_t major = 1, uint8_t minor = 0, const std::string& magic = "VBUN",
                  uint32_t claimedCount = 0xFFFFFFFF) {
  // The data comes first with no padding, so a chunk's offset is the sum of the compressed sizes
  // before it. Each table entry then takes 8 + 4 + 4 = 16 bytes.
  std::string out = data;
  for (const ChunkEntry& entry : entries) {
    PutLe(out, entry.chunkId, 8);
    PutLe(out, entry.uncompressedSize, 4);
    PutLe(out, entry.compressedSize, 4);
  }
  // The footer takes 20 bytes: ID 8, count 4, version 2, zeros 2, magic 4.
  PutLe(out, bundleId, 8);
  // 0xFFFFFFFF means "use the real count", so that value itself cannot be claimed; the huge-count
  // case uses 0xFFFFFFFE.
  PutLe(out, claimedCount == 0xFFFFFFFF ? entries.size() : claimedCount, 4);
  out.push_back(static_cast<char>(major));
  out.push_back(static_cast<char>(minor));
  // The length is given explicitly because a literal made of zero bytes would be read as an empty
  // string.
  out += std::string(2, '\0');
  out += magic;
  return out;
}

// Wraps a value or a failure in a future that is already finished, so the writer under test gets
// its chunk without any download running.
ResultFuture<std::string> Ready(MaybeType<Failure, std::string> value) {
  Promise<std::string> promise = Promise<std::string>::MakeState();
  promise.SetResult(std::move(value));
  return promise.GetFuture();
}

class BundleFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Ok()); }

  // Writes the image to a file and reads it back through the real file system, passing the true
  // size. Each call replaces b.bundle, so one image is on disk at a time.
  MaybeType<Failure, std::vector<ChunkEntry>> ReadImage(const std::string& image) {
    const std::string path = folder_ / "b.bundle";
    WriteWholeFile(path, image);
    auto handle = fileSystem_.OpenForReading(path);
    // ASSERT_TRUE cannot be used here: it returns without a value, and this helper returns a
    // result.
    EXPECT_TRUE(handle.Succeeded());
    auto entries = ReadFooter(fileSystem_, handle.GetValue(), image.size());
    fileSystem_.Close(handle.GetValue());
    return entries;
  }

  // Builds the layout from declared entries and the bytes actually delivered. The two may disagree
  // on purpose, because the size is summed from the entries: chunks of 3 and 5 bytes give 20 + 3 +
  // 16 + 5 + 16 = 60.
  MaybeType<Failure, void> WriteLayout(const std::string& path, uint64_t bundleId,
                                       const std::vector<std::pair<ChunkEntry, std::string>>& chunks,
                                       const CancellationToken* token = nullptr) {
    Layout layout;
    layout.bundleId = bundleId;
    layout.size = kFooterSize;
    for (const auto& [entry, bytes] : chunks) {
      layout.entries.push_back(entry);
      layout.chunks.push_back(Ready(bytes));
      layout.size += entry.compressedSize + kEntrySize;
    }
    return Write(fileSystem_, RetryOptions(), sink_.MakeLogger(2), path, layout, token);
  }

  TestFolder folder_{std::filesystem::temp_directory_path().string()};
  PosixPatchFileSystem fileSystem_;
  RecordingSink sink_;
};

TEST_F(BundleFiles, WriterStoresTheLayoutByteForByteAndReplacesAnOldFile) {
  // The name is the ID as 16 upper-case hexadecimal digits, padded with zeros.
  const std::string path = folder_ / FileName(255);
  EXPECT_EQ(FileName(255), "00000000000000FF.bundle");
  // The old file is far longer than the 60 bytes about to be written, so any leftover tail would
  // show in the comparison.
  WriteWholeFile(path, std::string(5000, 'x'));  // replaced, not overwritten in place
  const ChunkEntry first{0x1111, 10, 3};
  const ChunkEntry second{0x2222, 20, 5};
  ASSERT_TRUE(WriteLayout(path, 255, {{first, "abc"}, {second, "defgh"}}).Succeeded());
  const std::string expected = Image("abcdefgh", {first, second}, 255);
  EXPECT_EQ(expected.size(), 8u + 2 * 16 + 20);
  EXPECT_EQ(ReadWholeFile(path), expected);

  auto entries = ReadImage(expected);
  ASSERT_TRUE(entries.Succeeded()) << entries.GetFailure().GetMessage();
  EXPECT_EQ(*entries, (std::vector<ChunkEntry>{first, second}));

  // One event, with the chunk count and the data size.
  bool seen = false;
  // The 8 bytes in the message are the chunk data, 3 + 5, and not the 60 bytes of the file.
  for (const auto& record : sink_.Records()) {
    if (record.Find("event") == nullptr || record.Find("event")->text != "seeder.bundle_written") continue;
    seen = true;
    EXPECT_EQ(record.message, "Wrote 2 chunks totalling 8 bytes to seeded bundle 00000000000000FF");
  }
  EXPECT_TRUE(seen);

  // No chunks: a 20-byte file with an empty table.
  ASSERT_TRUE(WriteLayout(path, 7, {}).Succeeded());
  EXPECT_EQ(ReadWholeFile(path).size(), 20u);
  auto empty = ReadImage(ReadWholeFile(path));
  ASSERT_TRUE(empty.Succeeded());
  EXPECT_TRUE(empty->empty());
}

TEST_F(BundleFiles, WriterRefusesAWrongChunkSizeAFailedChunkAndCancellationWithoutWriting) {
  const std::string path = folder_ / "0000000000000001.bundle";
  // The first chunk is right and the second declares 2 bytes but delivers 3, so the refusal comes
  // after a good chunk and must still leave no file. The message gives the size received.
  auto wrong = WriteLayout(path, 1, {{{1, 10, 3}, "abc"}, {{2, 10, 2}, "xyz"}});
  ASSERT_TRUE(wrong.Failed());
  EXPECT_EQ(wrong.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  EXPECT_STREQ(wrong.GetFailure().GetMessage(), "Invalid downloaded chunk compressed size of 3 bytes");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Filled in by hand because WriteLayout takes only strings and so cannot pass on a failed or
  // unfinished future.
  Layout layout;
  layout.bundleId = 1;
  layout.entries = {{1, 10, 3}};
  layout.size = 3 + 16 + 20;
  layout.chunks = {Ready(Failure(PatchErrors::DownloaderServerError, "gone"))};
  auto failed = Write(fileSystem_, RetryOptions(), PatchLogger(), path, layout, nullptr);
  ASSERT_TRUE(failed.Failed());
  // The message gains a prefix, while the code of the chunk's own failure is kept for the caller.
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "Error downloading chunk: gone");
  EXPECT_EQ(failed.GetFailure().GetCode(), PatchErrors::DownloaderServerError);

  CancellationToken token;
  token.Cancel();
  // This promise is never fulfilled, so a writer that waited without heeding the token would hang
  // here.
  Promise<std::string> never = Promise<std::string>::MakeState();
  layout.chunks = {never.GetFuture()};
  auto cancelled = Write(fileSystem_, RetryOptions(), PatchLogger(), path, layout, &token);
  ASSERT_TRUE(cancelled.Failed());
  EXPECT_EQ(cancelled.GetFailure().GetCode(), PatchErrors::Cancelled);
  // The same path served the failed and the cancelled write, so this covers both.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BundleFiles, ReaderRejectsEveryBrokenFooterAndTable) {
  const ChunkEntry a{1, 10, 4};
  const ChunkEntry b{2, 10, 4};
  struct Case {
    const char* name;
    std::string image;
    const char* message;  // null: accepted
  };
  // Each image breaks one thing. Two entries make a 60-byte file, while a claimed count of 3 would
  // need 48 bytes of table plus 20 of footer, 68 in all. 0xFFFFFFFE entries would need about 68 GB
  // in a file of 20 bytes. Seven data bytes fall short of 4 + 4 = 8, but ten are accepted, so
  // surplus data is no error. A version with a major number below 1 is accepted too.
  const Case cases[] = {
      {"magic", Image("aaaabbbb", {a, b}, 9, 1, 0, "VBUM"), "Invalid bundle footer magic"},
      {"major 2", Image("aaaabbbb", {a, b}, 9, 2, 0), "Unsupported bundle format version 2.0"},
      {"version 0.7", Image("aaaabbbb", {a, b}, 9, 0, 7), nullptr},
      {"count beyond the file", Image("aaaabbbb", {a, b}, 9, 1, 0, "VBUN", 3), "Truncated bundle"},
      {"huge count", Image("", {}, 9, 1, 0, "VBUN", 0xFFFFFFFE), "Truncated bundle"},
      {"sizes beyond the data", Image("aaaabbb", {a, b}, 9), "Truncated chunk in bundle"},
      {"more data than needed", Image("aaaabbbbcc", {a, b}, 9), nullptr},
      {"zero ID", Image("aaaabbbb", {a, {0, 10, 4}}, 9), "Invalid chunk in bundle"},
      {"zero compressed size", Image("aaaabbbb", {a, {2, 10, 0}}, 9), "Invalid chunk in bundle"},
      {"zero uncompressed size", Image("aaaabbbb", {a, {2, 0, 4}}, 9), "Invalid chunk in bundle"},
  };
  for (const Case& c : cases) {
    auto entries = ReadImage(c.image);
    if (c.message == nullptr) {
      // GoogleTest evaluates the streamed text only when the check fails, so GetFailure is not
      // called on a successful result.
      EXPECT_TRUE(entries.Succeeded()) << c.name << ": " << entries.GetFailure().GetMessage();
      continue;
    }
    ASSERT_TRUE(entries.Failed()) << c.name;
    EXPECT_STREQ(entries.GetFailure().GetMessage(), c.message) << c.name;
    // Whichever check rejects the image, the failure carries code 0; the message tells the cases
    // apart.
    EXPECT_EQ(entries.GetFailure().GetCode(), 0) << c.name;
  }
  // The version is also attached as separate fields, so a caller need not parse it out of the
  // message.
  auto version = ReadImage(Image("aaaabbbb", {a, b}, 9, 2, 0));
  EXPECT_EQ(version.GetFailure().GetFields().at("major").AsUInt(), 2u);
  EXPECT_EQ(version.GetFailure().GetFields().at("minor").AsUInt(), 0u);

  // Read failures carry their step.
  const std::string path = folder_ / "c.bundle";
  const std::string image = Image("aaaabbbb", {a, b}, 9);
  WriteWholeFile(path, image);
  // Pins the order of reads: the first fetches the footer, whose count is needed to find the
  // table, and the second fetches the table.
  for (const auto& [nth, context] : {std::pair<uint64_t, std::string>{1, "Error reading bundle footer"},
                                     {2, "Error reading chunk entries"}}) {
    // A new wrapper for each round, so its count of reads starts again from the beginning.
    FaultInjectingPatchFileSystem faulty(fileSystem_);
    faulty.FailCall(FaultInjectingPatchFileSystem::Operation::Read, nth, Failure(PatchErrors::CorruptData, "bad disk"));
    auto handle = faulty.OpenForReading(path);
    ASSERT_TRUE(handle.Succeeded());
    auto failed = ReadFooter(faulty, handle.GetValue(), image.size());
    faulty.Close(handle.GetValue());
    ASSERT_TRUE(failed.Failed());
    EXPECT_EQ(failed.GetFailure().GetMessage(), context + ": bad disk");
  }
}

TEST_F(BundleFiles, FolderIndexSkipsBadFilesKeepsTheFirstCopyAndReopensFilesByTheirOwnNames) {
  const std::string seeds = folder_ / "seeds";
  std::filesystem::create_directories(seeds + "/sub");
  // A short lower-case name holds bundle 0xab; its second entry is too large to index.
  const ChunkEntry one{0x10, 100, 3};
  // One byte above 8 MiB (8388608) uncompressed; the compressed size is an ordinary 4 bytes.
  const ChunkEntry huge{0x20, 8388609, 4};
  const ChunkEntry three{0x30, 100, 5};
  // The adjacent literals join into 12 data bytes: chunk 0x10 at offset 0, 0x20 at 3 and 0x30 at
  // 7.
  WriteWholeFile(seeds + "/ab.bundle", Image("111" "2222" "33333", {one, huge, three}, 0xab));
  // The same chunk 0x10 in a later file (other bytes) and a chunk of its own.
  WriteWholeFile(seeds + "/00000000000000CD.bundle", Image("9994444", {one, {0x40, 100, 4}}, 0xcd));
  // Files the index must skip without failing.
  WriteWholeFile(seeds + "/0000000000000001.bundle", std::string(10, 'x'));        // too short
  WriteWholeFile(seeds + "/0000000000000002.bin", Image("aaa", {{0x50, 1, 3}}, 2));  // not a bundle name
  WriteWholeFile(seeds + "/notHex.bundle", Image("aaa", {{0x60, 1, 3}}, 3));         // stem not hexadecimal
  // The name is valid and the size plausible, so this file is opened and fails on its magic. It is
  // the one skipped file that causes a warning.
  WriteWholeFile(seeds + "/0000000000000004.bundle", Image("aaa", {{0x70, 1, 3}}, 4, 1, 0, "JUNK"));
  WriteWholeFile(seeds + "/sub/0000000000000005.bundle", Image("aaa", {{0x80, 1, 3}}, 5));  // not recursive

  RecordingSink sink;
  auto index = FindLocalBundles(sink.MakeLogger(2), fileSystem_, seeds, 1 << 20, nullptr);
  ASSERT_TRUE(index.Succeeded()) << index.GetFailure().GetMessage();
  const LocalBundles& found = *index;
  // Left are 0x10, 0x30 and 0x40: the oversized chunk is dropped and the duplicate counts once.
  EXPECT_EQ(found.chunks.size(), 3u);
  ASSERT_EQ(found.chunks.count(0x30), 1u);
  // 3 + 4 = 7: the oversized chunk is not indexed, but its bytes still move the offset of those
  // after it.
  EXPECT_EQ(found.chunks.at(0x30).offset, 7u);
  EXPECT_EQ(found.chunks.at(0x30).bundleId, 0xabu);
  EXPECT_EQ(found.chunks.count(0x20), 0u);
  EXPECT_EQ(found.chunks.at(0x40).offset, 3u);
  // Chunk 0x10 comes from the file listed first (listing order is the system's).
  EXPECT_EQ(found.files.size(), 2u);
  EXPECT_EQ(found.chunks.at(0x10).file, 0u);

  // The broken footer was reported as corrupt data; nothing else was.
  std::vector<std::string> warnings;
  for (const auto& record : sink.Records()) {
    if (record.level == 1) warnings.push_back(record.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Error reading bundle 0000000000000004.bundle: Invalid bundle footer magic");

  // A seeded read reopens the file under the name it was found with.
  const LocalChunk& last = found.chunks.at(0x30);
  // The path below is built from found.files, because FileName(0xab) would give a padded
  // upper-case name that does not exist in the folder.
  Read read{last.bundleId, last.file, last.offset, last.entry.compressedSize, {last.entry}};
  auto chunks = ReadChunks(fileSystem_, sink.MakeLogger(2), seeds + "/" + found.files[last.file], read);
  ASSERT_TRUE(chunks.Succeeded()) << chunks.GetFailure().GetMessage();
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0], "33333");

  // A run of two chunks is cut into one buffer each.
  const LocalChunk& next = found.chunks.at(0x40);
  // One read of 7 bytes from offset 0 covers both chunks, and the entries' compressed sizes, 3 and
  // 4, decide where it is cut. The entry for 0x10 is written out because the index may place that
  // chunk in the other file.
  Read run{next.bundleId, next.file, 0, 7, {{0x10, 100, 3}, next.entry}};
  auto pair = ReadChunks(fileSystem_, PatchLogger(), seeds + "/" + found.files[next.file], run);
  ASSERT_TRUE(pair.Succeeded());
  EXPECT_EQ(*pair, (std::vector<std::string>{"999", "4444"}));
}

TEST_F(BundleFiles, FolderIndexAnswersEmptyForAMissingFolderAndFailsOnListingOrCancellation) {
  // A folder that does not exist counts as having no seeds, whereas a listing error on an existing
  // folder, tested below, is a failure.
  auto missing = FindLocalBundles(PatchLogger(), fileSystem_, folder_ / "nowhere", 1 << 20, nullptr);
  ASSERT_TRUE(missing.Succeeded());
  EXPECT_TRUE(missing->chunks.empty());

  const std::string seeds = folder_ / "seeds";
  std::filesystem::create_directories(seeds);
  WriteWholeFile(seeds + "/0000000000000001.bundle", Image("aaa", {{0x50, 1, 3}}, 1));
  FaultInjectingPatchFileSystem faulty(fileSystem_);
  faulty.FailCall(FaultInjectingPatchFileSystem::Operation::ListDirectory, 1, Failure(PatchErrors::AccessDenied, "no"));
  auto listing = FindLocalBundles(PatchLogger(), faulty, seeds, 1 << 20, nullptr);
  ASSERT_TRUE(listing.Failed());
  EXPECT_STREQ(listing.GetFailure().GetMessage(), "Error listing directory: no");

  // Bigger than the limit: not indexed.
  auto small = FindLocalBundles(PatchLogger(), fileSystem_, seeds, 30, nullptr);
  ASSERT_TRUE(small.Succeeded());
  EXPECT_TRUE(small->chunks.empty());

  CancellationToken token;
  token.Cancel();
  // The folder holds a usable bundle, yet cancellation returns a failure and not an empty or
  // partial index.
  auto cancelled = FindLocalBundles(PatchLogger(), fileSystem_, seeds, 1 << 20, &token);
  ASSERT_TRUE(cancelled.Failed());
  EXPECT_EQ(cancelled.GetFailure().GetCode(), PatchErrors::Cancelled);

  // A file that vanished between listing and reading: the read fails with its context.
  Read read{1, 0, 0, 3, {{0x50, 1, 3}}};
  auto gone = ReadChunks(fileSystem_, PatchLogger(), seeds + "/gone.bundle", read);
  ASSERT_TRUE(gone.Failed());
  // Only the start is compared, since the rest of the message comes from the file system.
  EXPECT_TRUE(std::string(gone.GetFailure().GetMessage()).starts_with("Error opening bundle " + seeds + "/gone.bundle"));
  // Here the file opens, but offset 1000 lies far past its 39 bytes, so the failure comes from the
  // read step and carries that step's prefix.
  auto beyond = ReadChunks(fileSystem_, PatchLogger(), seeds + "/0000000000000001.bundle",
                           Read{1, 0, 1000, 3, {{0x50, 1, 3}}});
  ASSERT_TRUE(beyond.Failed());
  EXPECT_TRUE(std::string(beyond.GetFailure().GetMessage()).starts_with("Error reading from bundle"));
}

}  // namespace
}  // namespace Vell::Bundle
