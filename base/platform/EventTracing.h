// Event tracing providers: the process announces four trace providers so that an outside
// trace session can follow it, and names its main thread through the second one.
//
// The providers keep the identities, event descriptors, enable bits and payloads that
// outside tracing tools expect. The trace facility itself is a TraceSink: with none
// installed, as in a normal run, providers stay unregistered and nothing is written
// anywhere. A sink, when one is installed, calls EnableCallback whenever a session enables
// or disables a provider; the callback keeps the provider's TraceContext and per-event
// enable bits up to date and the writer tests those bits.
//
// InitializeProviders runs once at process start on the main thread, before everything
// else; the providers are unregistered at exit. The callback may run on any thread at any
// time: it only writes the trace contexts, which the writer reads without locking (a stale
// bit only drops or lets through one event).
#pragma once

#include <cstdint>

namespace Vell::Etw {

// A provider's identity, laid out like a Windows GUID.
struct ProviderId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

struct EventDescriptor {
  uint16_t id;
  uint8_t version;
  uint8_t channel;
  uint8_t level;
  uint8_t opcode;
  uint16_t task;
  uint64_t keyword;
};

// One item of an event's payload.
struct EventData {
  const void* data;
  uint32_t size;
};

// One provider's state as its sessions set it.
struct TraceContext {
  uint64_t registrationHandle;  // 0 = not registered
  uint64_t logger;
  uint64_t matchAnyKeyword;
  uint64_t matchAllKeyword;
  uint32_t flags;
  uint32_t isEnabled;
  uint8_t level;
  uint8_t reserved;
  uint16_t eventCount;
  uint32_t* enableBits;          // one bit per event, in 32-bit words
  const uint64_t* eventKeywords;  // one keyword per event
  const uint8_t* eventLevels;     // one level per event
};

// Control codes of EnableCallback.
constexpr uint32_t kControlDisable = 0;
constexpr uint32_t kControlEnable = 1;

using EnableCallbackFunction = void (*)(const ProviderId* source, uint32_t controlCode,
                                        uint8_t level, uint64_t matchAnyKeyword,
                                        uint64_t matchAllKeyword, const void* filter,
                                        void* context);

// The trace facility. Register may call the callback at once, when a session already
// listens to the provider.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual uint32_t Register(const ProviderId& provider, EnableCallbackFunction callback,
                            void* context, uint64_t* handle) = 0;
  virtual uint32_t Write(uint64_t handle, const EventDescriptor& descriptor, uint32_t count,
                         const EventData* items) = 0;
  virtual uint32_t Unregister(uint64_t handle) = 0;
};

// Makes `sink` (not owned; null = none) the trace facility. It must outlive its use:
// install null before destroying it.
void InstallSink(TraceSink* sink);

// The four providers, in registration order.
constexpr int kProviderCount = 4;
const ProviderId& GetProviderId(int index);
TraceContext& GetProviderContext(int index);
// The provider of the thread-name event (index 1) and the event itself.
constexpr int kThreadNameProvider = 1;
extern const EventDescriptor kThreadNameEvent;

// Registers the four providers with the installed sink and, when a session already
// listens for the thread-name event, writes it for the calling thread as "Main thread".
// Unregistering is arranged for process exit. Without a sink nothing is registered.
void InitializeProviders();
// Unregisters the four providers (what runs at exit).
void UnregisterProviders();

// Registers only when `*handle` is 0 and a sink is installed; else returns 0.
uint32_t RegisterProvider(const ProviderId* provider, EnableCallbackFunction callback,
                          void* context, uint64_t* handle);
// Unregisters a registered provider; `*handle` becomes 0 in every case.
void UnregisterProvider(uint64_t* handle);
// `context` is the provider's TraceContext.
void EnableCallback(const ProviderId* source, uint32_t controlCode, uint8_t level,
                    uint64_t matchAnyKeyword, uint64_t matchAllKeyword, const void* filter,
                    void* context);
// Writes the thread id and the NUL-terminated name ("NULL" when `name` is null) as the
// event's two items; the sink's result, or 0 without a sink.
uint32_t WriteThreadNameEvent(uint64_t handle, const EventDescriptor* descriptor,
                              uint32_t threadId, const char* name);

}  // namespace Vell::Etw
