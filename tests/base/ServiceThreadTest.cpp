// Launching threads, the service thread's stop protocol, and the
// hardware thread count with its override.
#include "base/ServiceThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/platform/HardwareThreads.h"
#include "base/platform/NativeThread.h"

namespace Vell {
namespace {

TEST(ServiceThread, LaunchRunsTheBodyUnderItsName) {
  // The body stores name before it sets running and stays alive until finish is set. The plain
  // string needs no lock, since it is read here after Join, when the body has ended.
  std::atomic<bool> running{false};
  std::atomic<bool> finish{false};
  std::string name;
  auto launched = LaunchThread(ThreadName("Launched"), [&] {
    char buffer[32] = {};
    if (Platform::GetThreadName(Platform::kCurrentThreadId, buffer, sizeof buffer)) name = buffer;
    running = true;
    while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(launched.Succeeded());
  // The order is safe even if the body has not begun: it sets name and running before it first
  // looks at finish.
  finish = true;
  EXPECT_EQ((*launched)->Join(), Thread::Joined);
  EXPECT_TRUE(running);
  EXPECT_EQ(name, "Launched");
}

TEST(ServiceThread, StopWakesTheBodyCancelsTheTokenAndWaitsForItsEnd) {
  CancellationToken token;
  std::atomic<bool> bodyDone{false};
  {
    ServiceThread service(&token);
    ASSERT_TRUE(service.Start(ThreadName("Service"), [&] {
                         {
                           // The predicate reads StopRequested under the service's mutex, so a
                           // stop that comes before the wait is seen at once and no wake-up is
                           // lost.
                           MutexLock lock(service.Mutex());
                           // Stop may come before the body first looks.
                           service.Wake().Wait(service.Mutex(), [&service]() REQUIRES(service.Mutex()) {
                             return service.StopRequested();
                           });
                         }
                         // Set as the body's last act, so the check right after Stop fails if Stop
                         // returns before the body has ended.
                         bodyDone = true;
                       }).Succeeded());
    service.Stop();
    EXPECT_TRUE(bodyDone);
    EXPECT_TRUE(token.IsCancelled());
    {
      MutexLock lock(service.Mutex());
      EXPECT_TRUE(service.Exited());
    }
    service.Stop();  // finds the body gone at once
  }

  // Never started: counts as stopped; stopping and destroying it are harmless.
  ServiceThread idle;
  idle.Stop();
  MutexLock lock(idle.Mutex());
  EXPECT_TRUE(idle.Exited());
}

TEST(ServiceThread, HardwareThreadCountCanBeOverridden) {
  const uint32_t real = Platform::GetHardwareThreadCount();
  EXPECT_GE(real, 1u);
  Platform::SetHardwareThreadCountOverride(64);
  EXPECT_EQ(Platform::GetHardwareThreadCount(), 64u);
  // Zero is an override like 64, not a request to drop it. The real count comes back through the
  // Clear call, which also keeps the override from reaching later tests.
  Platform::SetHardwareThreadCountOverride(0);
  EXPECT_EQ(Platform::GetHardwareThreadCount(), 0u);
  Platform::ClearHardwareThreadCountOverride();
  EXPECT_EQ(Platform::GetHardwareThreadCount(), real);
}

}  // namespace
}  // namespace Vell
