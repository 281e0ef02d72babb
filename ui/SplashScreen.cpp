/*
 * Keeps the splash window hidden until a deadline that Init sets from the replaceable clock and
 * Update polls on each pass.
 */
#include "ui/SplashScreen.h"

#include <chrono>

#include "logging/Log.h"

namespace Vell {

namespace {

constexpr uint64_t kOneSecond = 10'000'000;

}  // namespace

SplashScreen::SplashScreen() : NativeScreen("splash", "SplashScreen", 1, kNoControls), clock_(&SystemTime) {}

uint64_t SplashScreen::SystemTime() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

MaybeType<Failure, void> SplashScreen::Init(NativeBitmap* /*surface*/) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Splash screen initialized.");
  deadline_ = clock_() + kOneSecond;
  return Ok();
}

void SplashScreen::Update() {
  // Testing visible_ first makes the change one-way and logs it once, even if the system clock is
  // later set back. A clock exactly at the deadline already counts.
  if (visible_ || clock_() < deadline_) return;
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Splash screen now visible.");
  visible_ = true;
}

}  // namespace Vell
