// DNS over HTTPS with JSON answers: one GET per server, all in flight together.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <chrono>
#include <memory>

#include "base/FailureCodes.h"
#include "base/Mutex.h"
#include "base/UrlEncode.h"
#include "base/platform/DnsQuery.h"
#include "base/platform/IpAddress.h"
#include "patching/download/PatchResolver.h"

namespace Vell {
namespace {

constexpr int32_t kDohConnectTimeoutSeconds = 5;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// An answer of a few records is a few hundred bytes; a body past this is no answer,
// and is dropped rather than held in memory.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// What the requests of one query share with their completion callbacks, which run on
// the HTTP client's loop thread.
struct DohExchange {
  Mutex mutex;
  ConditionVariable arrived;
  std::vector<HttpClient::Response> collected GUARDED_BY(mutex);
};

}  // namespace

PatchResolver::Result PatchResolver::ResolveDoh(HttpClient* http, const std::string& hostname,
                                                const std::vector<std::string>& servers,
                                                const CancellationToken* cancel) {
  if (http == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument http can't be null");
  Result ipv4 = DohQuery(http, hostname, servers, "A", Net::kDnsTypeA, cancel);
  if (IsCancelled(cancel)) return MakeCancelledFailure();
  Result ipv6 = DohQuery(http, hostname, servers, "AAAA", Net::kDnsTypeAAAA, cancel);
  if (IsCancelled(cancel)) return MakeCancelledFailure();
  return MergeFamilies(std::move(ipv4), std::move(ipv6));
}

PatchResolver::Result PatchResolver::DohQuery(HttpClient* http, const std::string& hostname,
                                              const std::vector<std::string>& servers,
                                              const char* typeName, uint16_t type,
                                              const CancellationToken* cancel) {
  auto exchange = std::make_shared<DohExchange>();
  std::vector<uint64_t> sent;
  for (const std::string& server : servers) {
    HttpClient::Request request;
    request.method = "GET";
    request.url = server + "?name=" + UrlEncode(hostname, true) + "&type=" + typeName;
    request.headers.emplace_back("accept", "application/dns-json");
    request.connectTimeoutSeconds = kDohConnectTimeoutSeconds;
    // The body is gathered here so that an oversized one can be refused as it arrives.
    auto body = std::make_shared<std::string>();
    request.onData = [body](const char* data, size_t size, bool&) {
      if (body->size() + size > kMaxAnswerBytes) {
        body->clear();
        return false;
      }
      body->append(data, size);
      return true;
    };
    request.onComplete = [exchange, body](HttpClient::Response&& response) {
      response.body = std::move(*body);
      {
        MutexLock guard(exchange->mutex);
        exchange->collected.push_back(std::move(response));
      }
      exchange->arrived.NotifyOne();
    };
    sent.push_back(http->SendRequest(std::move(request)).id);
  }

  Result result = AddressList();
  {
    DohExchange& state = *exchange;
    MutexLock lock(state.mutex);
    size_t handled = 0;
    while (!sent.empty()) {
      if (!state.arrived.WaitFor(state.mutex, kWaitSlice,
                                 [&state]() REQUIRES(state.mutex) { return !state.collected.empty(); })) {
        if (IsCancelled(cancel)) {
          result = MakeCancelledFailure();
          break;
        }
        continue;
      }
      // Error pages, unreachable servers and unusable bodies are all passed over; the
      // status of a response is not looked at.
      bool answered = false;
      for (const HttpClient::Response& response : state.collected) {
        Result parsed = ParseDohAnswer(response.body, type);
        if (parsed.Succeeded() && !parsed->empty()) {
          result = std::move(parsed);
          answered = true;
          break;
        }
      }
      if (answered) break;
      handled += state.collected.size();
      state.collected.clear();
      if (handled >= sent.size()) break;
    }
  }
  for (uint64_t id : sent) http->CancelRequest(id);
  return result;
}

PatchResolver::Result PatchResolver::ParseDohAnswer(const std::string& body, uint16_t type) {
  rapidjson::Document document;
  // The iterative parser keeps deeply nested input off the stack.
  document.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag>(body.data(),
                                                                                 body.size());
  if (document.HasParseError()) {
    return Failure("Error parsing response: {error}",
                   std::string(rapidjson::GetParseError_En(document.GetParseError())));
  }
  if (!document.IsObject() || !document.HasMember("Answer")) return Failure("Error parsing response: No Answer member");
  const rapidjson::Value& answer = document["Answer"];
  if (!answer.IsArray()) return Failure("Error parsing response: Answer is not an array");

  const int family = type == Net::kDnsTypeA ? Net::kAddressFamilyIPv4 : Net::kAddressFamilyIPv6;
  AddressList addresses;
  for (const rapidjson::Value& entry : answer.GetArray()) {
    if (!entry.IsObject()) return Failure("Error parsing response: Answer entry is not an object");
    const auto recordType = entry.FindMember("type");
    if (recordType == entry.MemberEnd()) return Failure("Error parsing response: Answer entry has no type member");
    if (!recordType->value.IsInt()) return Failure("Error parsing response: Answer entry type is not a number");
    if (recordType->value.GetInt() != type) continue;
    const auto data = entry.FindMember("data");
    if (data == entry.MemberEnd()) return Failure("Error parsing response: Answer entry has no data member");
    if (!data->value.IsString()) return Failure("Error parsing response: Answer entry data is not a string");
    std::string text(data->value.GetString(), data->value.GetStringLength());
    // The text comes from a remote server and ends up in connection targets and logs:
    // only a plain address of the record's family is taken.
    if (!Net::IsAddressText(text, family)) continue;
    addresses.push_back(std::move(text));
  }
  return addresses;
}

}  // namespace Vell
