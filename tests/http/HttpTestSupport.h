// Helpers shared by the HttpClient suites: waiting for responses, scripted answers, and
// a request cancelled once part of its body has arrived.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http/HttpClient.h"
#include "tests/support/ScriptedHttpServer.h"

namespace Vell::Testing {

inline HttpClient::Response Wait(std::future<HttpClient::Response>& future) {
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

inline HttpClient::Response Wait(HttpClient::RequestHandle handle) { return Wait(handle.response); }

// Writes `bytes` for every request; `after` says what then becomes of the connection.
inline ScriptedHttpServer::Script Answer(
    std::string bytes, ScriptedHttpServer::Reply::After after = ScriptedHttpServer::Reply::After::kKeepAlive) {
  return [bytes, after](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Reply reply;
    reply.bytes = bytes;
    reply.after = after;
    return reply;
  };
}

// GETs `url`, waits until `bytes` of the body have arrived, then cancels the request
// and returns what it delivered.
inline HttpClient::Response CancelAfterBytes(HttpClient& client, const std::string& url, int64_t bytes) {
  auto received = std::make_shared<std::atomic<int64_t>>(0);
  HttpClient::Request request;
  request.method = "GET";
  request.url = url;
  request.onProgress = [received](int64_t, int64_t downloaded, int64_t, int64_t) {
    *received = downloaded;
    return true;
  };
  HttpClient::RequestHandle handle = client.SendRequest(std::move(request));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (*received < bytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(*received, bytes);
  client.CancelRequest(handle.id);
  return Wait(std::move(handle));
}

}  // namespace Vell::Testing
