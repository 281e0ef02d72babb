/*
 * Drives the tracing providers against a fake sink that records registrations and written events.
 * Registering a provider can call the enable callback at once, which fills that provider's context
 * with a level, keyword masks and enable bits; these decide whether the main thread's name is
 * written at start. The contexts outlive a single test, so the fixture has to return them to a
 * disabled, unregistered state before and after each one.
 */
#include "base/platform/EventTracing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Vell::Etw {
namespace {

// Compares raw bytes, so the result is meaningful only while ProviderId has no padding.
bool SameId(const ProviderId& a, const ProviderId& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A trace facility with optional sessions already listening when a provider registers.
class FakeSink : public TraceSink {
 public:
  struct Session {
    int provider;
    uint8_t level;
    uint64_t matchAny;
    uint64_t matchAll;
  };
  struct Written {
    uint64_t handle;
    EventDescriptor descriptor;
    uint32_t threadId;
    std::string name;  // with its NUL
  };

  std::vector<Session> sessions;
  std::vector<ProviderId> registered;
  std::vector<Written> written;
  int unregistered = 0;

  // The provider is recorded before the handle is computed, so handles start at 101 and never
  // equal 0, which stands for unregistered. The handle is also stored before the callback runs,
  // and matching sessions are reported from inside this call, so the provider is already enabled
  // when registration returns.
  uint32_t Register(const ProviderId& provider, EnableCallbackFunction callback, void* context,
                    uint64_t* handle) override {
    registered.push_back(provider);
    *handle = 100 + registered.size();
    for (const Session& s : sessions) {
      if (SameId(provider, GetProviderId(s.provider))) {
        callback(&provider, kControlEnable, s.level, s.matchAny, s.matchAll, nullptr, context);
      }
    }
    return 0;
  }
  uint32_t Write(uint64_t handle, const EventDescriptor& descriptor, uint32_t count,
                 const EventData* items) override {
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(items[0].size, 4u);
    // Item 0 is the four-byte thread id and item 1 the name, whose size counts the NUL. Both are
    // copied, so the record does not depend on the caller's pointers after the return.
    Written w{handle, descriptor, 0, {}};
    std::memcpy(&w.threadId, items[0].data, 4);
    w.name.assign(static_cast<const char*>(items[1].data), items[1].size);
    written.push_back(w);
    return 0;
  }
  uint32_t Unregister(uint64_t) override {
    ++unregistered;
    return 0;
  }
};

class EventTracing : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // The sink is a member of the fixture, so it must be uninstalled before the fixture is
  // destroyed.
  void TearDown() override {
    Reset();
    InstallSink(nullptr);
  }
  // The order matters. The sink is installed first so that unregistering has one to work with, the
  // disable callback then clears the enable bits, and the sink is emptied last to drop the
  // unregister calls just counted. It is assigned in place, so the installed pointer stays valid.
  void Reset() {
    InstallSink(&sink_);
    UnregisterProviders();
    for (int i = 0; i < kProviderCount; ++i) {
      EnableCallback(nullptr, kControlDisable, 0, 0, 0, nullptr, &GetProviderContext(i));
    }
    sink_ = FakeSink();
  }
  FakeSink sink_;
};

TEST_F(EventTracing, WithoutASinkNothingIsRegisteredOrWritten) {
  InstallSink(nullptr);
  InitializeProviders();
  for (int i = 0; i < kProviderCount; ++i) {
    EXPECT_EQ(GetProviderContext(i).registrationHandle, 0u);
  }
  EXPECT_EQ(WriteThreadNameEvent(1, &kThreadNameEvent, 1, "x"), 0u);
  EXPECT_TRUE(sink_.registered.empty());
}

TEST_F(EventTracing, MainThreadIsNamedOnlyWhenASessionListensAtStart) {
  InitializeProviders();
  ASSERT_EQ(sink_.registered.size(), 4u);
  for (int i = 0; i < kProviderCount; ++i) {
    EXPECT_TRUE(SameId(sink_.registered[i], GetProviderId(i))) << i;
  }
  EXPECT_TRUE(sink_.written.empty());

  // A registered provider is not registered again, so the handles must be cleared before the
  // second start. Reset also empties the session list, which is why sessions are set after it.
  Reset();
  sink_.sessions = {{kThreadNameProvider, 0, ~0ull, 0}};
  InitializeProviders();
  ASSERT_EQ(sink_.written.size(), 1u);
  const auto& event = sink_.written[0];
  EXPECT_EQ(event.handle, GetProviderContext(kThreadNameProvider).registrationHandle);
  EXPECT_EQ(event.descriptor.id, 103);
  EXPECT_EQ(event.descriptor.opcode, 14);
  EXPECT_EQ(event.descriptor.task, 2);
  EXPECT_EQ(event.descriptor.keyword, 1u);
  EXPECT_NE(event.threadId, 0u);
  // The length of 12 is the eleven characters of the text plus its NUL.
  EXPECT_EQ(event.name, std::string("Main thread", 12));
}

TEST_F(EventTracing, EnableBitsFollowLevelAndKeywordMasks) {
  // The last provider has two events with keywords 1 and 2.
  struct Case {
    uint32_t control;
    uint64_t matchAny;
    uint64_t matchAll;
    uint32_t bits;
  };
  // An event needs a keyword bit in matchAny and must carry all bits of matchAll. With masks 3 and
  // 2, keyword 1 passes the first test but fails the second, while keyword 2 passes both, giving
  // 0b10. With 3 and 3 neither event carries both bits. The rows share one context, so the last
  // row expects zeros only because the row before it disabled the provider.
  const Case cases[] = {
      {kControlEnable, ~0ull, 0, 0b11},
      {kControlEnable, 1, 0, 0b01},
      {kControlEnable, 2, 0, 0b10},
      {kControlEnable, 4, 0, 0b00},
      {kControlEnable, 3, 2, 0b10},
      {kControlEnable, 3, 3, 0b00},
      {kControlDisable, ~0ull, 0, 0b00},
      {7, ~0ull, 0, 0b00},  // unknown control codes change nothing
  };
  TraceContext& context = GetProviderContext(3);
  for (const Case& c : cases) {
    EnableCallback(nullptr, c.control, 0, c.matchAny, c.matchAll, nullptr, &context);
    EXPECT_EQ(context.enableBits[0], c.bits) << c.control << " " << c.matchAny << " " << c.matchAll;
    EXPECT_EQ(context.isEnabled, c.control == kControlEnable ? 1u : 0u);
  }
  // An event without keyword is selected by any session.
  TraceContext& any = GetProviderContext(2);
  EnableCallback(nullptr, kControlEnable, 5, 0, 0, nullptr, &any);
  EXPECT_EQ(any.enableBits[0], 1u);
  EXPECT_EQ(any.level, 5);
  EnableCallback(nullptr, kControlEnable, 5, 0, 0, nullptr, nullptr);  // ignored
}

TEST_F(EventTracing, ReenablingWithoutTheThreadNameKeywordLeavesItOff) {
  TraceContext& names = GetProviderContext(kThreadNameProvider);
  EnableCallback(nullptr, kControlEnable, 0, 1, 0, nullptr, &names);
  EXPECT_EQ(names.enableBits[0], 1u);
  EnableCallback(nullptr, kControlDisable, 0, 0, 0, nullptr, &names);
  EXPECT_EQ(names.enableBits[0], 0u);
  EXPECT_EQ(names.matchAnyKeyword, 0u);
  // 0xFE lacks bit 0, the thread name event's only keyword, so enabling again must not bring back
  // the bit from the first session.
  EnableCallback(nullptr, kControlEnable, 0, 0xFE, 0, nullptr, &names);
  EXPECT_EQ(names.enableBits[0], 0u);
}

TEST_F(EventTracing, UnregisteringTwiceIsHarmless) {
  InitializeProviders();
  uint64_t handle = GetProviderContext(0).registrationHandle;
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(RegisterProvider(&GetProviderId(0), &EnableCallback, &GetProviderContext(0),
                             &GetProviderContext(0).registrationHandle),
            0u);
  EXPECT_EQ(sink_.registered.size(), 4u) << "a registered provider is not registered again";
  UnregisterProviders();
  // The first call zeroed the handles, so this one finds nothing to do and the count stays at 4.
  UnregisterProviders();
  EXPECT_EQ(sink_.unregistered, 4);
  for (int i = 0; i < kProviderCount; ++i) {
    EXPECT_EQ(GetProviderContext(i).registrationHandle, 0u);
  }
}

TEST_F(EventTracing, NullNameIsWrittenAsNULL) {
  // No provider is registered or enabled here, yet the event arrives: the function writes to the
  // handle it is given and leaves checking the enable state to its caller.
  WriteThreadNameEvent(9, &kThreadNameEvent, 42, nullptr);
  ASSERT_EQ(sink_.written.size(), 1u);
  EXPECT_EQ(sink_.written[0].threadId, 42u);
  EXPECT_EQ(sink_.written[0].name, std::string("NULL", 5));
}

}  // namespace
}  // namespace Vell::Etw
