/*
 * Checks how WadFileSet mounts signed archives and opens the files in them by path. The archives
 * are built in memory by WadWriter, signed with the test key and often altered afterwards. Damage
 * to the header or the table must make Mount fail, while damage to a file's data shows only when
 * that file is opened, through the callback given to Mount. A test that wants a changed table to
 * reach the reader has to call Resign first. Mounted archives add up and the earliest is searched
 * first, so loops that mount the same path again end each round with UnmountAll.
 */
#include "ui/WadFile.h"

#include <gtest/gtest.h>
#include <xxhash.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "base/Memory.h"
#include "tests/ui/UiTestSupport.h"

namespace Vell {
namespace {

using Testing::Bytes;
using Testing::ReadAll;
using Testing::StreamOver;
using Testing::TestKey;

std::vector<uint8_t> PublicDer() { return WadWriter::PublicKeyDer(TestKey()); }

// Holds the latest report of the corruption callback and the number of calls so far. The key is
// the hash of the damaged file's path, not the path itself.
struct Corruption {
  std::string name;
  uint64_t key = 0;
  int calls = 0;
};

class WadFileSetTest : public ::testing::Test {
 protected:
  WadFileSetTest() : der_(PublicDer()), set_(der_.data(), der_.size()) {}

  // The callback writes to corruption_ during a later Open, so the fixture has to outlive the
  // mounted archive. If Mount refuses the archive, the stream is freed here on return.
  bool Mount(const std::string& name, const std::vector<uint8_t>& archive) {
    auto stream = StreamOver(archive);
    return set_.Mount(AString(name.c_str()), stream, [this](const AString& archiveName, uint64_t key) {
      corruption_.name = archiveName.Data();
      corruption_.key = key;
      ++corruption_.calls;
    });
  }
  // "<null>" sets a file that cannot be opened apart from an empty one, which gives "".
  std::string Open(const char* path) {
    auto file = set_.Open(AString(path));
    return file ? ReadAll(*file) : "<null>";
  }

  // Must stand before set_: members are initialised in the order of their declaration, and set_ is
  // built from these bytes.
  std::vector<uint8_t> der_;
  WadFileSet set_;
  Corruption corruption_;
};

// The table starts after the header; entry i's fields at these offsets.
size_t EntryAt(size_t i) { return Wad::kHeaderSize + i * Wad::kEntrySize; }

// Signs the table again after a test changed it, as a forger holding the key could.
void Resign(std::vector<uint8_t>& archive, EVP_PKEY* key) {
  // The count comes from the archive's own header, so a test that alters it as well gets a
  // signature over a table of the new length.
  const uint32_t count = Wad::ReadLe32(archive.data() + Wad::kCountOffset);
  ASSERT_TRUE(WadWriter::SignTable(key, archive.data() + Wad::kHeaderSize, count * Wad::kEntrySize,
                                   archive.data() + Wad::kSignatureOffset));
}

// With a single file, its entry is always EntryAt(0) and its data ends the archive, which the
// tests that damage bytes rely on.
std::vector<uint8_t> OneFile(const std::string& path, const std::string& content, uint8_t type = Wad::kTypeZstd) {
  WadWriter::Archive archive;
  archive.Add(path, Bytes(content), type);
  return archive.Write(TestKey());
}

TEST(WadPathKey, IgnoresCaseAndSeparatorKind) {
  const std::string canonical = "fonts/markpro-bold.otf";
  // A key is the XXH64 hash, with seed 0, of the path in lower case with forward slashes.
  const uint64_t expected = XXH64(canonical.data(), canonical.size(), 0);
  for (const char* spelling : {"fonts/markpro-bold.otf", "Fonts\\MarkPro-Bold.otf", "FONTS/MARKPRO-BOLD.OTF"}) {
    EXPECT_EQ(WadFile::PathKey(AString(spelling)), expected) << spelling;
  }
  // Only A to Z fold: other bytes are keyed as they are.
  EXPECT_NE(WadFile::PathKey(AString("fonts/markpro-bold.otf ")), expected);
  // A long path must be folded and hashed to its very end, not just up to some fixed length.
  const std::string longPath(600, 'A');
  const std::string longLower(600, 'a');
  EXPECT_EQ(WadFile::PathKey(AString(longPath.c_str())), XXH64(longLower.data(), longLower.size(), 0));
}

TEST_F(WadFileSetTest, ReadsStoredAndCompressedFilesOfAnySize) {
  WadWriter::Archive archive;
  // One repeated character compresses to a small fraction of its length, so the reader has to go
  // by the size of the file and not by the bytes it takes up in the archive.
  const std::string big(300000, 'x');
  archive.Add("Fonts/a.ttf", Bytes("compressed bytes"), Wad::kTypeZstd);
  archive.Add("Fonts/b.ttf", Bytes("stored bytes"), Wad::kTypeStored);
  archive.Add("Fonts/big.bin", Bytes(big), Wad::kTypeZstd);
  // Empty files count as present: they open and read as "", while the missing c.ttf below gives
  // "<null>".
  archive.Add("empty-zstd", {}, Wad::kTypeZstd);
  archive.Add("empty-stored", {}, Wad::kTypeStored);
  ASSERT_TRUE(Mount("Fonts/fonts.wad", archive.Write(TestKey())));

  EXPECT_EQ(Open("fonts/A.TTF"), "compressed bytes");
  EXPECT_EQ(Open("Fonts\\b.ttf"), "stored bytes");
  EXPECT_EQ(Open("Fonts/big.bin"), big);
  EXPECT_EQ(Open("empty-zstd"), "");
  EXPECT_EQ(Open("empty-stored"), "");
  EXPECT_TRUE(set_.Exists(AString("FONTS/A.ttf")));
  EXPECT_FALSE(set_.Exists(AString("Fonts/c.ttf")));
  EXPECT_EQ(Open("Fonts/c.ttf"), "<null>");
  // Asking for a file that is not there must not be reported as corruption.
  EXPECT_EQ(corruption_.calls, 0);
}

TEST_F(WadFileSetTest, EmptyArchiveMountsAndFindsNothing) {
  // Without entries the archive is nothing but its header, and the signature over an empty table
  // still has to be accepted.
  const std::vector<uint8_t> empty = WadWriter::Archive().Write(TestKey());
  ASSERT_EQ(empty.size(), Wad::kHeaderSize);
  ASSERT_TRUE(Mount("empty", empty));
  EXPECT_FALSE(set_.Exists(AString("anything")));
  EXPECT_EQ(Open("anything"), "<null>");
}

TEST_F(WadFileSetTest, MajorVersionsUpToThreeShareOneLayout) {
  struct Case {
    uint8_t major;
    bool mounts;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, true}, Case{4, false}, Case{255, false}}) {
    WadWriter::Archive archive;
    archive.Add("file", Bytes("v"));
    // A new set for each version, so that Open cannot find the file in an archive mounted in an
    // earlier round.
    WadFileSet set(der_.data(), der_.size());
    auto stream = StreamOver(archive.Write(TestKey(), c.major, 7));
    EXPECT_EQ(set.Mount(AString("v"), stream, nullptr), c.mounts) << int{c.major};
    if (c.mounts) {
      EXPECT_NE(set.Open(AString("file")), nullptr);
    }
  }
}

TEST_F(WadFileSetTest, RefusesArchivesWhoseHeaderOrTableWasTampered) {
  const std::vector<uint8_t> good = OneFile("Fonts/a.ttf", "payload");
  struct Case {
    const char* what;
    size_t offset;
  };
  // One flipped bit is enough in each case. For the count it turns 1 into 0, so the signature made
  // over one entry no longer fits the table that is read.
  for (const Case& c : {Case{"magic", 1}, Case{"signature", Wad::kSignatureOffset + 100},
                        Case{"table key", EntryAt(0) + 3}, Case{"table size", EntryAt(0) + 16},
                        Case{"table digest", EntryAt(0) + 30}, Case{"count", Wad::kCountOffset}}) {
    std::vector<uint8_t> bad = good;
    bad[c.offset] ^= 0x01;
    EXPECT_FALSE(Mount("bad", bad)) << c.what;
  }
  // The checksum field is never checked.
  std::vector<uint8_t> checksum = good;
  checksum[Wad::kChecksumOffset] ^= 0xFF;
  EXPECT_TRUE(Mount("checksum", checksum));

  // An archive signed with another key.
  WadWriter::Key other = WadWriter::GenerateKey();
  WadWriter::Archive archive;
  archive.Add("Fonts/a.ttf", Bytes("payload"));
  EXPECT_FALSE(Mount("other key", archive.Write(other.get())));
}

TEST_F(WadFileSetTest, MountFailureLeavesTheStreamWithTheCaller) {
  std::vector<uint8_t> bad = OneFile("a", "b");
  bad[0] = 'X';
  auto stream = StreamOver(bad);
  // Mount takes the pointer by reference and empties it only on success, so after a refusal the
  // caller still owns the stream.
  EXPECT_FALSE(set_.Mount(AString("bad"), stream, nullptr));
  EXPECT_NE(stream, nullptr);
  auto good = StreamOver(OneFile("a", "b"));
  EXPECT_TRUE(set_.Mount(AString("good"), good, nullptr));
  EXPECT_EQ(good, nullptr);
}

TEST_F(WadFileSetTest, CorruptDataIsReportedWithTheArchiveNameAndKey) {
  for (uint8_t type : {Wad::kTypeZstd, Wad::kTypeStored}) {
    std::vector<uint8_t> archive = OneFile("Fonts/a.ttf", "some file data", type);
    archive.back() ^= 0x40;  // the last byte of the only file
    corruption_ = {};
    // Mounting succeeds because the signature covers the table and not the file data, which is
    // checked when the file is opened.
    ASSERT_TRUE(Mount("Fonts/fonts.wad", archive));
    EXPECT_EQ(Open("Fonts/a.ttf"), "<null>");
    EXPECT_EQ(corruption_.calls, 1) << int{type};
    EXPECT_EQ(corruption_.name, "Fonts/fonts.wad");
    EXPECT_EQ(corruption_.key, WadFile::PathKey(AString("fonts/a.ttf")));
    // Otherwise the next round's Open would meet this round's damaged file first.
    set_.UnmountAll();
  }
}

TEST_F(WadFileSetTest, UnreadableEntryFallsThroughToALaterArchive) {
  for (uint8_t type : {uint8_t{1}, uint8_t{2}}) {
    std::vector<uint8_t> first = OneFile("shared", "first");
    // Offset 20 is the entry's type byte, and 1 and 2 are types the reader does not handle. The
    // table is signed again so that the archive still mounts and the entry is passed over only at
    // Open.
    first[EntryAt(0) + 20] = type;
    Resign(first, TestKey());
    ASSERT_TRUE(Mount("first", first));
    ASSERT_TRUE(Mount("second", OneFile("shared", "second")));
    EXPECT_EQ(Open("shared"), "second") << int{type};
    set_.UnmountAll();
  }
}

TEST_F(WadFileSetTest, UnmountRemovesTheEarliestArchiveOfThatExactName) {
  ASSERT_TRUE(Mount("same", OneFile("f", "earlier")));
  ASSERT_TRUE(Mount("same", OneFile("f", "later")));
  // Opened while both archives are mounted, so it comes from the earlier one.
  auto kept = set_.Open(AString("f"));
  // Archive names are compared exactly, unlike file paths, where case is ignored.
  EXPECT_FALSE(set_.Unmount(AString("SAME")));
  EXPECT_TRUE(set_.Unmount(AString("same")));
  EXPECT_EQ(Open("f"), "later");
  EXPECT_TRUE(set_.Unmount(AString("same")));
  EXPECT_FALSE(set_.Unmount(AString("same")));
  EXPECT_EQ(Open("f"), "<null>");
  // A stream already opened does not depend on its archive.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(ReadAll(*kept), "earlier");
}

// A stream that is not a block of memory: the archive reads entries through it.
class ForwardingStream : public FileSystem::Stream {
 public:
  // Takes over the inner stream and passes reads and seeks on to it; writing is not supported and
  // reports 0 bytes.
  explicit ForwardingStream(std::unique_ptr<FileSystem::Stream> inner) : inner_(std::move(inner)) {}
  uint64_t Read(void* destination, uint64_t count) override { return inner_->Read(destination, count); }
  uint64_t Write(const void*, uint64_t) override { return 0; }
  void Flush() override {}
  uint64_t Tell() override { return inner_->Tell(); }
  bool Seek(uint64_t position) override { return inner_->Seek(position); }
  uint64_t GetSize() override { return inner_->GetSize(); }

 private:
  std::unique_ptr<FileSystem::Stream> inner_;
};

TEST_F(WadFileSetTest, ReadsEntriesThroughAStreamToo) {
  WadWriter::Archive archive;
  archive.Add("zstd", Bytes(std::string(5000, 'z')), Wad::kTypeZstd);
  archive.Add("stored", Bytes("as is"), Wad::kTypeStored);
  archive.Add("broken", Bytes("will be damaged"), Wad::kTypeStored);
  std::vector<uint8_t> bytes = archive.Write(TestKey());
  // Works because a stored file lies in the archive byte for byte; compressed text could not be
  // found like this.
  const size_t broken = std::string(bytes.begin(), bytes.end()).find("will be damaged");
  ASSERT_NE(broken, std::string::npos);
  bytes[broken] ^= 1;
  // Declared with the base type because Mount takes a reference to exactly that pointer type; a
  // pointer to ForwardingStream would not bind to it.
  std::unique_ptr<FileSystem::Stream> stream = std::make_unique<ForwardingStream>(StreamOver(bytes));
  ASSERT_TRUE(set_.Mount(AString("streamed"), stream, [this](const AString&, uint64_t) { ++corruption_.calls; }));
  EXPECT_EQ(Open("zstd"), std::string(5000, 'z'));
  EXPECT_EQ(Open("stored"), "as is");
  EXPECT_EQ(Open("broken"), "<null>");
  // Only the damaged file is reported, and it does not keep the other two from being read.
  EXPECT_EQ(corruption_.calls, 1);
}

TEST_F(WadFileSetTest, AKeyThatCannotBeReadRefusesEveryArchive) {
  const uint8_t garbage[3] = {1, 2, 3};
  // The constructor gives no sign that the key is unreadable; it shows when an otherwise valid
  // archive is refused.
  WadFileSet set(garbage, sizeof(garbage));
  auto stream = StreamOver(OneFile("a", "b"));
  EXPECT_FALSE(set.Mount(AString("a"), stream, nullptr));
}

// Hostile numbers in the header or the (validly signed) table must be refused before
// the reader allocates anything in proportion to them.
TEST_F(WadFileSetTest, HostileNumbersAreRefusedWithoutALargeAllocation) {
  // 256 KiB leaves room for ordinary small allocations, such as the copy StreamOver makes inside
  // Mount, but is far below the sizes claimed by the altered fields.
  const uint64_t kSmall = 256 * 1024;
  auto bytesAllocatedBy = [](auto&& action) {
    const Memory::Counters before = Memory::ReadProcessCounters();
    action();
    return Memory::ReadProcessCounters().bytesAllocated - before.bytesAllocated;
  };

  // A header claiming far more entries than the archive holds.
  for (uint32_t count : {0xFFFFFFFFu, 0x08000000u, 2u}) {
    std::vector<uint8_t> archive = OneFile("a", "b");
    Wad::WriteLe32(archive.data() + Wad::kCountOffset, count);
    // Cuts off the file data, so that there are no bytes after the first entry that could be read
    // as a second one.
    archive.resize(Wad::kHeaderSize + Wad::kEntrySize);
    EXPECT_LT(bytesAllocatedBy([&] { EXPECT_FALSE(Mount("count", archive)); }), kSmall) << count;
  }
  // A header cut short.
  std::vector<uint8_t> truncated = OneFile("a", "b");
  truncated.resize(100);
  EXPECT_FALSE(Mount("short", truncated));

  // Entries whose numbers point outside the archive or beyond the size bound.
  struct Case {
    const char* what;
    size_t field;
    uint32_t value;
    uint8_t type;
  };
  // In an entry the data offset is at 8, the compressed size at 12 and the full size at 16. The
  // value 60u << 20 is 60 MiB: it passes the size bound and must be caught by comparing it with
  // the archive's length. In the last row the entry claims 1000 bytes while the compressed frame
  // holds 500.
  const Case cases[] = {
      {"stored size beyond the bound", 16, 0xFFFFFFF0u, Wad::kTypeStored},
      {"compressed size beyond the bound", 16, 0x7FFFFFFFu, Wad::kTypeZstd},
      {"stored compressed size beyond the bound", 12, 0xFFFFFFF0u, Wad::kTypeZstd},
      {"offset beyond the archive", 8, 0xFFFFFF00u, Wad::kTypeZstd},
      {"bytes running past the end", 12, 60u << 20, Wad::kTypeZstd},
      {"size under the bound but past the end", 16, 60u << 20, Wad::kTypeStored},
      {"frame size differing from the entry's", 16, 1000, Wad::kTypeZstd},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> archive = OneFile("victim", std::string(500, 'q'), c.type);
    Wad::WriteLe32(archive.data() + EntryAt(0) + c.field, c.value);
    // With a valid signature the archive mounts, so the bad number has to be refused by Open, the
    // only step measured here.
    Resign(archive, TestKey());
    ASSERT_TRUE(Mount(c.what, archive)) << c.what;
    EXPECT_LT(bytesAllocatedBy([&] { EXPECT_EQ(Open("victim"), "<null>") << c.what; }), kSmall) << c.what;
    set_.UnmountAll();
  }
}

}  // namespace
}  // namespace Vell
