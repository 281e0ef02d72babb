#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "binding/BindingPageAllocator.h"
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
  int reserved = 0;
  int released = 0;
};

class BindingStorageTest : public ::testing::Test {
 protected:
  CountingPageMemory memory_;
  BindingPageAllocator pages_{memory_};
};

TEST_F(BindingStorageTest, NewChunkHandsOutItsLowestPageFirst) {
  std::vector<char*> taken;
  for (int i = 0; i < 16; ++i) taken.push_back(static_cast<char*>(pages_.AllocatePage()));
  EXPECT_EQ(memory_.reserved, 1);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(taken[i] - taken[0], i * 4096);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(taken[0]) % 4096, 0u);
  for (char* page : taken) pages_.FreePage(page);
}

TEST_F(BindingStorageTest, ChunkGoesBackWhenAllItsPagesAreFree) {
  std::vector<void*> taken;
  for (int i = 0; i < 17; ++i) taken.push_back(pages_.AllocatePage());
  EXPECT_EQ(memory_.reserved, 2);
  EXPECT_EQ(pages_.ChunkCount(), 2u);

  // The first 16 pages are the first chunk; the seventeenth opened the second.
  for (int i = 0; i < 15; ++i) pages_.FreePage(taken[i]);
  EXPECT_EQ(memory_.released, 0);
  pages_.FreePage(taken[15]);
  EXPECT_EQ(memory_.released, 1);
  EXPECT_EQ(pages_.ChunkCount(), 1u);

  pages_.FreePage(taken[16]);
  EXPECT_EQ(memory_.released, 2);
  EXPECT_EQ(pages_.ChunkCount(), 0u);
}

TEST(BindingPageSpareTest, WhollyFreeChunksAreKeptUpToTheLimit) {
  CountingPageMemory memory;
  BindingPageAllocator pages(memory, 1);
  std::vector<void*> taken;
  for (int i = 0; i < 32; ++i) taken.push_back(pages.AllocatePage());
  EXPECT_EQ(memory.reserved, 2);
  for (void* page : taken) pages.FreePage(page);
  EXPECT_EQ(memory.released, 1) << "one spare is kept, the other chunk goes back";
  EXPECT_EQ(pages.ChunkCount(), 1u);
  EXPECT_EQ(pages.SpareChunkCount(), 1u);

  void* page = pages.AllocatePage();
  EXPECT_EQ(memory.reserved, 2) << "the spare serves the next page";
  EXPECT_EQ(pages.SpareChunkCount(), 0u);
  pages.FreePage(page);
  EXPECT_EQ(pages.SpareChunkCount(), 1u);
}

TEST_F(BindingStorageTest, RefusedChunkGivesNoPage) {
  memory_.refuse = true;
  EXPECT_EQ(pages_.AllocatePage(), nullptr);
  EXPECT_EQ(pages_.ChunkCount(), 0u);
  memory_.refuse = false;
  void* page = pages_.AllocatePage();
  EXPECT_NE(page, nullptr);
  pages_.FreePage(page);
}

TEST_F(BindingStorageTest, SmallTreeNeedsNoPageAndLastBlockGivesItsPageBack) {
  auto arena = std::make_unique<BindingPropertyArena>(pages_);
  const size_t size = 48;
  // Inline slab of 288 bytes: six blocks of 48, the first taken by the slab header.
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(arena->Allocate(size));
  EXPECT_EQ(arena->PageCount(), 0u);
  EXPECT_EQ(memory_.reserved, 0);

  void* onPage = arena->Allocate(size);
  EXPECT_EQ(arena->PageCount(), 1u);
  EXPECT_EQ(arena->BlocksInUse(size), 6u);

  arena->Free(onPage, size);
  EXPECT_EQ(arena->PageCount(), 0u);
  EXPECT_EQ(memory_.released, 1) << "the chunk's only used page came back";

  // A block of the full inline slab comes back and is the next one handed out.
  arena->Free(blocks[2], size);
  EXPECT_EQ(arena->Allocate(size), blocks[2]);
  EXPECT_EQ(arena->PageCount(), 0u);
  for (void* block : blocks) arena->Free(block, size);
  EXPECT_EQ(arena->BlocksInUse(size), 0u);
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
  EXPECT_EQ(pages_.ChunkCount(), 0u);
  EXPECT_EQ(memory_.released, memory_.reserved);
}

TEST_F(BindingStorageTest, DeletingTheArenaReturnsEveryPage) {
  auto arena = std::make_unique<BindingPropertyArena>(pages_);
  for (int i = 0; i < 3000; ++i) arena->Allocate(24);
  arena->InternString(BindingStringKey("a text long enough to live outside the entry"));
  EXPECT_GT(pages_.ChunkCount(), 0u);
  arena.reset();
  EXPECT_EQ(pages_.ChunkCount(), 0u);
  EXPECT_EQ(memory_.released, memory_.reserved);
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
