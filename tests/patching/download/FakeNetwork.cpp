/*
 * Runs downloads without a network: a request becomes a call of the test's script, and the answer
 * is played back through the request's own callbacks. The network, its factory and its clients
 * share one State, whose mutex guards the log, the held requests and the id counter. A held
 * request waits in a map until Answer or CancelRequest takes it out and completes it, while Feed
 * only passes it bytes. Script and callbacks run with the mutex free, so they may call back into
 * the network.
 */
#include "tests/patching/download/FakeNetwork.h"

#include <string>
#include <utility>

#include "base/StringUtils.h"

namespace Vell::Testing {

class FakeNetwork::Client final : public PatchDownloader::Client {
 public:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The request is logged after the script has answered and, if held, in the same locked step that
  // puts it into the map. So once WaitForRequests has seen it, Answer and Feed can find its id.
  uint64_t Request(HttpClient::Request request) override {
    RecordedRequest recorded;
    FakeAnswer answer;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      recorded.id = state_->nextId++;
      recorded.method = request.method;
      recorded.url = request.url;
      recorded.headers = request.headers;
      if (state_->clock != nullptr) recorded.at = state_->clock->Now();
    }
    answer = state_->script(recorded);
    // The held copy's callbacks share their state with these.
    if (answer.hold && answer.opened) DeliverAnswer(request, answer);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->requests.push_back(recorded);
      if (answer.hold) state_->held.emplace(recorded.id, std::move(request));
    }
    // Waiters wake before an answer that is not held goes out, so a logged request need not be
    // complete yet.
    state_->changed.notify_all();
    if (!answer.hold) Deliver(request, answer);
    return recorded.id;
  }

  // The id is logged even when the request is not held. Erasing it under the lock lets just one of
  // Answer and CancelRequest complete a held request.
  void CancelRequest(uint64_t id) override {
    HttpClient::Request request;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->cancelled.push_back(id);
      auto held = state_->held.find(id);
      if (held == state_->held.end()) return;
      request = std::move(held->second);
      state_->held.erase(held);
    }
    HttpClient::Response response;
    response.cancelled = true;
    response.error = "Cancelled";
    request.onComplete(std::move(response));
  }

 private:
  std::shared_ptr<State> state_;
};

PatchDownloader::CreateConnectionFunction FakeNetwork::Factory() {
  // The captured copy keeps the state alive for the clients even after the FakeNetwork is gone.
  std::shared_ptr<State> state = state_;
  return [state](const HttpClient::Options& options) -> MaybeType<Failure, std::unique_ptr<PatchDownloader::Client>> {
    std::lock_guard<std::mutex> lock(state->mutex);
    // A refused attempt records no options: after FailNextClients(2) two calls fail, and the third
    // is the next to show in ClientOptions.
    if (state->failClients > 0) {
      --state->failClients;
      return Failure(6, "No client today");
    }
    state->clientOptions.push_back(options);
    return std::unique_ptr<PatchDownloader::Client>(std::make_unique<Client>(state));
  };
}

void FakeNetwork::Answer(uint64_t id, const FakeAnswer& answer) {
  HttpClient::Request request;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto held = state_->held.find(id);
    ASSERT_NE(held, state_->held.end()) << "request " << id << " is not held";
    request = std::move(held->second);
    state_->held.erase(held);
  }
  Deliver(request, answer);
}

void FakeNetwork::Feed(uint64_t id, const std::string& bytes) {
  std::function<bool(const char*, size_t, bool&)> onData;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto held = state_->held.find(id);
    ASSERT_NE(held, state_->held.end()) << "request " << id << " is not held";
    // Copied, not moved: the request stays held and can be fed again, answered or cancelled.
    onData = held->second.onData;
  }
  bool pause = false;
  if (onData) onData(bytes.data(), bytes.size(), pause);
}

bool FakeNetwork::DeliverAnswer(HttpClient::Request& request, const FakeAnswer& answer) {
  // A callback that returns false ends the transfer there, as it ends a real one.
  if (request.onStatusLine && !request.onStatusLine("HTTP/1.1 " + std::to_string(answer.status) + " Fake\r\n")) {
    return false;
  }
  for (const auto& [name, value] : answer.headers) {
    if (request.onHeader && !request.onHeader(name, value)) return false;
  }
  if (request.onStatusLine && !request.onStatusLine("\r\n")) return false;
  // With a body of 10 bytes, a pieceSize of 4 gives pieces of 4, 4 and 2. An empty body makes the
  // step 0, but then the loop does not run.
  const size_t piece = answer.pieceSize == 0 ? answer.body.size() : answer.pieceSize;
  for (size_t offset = 0; offset < answer.body.size(); offset += piece) {
    bool pause = false;
    const size_t length = std::min(piece, answer.body.size() - offset);
    if (request.onData && !request.onData(answer.body.data() + offset, length, pause)) return false;
  }
  return true;
}

void FakeNetwork::Deliver(HttpClient::Request& request, const FakeAnswer& answer) {
  HttpClient::Response response;
  // A transport failure has no status, and further down it skips the callbacks other than
  // onComplete.
  response.statusCode = answer.curlCode == 0 ? answer.status : 0;
  response.curlCode = answer.curlCode;
  response.error = answer.error;
  response.certificates = answer.certificates;
  response.tlsRefusal = answer.tlsRefusal;
  response.serverAddress = "127.0.0.1";
  response.startTransferTime = 0.25;
  const bool aborted = answer.curlCode == 0 && !DeliverAnswer(request, answer);
  if (aborted) {
    response.curlCode = 23;  // what libcurl reports when a callback refuses data
    response.error = "Failure writing output to destination";
  }
  // A transfer that a callback aborted keeps its status, say 200, but fails here because its
  // curlCode is 23 by now.
  response.succeeded = response.curlCode == 0 && response.statusCode >= 200 && response.statusCode < 400;
  if (request.onComplete) request.onComplete(std::move(response));
}

FakeAnswer FakeNetwork::ServeFile(const std::string& content, const RecordedRequest& request) {
  FakeAnswer answer;
  if (request.method == "HEAD") {
    answer.headers = {{"content-length", std::to_string(content.size())}};
    return answer;
  }
  const std::string range = request.Header("range");
  if (range.empty()) {
    answer.headers = {{"content-length", std::to_string(content.size())}};
    answer.body = content;
    return answer;
  }
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  // Dropping 6 characters removes "bytes=", so "bytes=0-3,8-9" gives the spans (0, 3) and (8, 9).
  // Both ends must be written out: stoull throws on the empty end of "5-".
  for (const std::string& piece : Text::Split(range.substr(6), ",")) {
    const size_t dash = piece.find('-');
    spans.emplace_back(std::stoull(piece.substr(0, dash)), std::stoull(piece.substr(dash + 1)));
  }
  answer.status = 206;
  const auto text = [&](const std::pair<uint64_t, uint64_t>& span) {
    return "bytes " + std::to_string(span.first) + "-" + std::to_string(span.second) + "/" +
           std::to_string(content.size());
  };
  if (spans.size() == 1) {
    answer.headers = {{"content-range", text(spans[0])}};
    // Range ends are inclusive, hence the + 1: 2-4 of "abcdefghij" is "cde".
    answer.body = content.substr(spans[0].first, spans[0].second - spans[0].first + 1);
    return answer;
  }
  answer.headers = {{"content-type", "multipart/byteranges; boundary=FAKEBOUNDARY"}};
  for (const auto& span : spans) {
    answer.body += "\r\n--FAKEBOUNDARY\r\nContent-Type: application/octet-stream\r\nContent-Range: " + text(span) +
                   "\r\n\r\n" + content.substr(span.first, span.second - span.first + 1);
  }
  answer.body += "\r\n--FAKEBOUNDARY--\r\n";
  return answer;
}

}  // namespace Vell::Testing
