/*
 * Runs the chunk cache in both of its modes: appending to a temporary file that has lost its name,
 * and holding chunks in memory when that file cannot be created. The fixture makes the options for
 * either mode and hands the cache the real file system or one that fails chosen calls, with a sink
 * that records the warnings. The tests add chunks, read them back by ID and length, and compare
 * the file's raw bytes through the process's open descriptors, which needs Linux's /proc. Failures
 * are chosen by the number of the call, so an added file operation in the cache can shift which
 * one fails.
 */
#include "patching/engine/ChunkCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

using Operation = Testing::FaultInjectingPatchFileSystem::Operation;

class ChunkCacheTest : public ::testing::Test {
 protected:
  // The default of 134217728 bytes is 128 MiB, far more than the file mode tests here add.
  ChunkCache::Options InFolder(uint64_t capacity = 134217728) {
    ChunkCache::Options options;
    options.directory = folder.Path("cache");
    options.capacity = capacity;
    return options;
  }

  // A cache whose temporary file cannot be created: memory mode.
  ChunkCache::Options Unwritable(uint64_t capacity) {
    ChunkCache::Options options;
    const std::string blocker = folder.Path("blocker");
    auto handle = posix.OpenForWriting(blocker);
    EXPECT_TRUE(handle.Succeeded());
    posix.Close(*handle);
    // The parent of this folder is a regular file, so the folder cannot be made by any account,
    // where a permission would not stop root.
    options.directory = blocker + "/cache";
    options.capacity = capacity;
    return options;
  }

  // The size must be the one the chunk was added with, since the cache refuses others. A failed
  // read is reported here and the string of zeros returned.
  std::string ReadBack(ChunkCache& cache, uint64_t chunkId, uint32_t size) {
    std::string out(size, '\0');
    auto read = cache.Read(chunkId, out.data(), size);
    EXPECT_TRUE(read.Succeeded()) << read.GetFailure().GetMessage();
    return out;
  }

  // The bytes of the file this process holds open in the cache folder after deleting
  // its name (through /proc/self/fd); empty when there is none.
  std::string OpenFileWithoutAName() {
    const std::string deleted = folder.Path("cache/tmp");
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      // Linux shows an open file without a name as its old path followed by " (deleted)".
      // Descriptors that are no such file, or whose link cannot be read, are passed over.
      if (error || target.rfind(deleted, 0) != 0 || !target.ends_with(" (deleted)")) continue;
      // Opening the /proc entry gives a new file position at 0, so the whole file is read and the
      // cache's own position does not move.
      std::ifstream file(entry.path(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return "";
  }

  // The ASSERT leaves this helper and not the test, which goes on after a result that wrongly
  // succeeded.
  static void ExpectFailure(const MaybeType<Failure, void>& result, int32_t code, const std::string& message) {
    ASSERT_TRUE(result.Failed()) << message;
    EXPECT_EQ(result.GetFailure().GetCode(), code) << message;
    EXPECT_EQ(result.GetFailure().GetMessage(), message);
  }

  Testing::ScopedTemporaryFolder folder{"chunk-cache"};
  PosixPatchFileSystem posix;
  // Wraps posix, so it must be declared after it.
  Testing::FaultInjectingPatchFileSystem faults{posix};
  Testing::RecordingSink sink;
};

const std::string kFirst(100, 'a');
// 12 bytes, which makes 112 together with kFirst.
const std::string kSecond = "second chunk";

// The file's name is gone from its folder as soon as it is open, so that a process
// killed meanwhile leaves nothing there; the open file holds the chunks.
TEST_F(ChunkCacheTest, FileModeAppendsEachChunkOnceToAFileWithoutAName) {
  {
    ChunkCache cache(InFolder(), sink.MakeLogger(0), &posix);
    ASSERT_TRUE(cache.InFileMode());
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path("cache"))) << "the open file has no name";
    EXPECT_EQ(cache.GetFilePath(), "");
    ASSERT_TRUE(cache.Add(1, kFirst.data(), 100).Succeeded());
    ASSERT_TRUE(cache.Add(2, kSecond.data(), uint32_t(kSecond.size())).Succeeded());
    // The ID alone decides: the other content and length are accepted, but the bytes of the first
    // Add stay, as the checks below show.
    ASSERT_TRUE(cache.Add(1, "other bytes", 11).Succeeded());  // held already: nothing written
    EXPECT_EQ(cache.GetUsed(), 100 + kSecond.size());
    EXPECT_EQ(OpenFileWithoutAName(), kFirst + kSecond);  // back to back, in the order added
    // Read in the opposite order to the adds, so the place must come from the chunk's record and
    // not from the file position.
    EXPECT_EQ(ReadBack(cache, 2, uint32_t(kSecond.size())), kSecond);
    EXPECT_EQ(ReadBack(cache, 1, 100), kFirst);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path("cache")));
  EXPECT_TRUE(sink.Records().empty());
}

TEST_F(ChunkCacheTest, UnknownChunksAndOtherLengthsAreRefusedInBothModes) {
  ChunkCache file(InFolder(), sink.MakeLogger(0), &posix);
  ChunkCache memory(Unwritable(0), sink.MakeLogger(0), &posix);
  ASSERT_TRUE(file.InFileMode());
  ASSERT_FALSE(memory.InFileMode());
  for (ChunkCache* cache : {&file, &memory}) {
    ASSERT_TRUE(cache->Add(7, kFirst.data(), 100).Succeeded());
    ASSERT_TRUE(cache->Add(8, kSecond.data(), uint32_t(kSecond.size())).Succeeded());
    // Larger than the lengths asked for below, so a read that is wrongly allowed stays inside the
    // buffer. The 112 is 100 + 12: it would run exactly to the end of the second chunk.
    std::string out(200, '\0');
    ExpectFailure(cache->Read(9, out.data(), 100), PatchErrors::CorruptData, "Chunk not found");
    // Longer would hand out the next chunk's bytes, shorter a part of this one.
    ExpectFailure(cache->Read(7, out.data(), 112), PatchErrors::InvalidArgument,
                  "Chunk 0000000000000007 was cached with 100 bytes, not 112");
    ExpectFailure(cache->Read(7, out.data(), 99), PatchErrors::InvalidArgument,
                  "Chunk 0000000000000007 was cached with 100 bytes, not 99");
    EXPECT_EQ(ReadBack(*cache, 7, 100), kFirst);
  }
}

TEST_F(ChunkCacheTest, MemoryModeHoldsChunksUpToItsCapacity) {
  ChunkCache cache(Unwritable(150), sink.MakeLogger(0), &posix);
  ASSERT_FALSE(cache.InFileMode());
  // Falling back to memory is a warning and no failure: the cache works, and one record at level 1
  // says why there is no file.
  const auto records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].message.rfind("Error creating chunk cache file: ", 0), 0u) << records[0].message;

  const std::string fifty(50, 'f');
  ASSERT_TRUE(cache.Add(1, kFirst.data(), 100).Succeeded());
  ASSERT_TRUE(cache.Add(2, fifty.data(), 50).Succeeded());  // exactly at the capacity
  // 150 + 1 is over the limit. The refused chunk leaves no trace: the use stays at 150 and its ID
  // stays unknown.
  ExpectFailure(cache.Add(3, "x", 1), 0, "In-memory chunk cache reached maximum size of 150 bytes");
  EXPECT_EQ(cache.GetUsed(), 150u);
  // Succeeds although the cache is full, so a held ID must be recognised before the capacity is
  // checked.
  ASSERT_TRUE(cache.Add(1, kFirst.data(), 100).Succeeded());  // held already
  std::string out(1, '\0');
  ExpectFailure(cache.Read(3, out.data(), 1), PatchErrors::CorruptData, "Chunk not found");
  EXPECT_EQ(ReadBack(cache, 2, 50), fifty);

  // Capacity 0: no limit.
  ChunkCache unlimited(Unwritable(0), sink.MakeLogger(0), &posix);
  const std::string big(1 << 20, 'b');
  // Four chunks of 1 MiB make 4194304 bytes, which is 4 << 20.
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(unlimited.Add(id, big.data(), uint32_t(big.size())).Succeeded());
  EXPECT_EQ(unlimited.GetUsed(), 4u << 20);
}

TEST_F(ChunkCacheTest, AFailedWriteRecordsNothingAndTheNextChunkTakesItsPlace) {
  // Counts on one Write call for each Add: the first chunk goes through and the second fails.
  faults.FailCall(Operation::Write, 2, Failure(PatchErrors::NoDiskSpace, "Disk full"));
  ChunkCache cache(InFolder(), sink.MakeLogger(0), &faults);
  ASSERT_TRUE(cache.Add(1, kFirst.data(), 100).Succeeded());
  ExpectFailure(cache.Add(2, kSecond.data(), uint32_t(kSecond.size())), PatchErrors::NoDiskSpace, "Disk full");
  EXPECT_EQ(cache.GetUsed(), 100u);
  std::string out(kSecond.size(), '\0');
  // An unknown chunk is refused without reading the file. The read of chunk 3 below is therefore
  // the first Read call, and the failure set for the second one hits the last read of the test.
  ExpectFailure(cache.Read(2, out.data(), uint32_t(out.size())), PatchErrors::CorruptData, "Chunk not found");
  ASSERT_TRUE(cache.Add(3, kSecond.data(), uint32_t(kSecond.size())).Succeeded());
  // Chunk 3 starts at offset 100, where the failed chunk would have gone, with no gap between.
  EXPECT_EQ(OpenFileWithoutAName(), kFirst + kSecond);
  EXPECT_EQ(ReadBack(cache, 3, uint32_t(kSecond.size())), kSecond);

  // A failed read is returned unchanged.
  faults.FailCall(Operation::Read, 2, Failure(PatchErrors::CorruptData, "Bad sector"));
  ExpectFailure(cache.Read(3, out.data(), uint32_t(out.size())), PatchErrors::CorruptData, "Bad sector");
}

// A name that could not be deleted when the file was opened is deleted at the end; the
// end warns only when that fails too, and a name gone by then is no fault.
TEST_F(ChunkCacheTest, ANameLeftAtTheStartGoesAtTheEnd) {
  struct Case {
    const char* name;
    bool goneBefore;  // someone else deletes the name meanwhile
    bool endFails;
  };
  const Case cases[] = {{"deleted at the end", false, false},
                        {"gone already", true, false},
                        {"left behind", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.Clear();
    const Failure denied(PatchErrors::AccessDenied, "Denied");
    // faults lives through all the cases, so the failing call is counted from the deletes made so
    // far. The last argument is how many calls fail: 1 hits the delete at the opening, 2 also the
    // one in the destructor.
    faults.FailCall(Operation::Delete, faults.CallCount(Operation::Delete) + 1, denied, c.endFails ? 2 : 1);
    std::string path;
    {
      ChunkCache cache(InFolder(), sink.MakeLogger(0), &faults);
      ASSERT_TRUE(cache.InFileMode());
      // Taken while the cache lives, since the name is checked after it has gone.
      path = cache.GetFilePath();
      EXPECT_EQ(path.rfind(folder.Path("cache/tmp"), 0), 0u) << path;
      if (c.goneBefore) {
        // Goes to the real file system, so this delete neither fails nor counts among the injected
        // calls.
        ASSERT_TRUE(posix.Delete(path).Succeeded());
      }
    }
    auto exists = posix.Exists(path);
    ASSERT_TRUE(exists.Succeeded());
    EXPECT_EQ(*exists, c.endFails);
    const auto records = sink.Records();
    if (!c.endFails) {
      // The failed delete at the opening is not logged either; a warning comes from the end alone.
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].message, "Couldn't delete cache file " + path + ": Denied");
    ASSERT_TRUE(posix.Delete(path).Succeeded());
  }
}

}  // namespace
}  // namespace Vell
