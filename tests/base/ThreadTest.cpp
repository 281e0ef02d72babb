/*
 * Checks the life of a Thread: creation with a name, joining with and without a time limit,
 * letting go of a running thread, and the list of live thread names. Most tests hold the new
 * thread at a Gate, look at it while it surely runs, then open the gate and join it. Joining gives
 * up the thread's identity, so later joins and ID queries are expected to report that nothing is
 * left.
 */
#include "base/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/NativeThread.h"

namespace Vell {
namespace {

std::string CurrentName() {
  char buffer[32] = {};
  // The question mark tells a failed query apart from a thread whose name is empty.
  if (!Platform::GetThreadName(Platform::kCurrentThreadId, buffer, sizeof(buffer))) return "?";
  return buffer;
}

// A thread body that blocks until the test lets it go.
struct Gate {
  // The latch opens once and stays open. Body still writes finished after the wait, so the thread
  // has to end before its Gate goes out of scope.
  std::latch open{1};
  std::atomic<bool> finished{false};
  static void Body(void* raw) {
    auto* gate = static_cast<Gate*>(raw);
    gate->open.wait();
    gate->finished = true;
  }
};

TEST(ThreadName, KeepsTextsThatFitTheBuffer) {
  // A text that does not fit is dropped as a whole, not cut: 15 characters are kept, 16 leave the
  // name empty. A null text counts as empty too.
  struct Case {
    const char* text;
    const char* kept;
  } cases[] = {
      {"AsyncFileLogger", "AsyncFileLogger"},  // 15 characters: the longest that fits
      {"Remoting", "Remoting"},
      {"", ""},
      {"SixteenCharsLong", ""},  // one too many: the name stays empty
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    ThreadName name(c.text);
    EXPECT_STREQ(name.Text(), c.kept) << (c.text ? c.text : "(null)");
  }
  ThreadName withLong("short");
  // When longName is set, Text() returns it instead of the short text.
  withLong.longName = "a much longer thread name";
  EXPECT_STREQ(withLong.Text(), "a much longer thread name");
}

TEST(Thread, NamesItselfBeforeItsEntryRuns) {
  std::promise<std::string> seen;
  auto thread = Thread::Create(
      [](void* raw) { static_cast<std::promise<std::string>*>(raw)->set_value(CurrentName()); },
      &seen, ThreadName("AsyncFileLogger"));
  ASSERT_NE(thread, nullptr);
  // Waiting on the future makes sure the entry has run, so the name seen is the one in place at
  // its start.
  EXPECT_EQ(seen.get_future().get(), "AsyncFileLogger");
  EXPECT_EQ(thread->Join(), Thread::Joined);
}

TEST(Thread, JoinForZeroTimesOutUntilTheThreadEnds) {
  Gate gate;
  auto thread = Thread::Create(Gate::Body, &gate, ThreadName("Gate"));
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->GetThreadId(), 0u);
  EXPECT_NE(thread->GetThreadId(), GetCurrentThreadId());

  // Zero asks without waiting. A timeout leaves the thread joinable and its ID in place, as the
  // next checks show.
  EXPECT_EQ(thread->JoinFor(0), Thread::TimedOut);
  EXPECT_EQ(thread->JoinFor(20), Thread::TimedOut);
  EXPECT_NE(thread->GetThreadId(), 0u);

  gate.open.count_down();
  EXPECT_EQ(thread->JoinFor(10000), Thread::Joined);
  EXPECT_TRUE(gate.finished);
  // The successful join clears the ID, and from then on each join reports an invalid handle at
  // once.
  EXPECT_EQ(thread->GetThreadId(), 0u);
  EXPECT_EQ(thread->Join(), Thread::InvalidHandle);
  EXPECT_EQ(thread->JoinFor(0), Thread::InvalidHandle);
}

TEST(Thread, JoinFromTheThreadItselfIsSelfJoin) {
  struct Self {
    // The new thread may run before Create has returned, so it spins until the test stores the
    // pointer here.
    std::atomic<Thread*> thread{nullptr};
    std::promise<Thread::JoinResult> result;
  } self;
  auto thread = Thread::Create(
      [](void* raw) {
        auto* s = static_cast<Self*>(raw);
        while (s->thread.load() == nullptr) std::this_thread::yield();
        // Waiting for itself would never end, so Join must notice this and return. The thread
        // stays joinable, and the join from the test below still succeeds.
        s->result.set_value(s->thread.load()->Join());
      },
      &self, ThreadName("Self"));
  ASSERT_NE(thread, nullptr);
  self.thread = thread.get();
  EXPECT_EQ(self.result.get_future().get(), Thread::SelfJoin);
  EXPECT_EQ(thread->Join(), Thread::Joined);
}

TEST(Thread, ConcurrentJoinersReapTheThreadOnce) {
  Gate gate;
  auto thread = Thread::Create(Gate::Body, &gate, ThreadName("Gate"));
  ASSERT_NE(thread, nullptr);

  std::vector<std::future<Thread::JoinResult>> joins;
  for (int i = 0; i < 4; ++i) {
    joins.push_back(std::async(std::launch::async, [&] { return thread->JoinFor(10000); }));
  }
  // The pause gives the joiners time to be waiting when the gate opens. The expected counts hold
  // also for one that arrives late.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.open.count_down();

  int joined = 0, invalid = 0;
  for (auto& join : joins) {
    Thread::JoinResult result = join.get();
    joined += result == Thread::Joined;
    invalid += result == Thread::InvalidHandle;
  }
  // One joiner gets the thread and the other three an invalid handle. Since 1 + 3 is all four,
  // none of them timed out.
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(invalid, 3);
}

TEST(Thread, DestroyingARunningThreadDoesNotWaitForIt) {
  Gate gate;
  auto thread = Thread::Create(Gate::Body, &gate, ThreadName("Detached"));
  ASSERT_NE(thread, nullptr);
  // The ID is read now because the Thread object is gone after the reset, while the thread itself
  // is still looked up by this number below.
  const uint32_t id = thread->GetThreadId();

  thread.reset();  // would hang here if destruction waited: the gate is still closed
  EXPECT_FALSE(gate.finished);

  gate.open.count_down();
  // The detached thread ends on its own and the kernel forgets it.
  char name[32];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The lookup fails once the thread no longer exists. The deadline turns a thread that does not
  // end into a failed check instead of a hang.
  while (Platform::GetThreadName(id, name, sizeof(name)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(gate.finished);
  EXPECT_FALSE(Platform::GetThreadName(id, name, sizeof(name)));
}

size_t Listed(const std::string& name) {
  const std::vector<std::string> live = LiveThreadNames();
  return static_cast<size_t>(std::count(live.begin(), live.end(), name));
}

// A thread is listed from its start, also when nobody owns it any more, and no longer
// once a Join of it has returned, however soon after its end that is.
TEST(Thread, IsListedAsLiveFromItsStartUntilItsEntryReturns) {
  Gate gate;
  ThreadName longName;
  longName.longName = "a name longer than the kernel keeps";
  auto thread = Thread::Create(Gate::Body, &gate, longName);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(Listed("a name longer than the kernel keeps"), 1u);
  gate.open.count_down();
  ASSERT_EQ(thread->Join(), Thread::Joined);
  EXPECT_EQ(Listed("a name longer than the kernel keeps"), 0u);

  // Removal from the list has to happen before Join returns. A wrong order would show only now and
  // then, so the short life is repeated many times.
  for (int i = 0; i < 2000; ++i) {
    auto brief = Thread::Create([](void*) {}, nullptr, ThreadName("Brief"));
    ASSERT_NE(brief, nullptr);
    ASSERT_EQ(brief->Join(), Thread::Joined);
    ASSERT_EQ(Listed("Brief"), 0u) << "after join " << i;
  }

  // The thread owns what it waits on, so that it may outlive this test.
  struct Unowned {
    std::future<void> go;
    static void Body(void* raw) {
      // The thread takes over the heap object and frees it when the body ends. The future inside
      // keeps the shared state alive even after the test's promise is destroyed.
      std::unique_ptr<Unowned> unowned(static_cast<Unowned*>(raw));
      unowned->go.wait();
    }
  };
  std::promise<void> go;
  auto unowned = Thread::Create(Unowned::Body, new Unowned{go.get_future()}, ThreadName("Unowned"));
  ASSERT_NE(unowned, nullptr);
  unowned.reset();
  // The promise is not yet fulfilled, so the thread is surely still waiting and must be listed
  // although its Thread object is gone.
  EXPECT_EQ(Listed("Unowned"), 1u) << "a thread let go of runs on";
  go.set_value();
}

TEST(Thread, NamesAnotherThreadById) {
  Gate gate;
  auto thread = Thread::Create(Gate::Body, &gate, ThreadName("Before"));
  ASSERT_NE(thread, nullptr);
  // Unlike ThreadName, which drops a text that is too long, renaming by ID keeps its beginning.
  // The closed gate keeps the thread alive, so the ID still refers to it.
  SetThreadName(thread->GetThreadId(), "After-a-rename-that-is-long");
  char name[32] = {};
  ASSERT_TRUE(Platform::GetThreadName(thread->GetThreadId(), name, sizeof(name)));
  EXPECT_STREQ(name, "After-a-rename-");  // cut to the kernel's 15 characters
  gate.open.count_down();
  EXPECT_EQ(thread->Join(), Thread::Joined);
}

}  // namespace
}  // namespace Vell
