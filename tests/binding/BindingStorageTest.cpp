#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Memory.h"
#include "binding/BindingPageAllocator.h"
#include "binding/BindingProperty.h"
#include "binding/BindingPropertyArena.h"

namespace Vell {
namespace {

// Serves chunks from the heap and counts them, or refuses when told to.
class CountingPageMemory : public PageMemory {
 public:
  void* Reserve(size_t size) override {
    if (refuse) return nullptr;
    ++reserved;
    return std::aligned_alloc(4096, size);
  }
  void Release(void* base, size_t) override {
    ++released;
    std::free(base);
  }

  bool refuse = false;
  // Atomic because the background releaser gives chunks back on its own thread.
  std::atomic<int> reserved = 0;
  std::atomic<int> released = 0;
};

// Chunks go back to the system as soon as they are free, as when no spares are kept.
BindingPageAllocator::Options NoSpares() {
  BindingPageAllocator::Options options;
  options.spareBound = 0;
  return options;
}

class BindingStorageTest : public ::testing::Test {
 protected:
  CountingPageMemory memory_;
  BindingPageAllocator pages_{memory_, NoSpares()};
};

// Blocks of the largest class until `pages` pages are in use; the distinct pages, in the
// order they were first used.
std::vector<uintptr_t> FillPages(BindingPropertyArena& arena, size_t pages, std::vector<void*>& blocks) {
  std::vector<uintptr_t> seen;
  while (arena.PageCount() < pages || seen.size() < pages) {
    void* block = arena.Allocate(BindingPropertyArena::kMaxBlockSize);
    blocks.push_back(block);
    uintptr_t page = reinterpret_cast<uintptr_t>(block) & ~uintptr_t{BindingPageAllocator::kPageSize - 1};
    if (arena.PageCount() > seen.size() && (seen.empty() || seen.back() != page)) seen.push_back(page);
  }
  return seen;
}

TEST_F(BindingStorageTest, PagesComeFromWholeChunksLowestPageFirst) {
  BindingPropertyArena arena(pages_);
  std::vector<void*> blocks;
  std::vector<uintptr_t> seen = FillPages(arena, 17, blocks);
  EXPECT_EQ(memory_.reserved.load(), 2) << "seventeen pages take two chunks";
  EXPECT_EQ(arena.ChunkCount(), 2u);
  EXPECT_EQ(seen[0] % BindingPageAllocator::kPageSize, 0u);
  for (size_t i = 1; i < 16; ++i) EXPECT_EQ(seen[i] - seen[0], i * BindingPageAllocator::kPageSize);
  for (void* block : blocks) arena.Free(block, BindingPropertyArena::kMaxBlockSize);
}

TEST_F(BindingStorageTest, ChunkGoesBackWhenAllItsPagesAreFree) {
  BindingPropertyArena arena(pages_);
  std::vector<void*> blocks;
  std::vector<uintptr_t> seen = FillPages(arena, 17, blocks);
  auto inFirstChunk = [&](void* block) {
    uintptr_t page = reinterpret_cast<uintptr_t>(block) & ~uintptr_t{BindingPageAllocator::kPageSize - 1};
    return std::find(seen.begin(), seen.begin() + 16, page) != seen.begin() + 16;
  };
  // Every block of the first chunk's pages but one, then that one.
  void* last = nullptr;
  for (void* block : blocks) {
    if (!inFirstChunk(block)) continue;
    if (last == nullptr) {
      last = block;
    } else {
      arena.Free(block, BindingPropertyArena::kMaxBlockSize);
    }
  }
  EXPECT_EQ(arena.PageCount(), 2u);
  EXPECT_EQ(memory_.released.load(), 0);
  arena.Free(last, BindingPropertyArena::kMaxBlockSize);
  EXPECT_EQ(arena.PageCount(), 1u);
  EXPECT_EQ(memory_.released.load(), 1);
  EXPECT_EQ(arena.ChunkCount(), 1u);
  EXPECT_EQ(pages_.ChunkCount(), 1u);

  // A new page now comes from the chunk that is left.
  std::vector<void*> more;
  FillPages(arena, 2, more);
  EXPECT_EQ(memory_.reserved.load(), 2);
}

TEST_F(BindingStorageTest, RefusedChunkGivesNoPage) {
  BindingPropertyArena arena(pages_);
  memory_.refuse = true;
  std::vector<void*> blocks;
  EXPECT_THROW(FillPages(arena, 1, blocks), std::bad_alloc);
  EXPECT_EQ(pages_.ChunkCount(), 0u);
  memory_.refuse = false;
  FillPages(arena, 1, blocks);
  EXPECT_EQ(arena.PageCount(), 1u);
  EXPECT_EQ(pages_.ChunkCount(), 1u);
}

TEST_F(BindingStorageTest, SmallTreeNeedsNoPageAndLastBlockGivesItsPageBack) {
  auto arena = std::make_unique<BindingPropertyArena>(pages_);
  const size_t size = 48;
  // Inline slab of 288 bytes: six blocks of 48, the first taken by the slab header.
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(arena->Allocate(size));
  EXPECT_EQ(arena->PageCount(), 0u);
  EXPECT_EQ(memory_.reserved.load(), 0);

  void* onPage = arena->Allocate(size);
  EXPECT_EQ(arena->PageCount(), 1u);
  EXPECT_EQ(arena->BlocksInUse(size), 6u);

  arena->Free(onPage, size);
  EXPECT_EQ(arena->PageCount(), 0u) << "the page came back";
  EXPECT_EQ(arena->ChunkCount(), 1u) << "the arena's last chunk stays for its next page";
  EXPECT_EQ(arena->Allocate(size), onPage);
  arena->Free(onPage, size);
  EXPECT_EQ(memory_.reserved.load(), 1);

  // A block of the full inline slab comes back and is the next one handed out.
  arena->Free(blocks[2], size);
  EXPECT_EQ(arena->Allocate(size), blocks[2]);
  EXPECT_EQ(arena->PageCount(), 0u);
  for (void* block : blocks) arena->Free(block, size);
  EXPECT_EQ(arena->BlocksInUse(size), 0u);
  arena.reset();
  EXPECT_EQ(memory_.released.load(), 1);
}

TEST_F(BindingStorageTest, BlocksOfEveryClassComeBackAndReleaseTheirPages) {
  auto arena = std::make_unique<BindingPropertyArena>(pages_);
  std::mt19937 random(7);
  std::vector<std::pair<void*, size_t>> blocks;
  std::set<void*> distinct;
  for (int i = 0; i < 20000; ++i) {
    size_t size = 1 + random() % BindingPropertyArena::kMaxBlockSize;
    void* block = arena->Allocate(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    // A block overlapping a slab header would corrupt it and show in the counts below.
    std::memset(block, 0xAB, size);
    blocks.emplace_back(block, size);
    distinct.insert(block);
  }
  EXPECT_EQ(distinct.size(), blocks.size());
  EXPECT_GT(arena->PageCount(), 16u);
  std::shuffle(blocks.begin(), blocks.end(), random);
  for (auto [block, size] : blocks) arena->Free(block, size);
  EXPECT_EQ(arena->PageCount(), 0u);
  EXPECT_EQ(pages_.ChunkCount(), 1u) << "all but the arena's last chunk went back";
  EXPECT_EQ(memory_.released.load(), memory_.reserved - 1);
}

TEST_F(BindingStorageTest, DeletingTheArenaReturnsEveryChunk) {
  auto arena = std::make_unique<BindingPropertyArena>(pages_);
  for (int i = 0; i < 3000; ++i) arena->Allocate(24);
  arena->InternString(BindingStringKey("a text long enough to live outside the entry"));
  EXPECT_GT(pages_.ChunkCount(), 1u);
  arena.reset();
  EXPECT_EQ(pages_.ChunkCount(), 0u);
  EXPECT_EQ(memory_.released.load(), memory_.reserved);
}

TEST_F(BindingStorageTest, ClearedArenaKeepsOneChunkForTheNextTree) {
  BindingPropertyArena arena(pages_);
  for (int i = 0; i < 3000; ++i) arena.Allocate(24);
  const int reserved = memory_.reserved;
  EXPECT_GT(reserved, 1);
  arena.Clear();
  EXPECT_EQ(arena.PageCount(), 0u);
  EXPECT_EQ(arena.ChunkCount(), 1u);
  EXPECT_EQ(memory_.released.load(), reserved - 1);
  EXPECT_EQ(arena.BlocksInUse(24), 0u);
  // Sixteen pages of the next tree need no chunk from the allocator.
  std::vector<void*> blocks;
  FillPages(arena, 16, blocks);
  EXPECT_EQ(memory_.reserved.load(), reserved);
}

// The spare chunks against a clock the test moves: quiet periods of 1000 ms.
class BindingPageSpareTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kQuiet = 1000;

  BindingPageSpareTest() : pages_(memory_, Options(64)) {}

  BindingPageAllocator::Options Options(size_t boundChunks) {
    BindingPageAllocator::Options options;
    options.spareBound = boundChunks * BindingPageAllocator::kChunkSize;
    options.quietPeriodMs = kQuiet;
    options.clock = [this] { return now_; };
    return options;
  }
  // A tree's worth of chunks taken, then given back whole.
  std::vector<void*> Take(size_t chunks) {
    std::vector<void*> taken;
    for (size_t i = 0; i < chunks; ++i) taken.push_back(pages_.AllocateChunk());
    return taken;
  }
  void Give(const std::vector<void*>& chunks) { pages_.FreeChunks(chunks.data(), chunks.size()); }
  void Tree(size_t chunks) { Give(Take(chunks)); }

  uint64_t now_ = 5000;
  CountingPageMemory memory_;
  BindingPageAllocator pages_;
};

TEST_F(BindingPageSpareTest, SparesFollowWhatTheLargestRecentTreeNeeded) {
  for (size_t size : {40u, 3u, 40u}) {
    Tree(size);
    now_ += 10;
  }
  // The first tree's chunks served the third: none was reserved twice.
  EXPECT_EQ(memory_.reserved.load(), 40);
  EXPECT_EQ(memory_.released.load(), 0);
  EXPECT_EQ(pages_.SpareChunkCount(), 40u);

  // Two trees of 40 at once need 80; the next pair takes the spares again.
  std::vector<void*> first = Take(40);
  std::vector<void*> second = Take(40);
  Give(first);
  Give(second);
  EXPECT_EQ(memory_.reserved.load(), 80);
  EXPECT_EQ(pages_.SpareChunkCount(), 64u) << "kept within the bound, the rest went back at once";
  EXPECT_EQ(memory_.released.load(), 16);
}

TEST_F(BindingPageSpareTest, LargeTreeThenSmallOnesKeepTheSpareWithinItsBound) {
  Tree(100);
  EXPECT_EQ(pages_.SpareChunkCount(), 64u);
  EXPECT_EQ(pages_.ChunkCount(), 64u);

  // Small trees go on without a pause: the large tree's need is forgotten after its
  // window and the next, and the spares follow the small trees' need.
  for (int i = 0; i < 30; ++i) {
    Tree(2);
    EXPECT_LE(pages_.SpareChunkCount(), 64u);
    now_ += kQuiet / 10;
  }
  EXPECT_EQ(pages_.SpareChunkCount(), 2u);
  EXPECT_EQ(pages_.SpareLimit(), 2u);
  EXPECT_EQ(memory_.reserved - memory_.released, 2);

  // A lower bound gives back what passes it at once.
  Tree(10);
  EXPECT_EQ(pages_.SpareChunkCount(), 10u);
  pages_.SetSpareBound(4 * BindingPageAllocator::kChunkSize);
  EXPECT_EQ(pages_.SpareChunkCount(), 4u);
  EXPECT_EQ(pages_.SpareBound(), 4 * BindingPageAllocator::kChunkSize);
  EXPECT_EQ(memory_.reserved - memory_.released, 4);
}

TEST_F(BindingPageSpareTest, MemoryGoesBackAfterTheQuietPeriod) {
  std::vector<void*> held = Take(3);
  Tree(20);
  EXPECT_EQ(pages_.SpareChunkCount(), 20u);
  now_ += kQuiet - 1;
  EXPECT_EQ(pages_.ReleaseIfQuiet(), 0u);
  EXPECT_EQ(pages_.SpareChunkCount(), 20u);
  now_ += 1;
  EXPECT_EQ(pages_.ReleaseIfQuiet(), 20u);
  EXPECT_EQ(pages_.ChunkCount(), 3u) << "the chunks in use stay";
  EXPECT_EQ(memory_.released.load(), 20);

  // Without anyone calling ReleaseIfQuiet, the next call after a quiet period gives the
  // spares back itself, but for the one it needs.
  Tree(20);
  now_ += kQuiet;
  void* chunk = pages_.AllocateChunk();
  EXPECT_EQ(pages_.SpareChunkCount(), 0u);
  EXPECT_EQ(memory_.released.load(), 39);
  pages_.FreeChunks(&chunk, 1);
  Give(held);
}

TEST(BindingPageReleaserTest, ThreadGivesSparesBackAfterTheQuietPeriod) {
  CountingPageMemory memory;
  BindingPageAllocator::Options options;
  options.quietPeriodMs = 5;
  options.releaseInBackground = true;
  BindingPageAllocator pages(memory, std::move(options));
  std::vector<void*> chunks;
  for (int i = 0; i < 8; ++i) chunks.push_back(pages.AllocateChunk());
  pages.FreeChunks(chunks.data(), chunks.size());
  // Waits for the thread, not for a set time: a loaded machine only makes it later. The
  // count drops under the allocator's lock before the memory goes back outside it, so
  // both are awaited.
  for (int i = 0; i < 10000 && (pages.ChunkCount() != 0 || memory.released.load() != 8); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pages.ChunkCount(), 0u);
  EXPECT_EQ(memory.released.load(), 8);
}

TEST_F(BindingStorageTest, InternedTextsAreStoredOnceAndCounted) {
  BindingPropertyArena arena(pages_);
  std::string text = "shared name";
  const BindingInternedString* first = arena.InternString(BindingStringKey(text.c_str()));
  const BindingInternedString* second = arena.InternString(BindingStringKey(text));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->Count(), 2u);
  EXPECT_EQ(first->Text(), text);
  EXPECT_EQ(arena.InternedCount(), 1u);

  std::string moved = "moved in";
  const BindingInternedString* third = arena.InternString(BindingStringKey(moved), std::move(moved));
  EXPECT_EQ(third->Text(), "moved in");
  EXPECT_EQ(arena.FindString(BindingStringKey("moved in")), third);

  arena.ReleaseString(first);
  EXPECT_EQ(arena.FindString(BindingStringKey(text)), first);
  arena.ReleaseString(second);
  EXPECT_EQ(arena.FindString(BindingStringKey(text)), nullptr);
  arena.ReleaseString(third);
  EXPECT_EQ(arena.InternedCount(), 0u);
}

TEST_F(BindingStorageTest, EmptyTextIsSharedAndNeverCounted) {
  BindingPropertyArena arena(pages_);
  const BindingInternedString* empty = &BindingPropertyArena::EmptyText();
  EXPECT_EQ(arena.InternString(BindingStringKey(nullptr)), empty);
  EXPECT_EQ(arena.InternString(BindingStringKey("")), empty);
  EXPECT_EQ(arena.InternString(BindingStringKey(std::string()), std::string()), empty);
  arena.ReleaseString(empty);
  EXPECT_EQ(empty->Count(), 0u);
  EXPECT_EQ(arena.InternedCount(), 0u);
}

TEST_F(BindingStorageTest, ManyTextsSurviveTableGrowth) {
  BindingPropertyArena arena(pages_);
  std::vector<const BindingInternedString*> entries;
  for (int i = 0; i < 5000; ++i) entries.push_back(arena.InternString(BindingStringKey(std::to_string(i))));
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(arena.FindString(BindingStringKey(std::to_string(i))), entries[i]);
  }
  for (auto* entry : entries) arena.ReleaseString(entry);
  EXPECT_EQ(arena.InternedCount(), 0u);
  EXPECT_EQ(arena.PageCount(), 0u);
}

TEST_F(BindingStorageTest, TextsStayFindableWhileOthersAreErased) {
  BindingPropertyArena arena(pages_);
  std::mt19937 random(11);
  std::vector<std::pair<std::string, const BindingInternedString*>> live;
  for (int round = 0; round < 20000; ++round) {
    if (!live.empty() && random() % 3 == 0) {
      size_t victim = random() % live.size();
      arena.ReleaseString(live[victim].second);
      EXPECT_EQ(arena.FindString(BindingStringKey(live[victim].first)), nullptr);
      live[victim] = live.back();
      live.pop_back();
    } else {
      std::string text = "t" + std::to_string(random() % 1000000);
      if (arena.FindString(BindingStringKey(text)) != nullptr) continue;
      live.emplace_back(text, arena.InternString(BindingStringKey(text)));
    }
  }
  EXPECT_EQ(arena.InternedCount(), live.size());
  for (auto& [text, entry] : live) ASSERT_EQ(arena.FindString(BindingStringKey(text)), entry) << text;
}

// Texts of every length the blocks hold, and past them: the characters of all but the
// last live in the tree's own pages (no heap block is taken for them), each keeps its
// own characters through erasures around it, and a copy of the tree has copies of them.
TEST_F(BindingStorageTest, LongTextsKeepTheirCharactersInTheTreesPages) {
  std::vector<std::string> texts;
  for (size_t length : {16, 23, 24, 39, 40, 63, 64, 103}) {
    for (char fill : {'a', 'b', 'c'}) texts.push_back(std::string(length - 1, fill) + "!");
  }
  {
    BindingPropertyArena arena(pages_);
    std::vector<const BindingInternedString*> entries;
    entries.reserve(texts.size() + 1);
    auto internAll = [&] {
      for (const std::string& text : texts) entries.push_back(arena.InternText(text.data(), text.size()));
    };
    // Once to set up the table and the pages, then again with nothing left to set up.
    internAll();
    for (auto* entry : entries) arena.ReleaseString(entry);
    entries.clear();
    const uint64_t blocksBefore = Memory::ReadProcessCounters().blocksAllocated;
    internAll();
    EXPECT_EQ(Memory::ReadProcessCounters().blocksAllocated - blocksBefore, 0u);
    const std::string heapText(104, 'h');
    entries.push_back(arena.InternText(heapText.data(), heapText.size()));
    EXPECT_EQ(Memory::ReadProcessCounters().blocksAllocated - blocksBefore, 2u) << "the test's text and the entry's copy of it";
    for (auto* entry : entries) arena.ReleaseString(entry);
  }

  BindingProperty tree;
  texts.push_back(std::string(104, 'h'));
  for (size_t i = 0; i < texts.size(); ++i) tree["texts"][i] = texts[i];
  for (size_t i = 0; i < texts.size(); i += 3) tree["texts"][i] = 1;  // erases every first text of a length

  BindingProperty copy(tree);
  tree.Reset();
  tree["other"] = std::string(40, 'o');
  const BindingProperty& copied = copy.Find("texts");
  ASSERT_EQ(copied.Size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i % 3 == 0) continue;
    const std::string* text = copied.At(i).GetString(nullptr);
    ASSERT_NE(text, nullptr) << i;
    EXPECT_EQ(*text, texts[i]);
    EXPECT_EQ(text->c_str()[text->size()], '\0');
    EXPECT_EQ(copy.PeekArena()->FindString(BindingStringKey(texts[i]))->Count(), 1u);
  }
}

// An arena cleared after a small tree keeps its texts for the next tree: no lookup finds
// them and nothing counts them, a text the next tree stores again is the same entry,
// counted from one, and kept texts give up their blocks before the arena takes a page.
TEST_F(BindingStorageTest, ClearedArenaKeepsASmallTreesTextsForTheNext) {
  BindingPropertyArena arena(pages_);
  auto name = [&](const char* text) {
    return arena.InternName(text, std::strlen(text), BindingPropertyArena::OrderWord(text, std::strlen(text)));
  };
  const BindingInternedString* method = name("method");
  name("id");
  const BindingInternedString* version = arena.InternText("2.0", 3);
  const BindingInternedString* longText = arena.InternText("a text with its characters in its block", 39);
  arena.Clear();
  EXPECT_EQ(arena.InternedCount(), 0u);
  for (const char* text : {"method", "id", "2.0", "a text with its characters in its block"}) {
    EXPECT_EQ(arena.FindString(BindingStringKey(text)), nullptr) << text;
  }

  EXPECT_EQ(name("method"), method);
  EXPECT_EQ(arena.InternText("2.0", 3), version);
  EXPECT_EQ(arena.InternText("a text with its characters in its block", 39), longText);
  EXPECT_EQ(method->Count(), 1u);
  EXPECT_EQ(arena.InternedCount(), 3u);
  // Short texts until the inline slab is full without the kept "id": it makes room, and
  // no page is taken.
  constexpr size_t kShortTexts = BindingPropertyArena::kInlineSlabSize / BindingPropertyArena::kTextBlockSizes[0] - 1;
  std::vector<const BindingInternedString*> fresh;
  for (size_t i = 0; i + 2 < kShortTexts; ++i) {
    fresh.push_back(arena.InternText(("text " + std::to_string(i)).c_str(), 6));
  }
  EXPECT_EQ(arena.PageCount(), 0u);
  EXPECT_EQ(arena.InternedCount(), kShortTexts + 1);
  EXPECT_EQ(arena.FindString(BindingStringKey("id")), nullptr);
  EXPECT_EQ(arena.FindString(BindingStringKey("2.0")), version);
  for (size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(arena.FindString(BindingStringKey("text " + std::to_string(i))), fresh[i]);
  }

  // A tree that took a page for its texts is dropped whole.
  for (int i = 0; i < 300; ++i) arena.InternText(("many " + std::to_string(i)).c_str(), 8);
  EXPECT_GT(arena.PageCount(), 0u);
  arena.Clear();
  EXPECT_EQ(arena.PageCount(), 0u);
  EXPECT_EQ(arena.ChunkCount(), 1u);
  EXPECT_EQ(name("method")->Count(), 1u);
  EXPECT_EQ(arena.InternedCount(), 1u);

  // A copy of another tree's texts over kept ones: only the copy's are found.
  BindingPropertyArena other(pages_);
  other.InternText("other", 5);
  arena.Clear();
  arena.CloneTexts(other);
  EXPECT_EQ(arena.InternedCount(), 1u);
  EXPECT_EQ(arena.FindString(BindingStringKey("method")), nullptr);
  EXPECT_EQ(name("method")->Count(), 1u);
  EXPECT_EQ(arena.FindString(BindingStringKey("other"))->Count(), 1u);
}

// A short value text of a small tree is found again through the recent values once the
// arena is cleared, counted from one; when it makes room for other texts, it is gone from
// them too.
TEST_F(BindingStorageTest, KeptValueTextsAreFoundAgainUntilTheyMakeRoom) {
  BindingPropertyArena arena(pages_);
  const BindingInternedString* value = arena.InternValue("2.0", 3);
  arena.Clear();
  EXPECT_EQ(arena.InternValue("2.0", 3), value);
  EXPECT_EQ(value->Count(), 1u);
  EXPECT_EQ(arena.InternedCount(), 1u);

  arena.Clear();
  constexpr size_t kShortTexts = BindingPropertyArena::kInlineSlabSize / BindingPropertyArena::kTextBlockSizes[0] - 1;
  for (size_t i = 0; i < kShortTexts; ++i) arena.InternValue(("text " + std::to_string(i)).c_str(), 6);
  EXPECT_EQ(arena.FindString(BindingStringKey("2.0")), nullptr);
  const BindingInternedString* again = arena.InternValue("2.0", 3);
  EXPECT_EQ(again->Count(), 1u);
  EXPECT_EQ(again->Text(), "2.0");
  EXPECT_EQ(arena.FindString(BindingStringKey("2.0")), again);
  EXPECT_EQ(arena.InternedCount(), kShortTexts + 1);
}

// --- the per-thread cache of arenas --------------------------------------------------

// Roots that take an arena each, from the cache while it has one.
std::vector<std::unique_ptr<BindingProperty>> Roots(size_t count) {
  std::vector<std::unique_ptr<BindingProperty>> roots;
  for (size_t i = 0; i < count; ++i) {
    roots.push_back(std::make_unique<BindingProperty>());
    (*roots.back())["root"] = "a text long enough for the heap " + std::to_string(i);
  }
  return roots;
}

TEST(BindingArenaCacheTest, RootsOfAThreadReuseTheArenasOfEarlierOnes) {
  // The cache holds nothing while these live, whatever earlier tests left in it.
  auto holders = Roots(BindingPropertyArena::kCachedArenas);
  auto roots = Roots(BindingPropertyArena::kCachedArenas + 2);
  std::vector<BindingPropertyArena*> arenas;
  for (auto& root : roots) arenas.push_back(root->PeekArena());
  for (auto& root : roots) {
    for (int i = 0; i < 300; ++i) (*root)["records"][i]["name"] = "record";
    EXPECT_GT(root->PeekArena()->PageCount(), 0u);
    root.reset();
  }
  // The first four went into the cache, the last of them comes out first; each is empty
  // and builds anew with its texts counted from nothing.
  auto next = Roots(BindingPropertyArena::kCachedArenas);
  for (size_t i = 0; i < next.size(); ++i) {
    BindingPropertyArena* arena = next[i]->PeekArena();
    EXPECT_EQ(arena, arenas[BindingPropertyArena::kCachedArenas - 1 - i]);
    EXPECT_EQ(arena->InternedCount(), 2u);
    EXPECT_EQ(arena->FindString(BindingStringKey("record")), nullptr);
    EXPECT_EQ(arena->FindString(BindingStringKey("root"))->Count(), 1u);
    EXPECT_EQ(arena->PageCount(), 0u);
    EXPECT_EQ(arena->ChunkCount(), 1u) << "a chunk stays for the next tree";
  }
}

TEST(BindingArenaCacheTest, TreesMoveBetweenThreadsAndEachThreadEmptiesItsCache) {
  auto holders = Roots(BindingPropertyArena::kCachedArenas);
  // Built here, dropped on another thread: that thread's next root takes its arena, and
  // the thread's cache is emptied when it ends (the leak check at exit would see it).
  auto built = std::make_unique<BindingProperty>();
  (*built)["items"][999]["text"] = "a text long enough for the heap";
  BindingPropertyArena* arena = built->PeekArena();
  std::thread([&] {
    built.reset();
    BindingProperty next;
    next["x"] = 1;
    EXPECT_EQ(next.PeekArena(), arena);
    EXPECT_EQ(next.PeekArena()->InternedCount(), 1u);
  }).join();

  // Trees built and dropped on many threads at once, over the one page allocator.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 40; ++round) {
        BindingProperty tree;
        for (int i = 0; i < 200; ++i) {
          tree["items"][i]["text"] = "thread " + std::to_string(t) + " text " + std::to_string(i % 50);
        }
        const BindingProperty copy = tree;
        if (copy.PeekArena()->FindString(BindingStringKey("thread " + std::to_string(t) + " text 7"))->Count() !=
            4) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BindingStringKeyTest, HashesWithFnv1a) {
  struct Case {
    const char* text;
    uint32_t hash;
  } cases[] = {{"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
  for (const Case& c : cases) {
    EXPECT_EQ(BindingStringKey(c.text).hash, c.hash) << c.text;
  }
  EXPECT_EQ(BindingStringKey(nullptr).hash, 0x811c9dc5u);
  EXPECT_EQ(BindingStringKey(nullptr).length, 0u);
}

}  // namespace
}  // namespace Vell
