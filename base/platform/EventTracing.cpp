/*
 * Ties a fixed table of trace providers to a replaceable sink and works out in advance which
 * events a session wants. Registration hands the sink a provider's context, which comes back
 * through EnableCallback; that stores the session's filter and recomputes one bit per event.
 * InitializeProviders then tests such a bit before it writes the thread name. The sink has to be
 * installed before InitializeProviders runs, or that call registers nothing.
 */
#include "base/platform/EventTracing.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace Vell::Etw {

namespace {

std::atomic<TraceSink*> g_sink{nullptr};

const ProviderId kProviders[kProviderCount] = {
    {0x2f9efe86, 0x4af7, 0x4f37, {0xa4, 0x0f, 0x94, 0xb9, 0x09, 0xa1, 0x57, 0xd6}},
    {0xea08c559, 0x95a8, 0x4aa2, {0xaf, 0xa6, 0x18, 0x73, 0x8e, 0xec, 0x6d, 0x37}},
    {0x10f6728c, 0xef92, 0x4bf1, {0x83, 0x97, 0x49, 0xe6, 0x93, 0xa6, 0xeb, 0x74}},
    {0x46dd7f96, 0x60cb, 0x416b, {0x80, 0x85, 0xda, 0x5c, 0xd8, 0xf4, 0x91, 0xdd}},
};

const uint64_t kKeywords0[] = {1};
const uint64_t kKeywords1[] = {1};
const uint64_t kKeywords2[] = {0};
const uint64_t kKeywords3[] = {1, 2};
const uint8_t kLevels0[] = {0};
const uint8_t kLevels1[] = {0};
const uint8_t kLevels2[] = {0};
const uint8_t kLevels3[] = {0, 0};
// One 32-bit word per provider, room for 32 events; a longer event table needs more words here.
uint32_t g_enableBits[kProviderCount][1] = {};

// The ninth value is the event count and must match the lengths of the keyword and level arrays,
// because EnableCallback indexes both up to it.
TraceContext g_contexts[kProviderCount] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 1, g_enableBits[0], kKeywords0, kLevels0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, g_enableBits[1], kKeywords1, kLevels1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, g_enableBits[2], kKeywords2, kLevels2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, g_enableBits[3], kKeywords3, kLevels3},
};

void SetBit(uint32_t* bits, uint32_t index, bool on) {
  // Index 35, for example, is bit 3 of word 1.
  const uint32_t mask = 1u << (index % 32);
  if (on) {
    bits[index / 32] |= mask;
  } else {
    bits[index / 32] &= ~mask;
  }
}

bool EventSelected(const TraceContext& context, uint32_t index) {
  const uint8_t event_level = context.eventLevels[index];
  const uint64_t keyword = context.eventKeywords[index];
  // A session level of 0 lets every event level through; at session level 3 an event of level 4 is
  // dropped.
  const bool level_ok = context.level == 0 || event_level <= context.level;
  // An event with keyword 0 skips the keyword filter. Otherwise it must share a bit with the
  // any-mask and contain the whole all-mask: with any = 2 and all = 0, keyword 1 fails and keyword
  // 2 passes.
  const bool keyword_ok = keyword == 0 || ((keyword & context.matchAnyKeyword) != 0 &&
                                           (keyword & context.matchAllKeyword) ==
                                               context.matchAllKeyword);
  return level_ok && keyword_ok;
}

void UnregisterAtExit() { UnregisterProviders(); }

}  // namespace

// Level 0 and keyword 1 repeat the entries in kLevels1 and kKeywords1; the enable bit is computed
// from those arrays, so they must change together.
const EventDescriptor kThreadNameEvent = {103, 0, 0, 0, 14, 2, 1};

void InstallSink(TraceSink* sink) { g_sink.store(sink); }

const ProviderId& GetProviderId(int index) { return kProviders[index]; }
TraceContext& GetProviderContext(int index) { return g_contexts[index]; }

uint32_t RegisterProvider(const ProviderId* provider, EnableCallbackFunction callback,
                          void* context, uint64_t* handle) {
  TraceSink* sink = g_sink.load();
  // A non-zero handle means already registered, so repeated initialization does not register a
  // provider twice.
  if (*handle != 0 || sink == nullptr) return 0;
  return sink->Register(*provider, callback, context, handle);
}

void UnregisterProvider(uint64_t* handle) {
  if (*handle != 0) {
    if (TraceSink* sink = g_sink.load()) sink->Unregister(*handle);
  }
  *handle = 0;
}

void EnableCallback(const ProviderId* source, uint32_t controlCode, uint8_t level,
                    uint64_t matchAnyKeyword, uint64_t matchAllKeyword, const void* filter,
                    void* context) {
  (void)source;
  (void)filter;
  if (context == nullptr) return;
  auto& trace = *static_cast<TraceContext*>(context);
  if (controlCode == kControlDisable) {
    trace.level = 0;
    trace.isEnabled = 0;
    trace.matchAnyKeyword = 0;
    trace.matchAllKeyword = 0;
    for (uint32_t i = 0; i < trace.eventCount; ++i) SetBit(trace.enableBits, i, false);
  } else if (controlCode == kControlEnable) {
    trace.level = level;
    trace.matchAnyKeyword = matchAnyKeyword;
    trace.matchAllKeyword = matchAllKeyword;
    trace.isEnabled = 1;
    // EventSelected reads the level and masks from the context, so they have to be stored before
    // this loop.
    for (uint32_t i = 0; i < trace.eventCount; ++i) {
      SetBit(trace.enableBits, i, EventSelected(trace, i));
    }
  }
}

uint32_t WriteThreadNameEvent(uint64_t handle, const EventDescriptor* descriptor,
                              uint32_t threadId, const char* name) {
  TraceSink* sink = g_sink.load();
  if (sink == nullptr) return 0;
  const char* text = name != nullptr ? name : "NULL";
  // The items point at this call's parameter and the caller's text, so they are valid only until
  // Write returns. The text size counts the NUL: "Main thread" takes 12 bytes.
  const EventData items[2] = {
      {&threadId, sizeof(threadId)},
      {text, static_cast<uint32_t>(std::strlen(text) + 1)},
  };
  return sink->Write(handle, *descriptor, 2, items);
}

void InitializeProviders() {
  static std::atomic<bool> exit_routine_set{false};
  if (g_sink.load() != nullptr) {
    for (int i = 0; i < kProviderCount; ++i) {
      RegisterProvider(&kProviders[i], &EnableCallback, &g_contexts[i],
                       &g_contexts[i].registrationHandle);
    }
    const TraceContext& names = g_contexts[kThreadNameProvider];
    // Bit 0 is the thread-name event. It can already be set here because Register may run
    // EnableCallback before returning.
    if ((names.enableBits[0] & 1u) != 0) {
      WriteThreadNameEvent(names.registrationHandle, &kThreadNameEvent,
                           static_cast<uint32_t>(gettid()), "Main thread");
    }
  }
  // exchange returns the previous value, so only the first call adds the exit routine. It is added
  // even without a sink, which also covers providers registered by a later call.
  if (!exit_routine_set.exchange(true)) std::atexit(&UnregisterAtExit);
}

void UnregisterProviders() {
  for (TraceContext& context : g_contexts) UnregisterProvider(&context.registrationHandle);
}

}  // namespace Vell::Etw
