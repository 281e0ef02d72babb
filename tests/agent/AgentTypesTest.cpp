// The agent's records on the wire: optional members left out or kept, the largest
// numbers read back unchanged through JSON and MessagePack, and the download progress
// that never wraps.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "agent/AgentTypes.h"
#include "binding/BindingRegistry.h"
#include "binding/BindingTypedRegistration.h"
#include "binding/Json.h"
#include "binding/MessagePack.h"

namespace Vell {
namespace {

// Checks how the agent's records are written and read, using a registry that the fixture fills
// with the agent's types before each test body. Records pass through BindingNativeTraits in both
// directions: Encode turns the native value into a binding value, which JSON or MessagePack then
// writes, and Decode turns what was parsed back into a native value. One helper gives the JSON
// text for exact comparison, the other sends a record through both formats and compares the result
// with the original. Separate tests feed the decoder numbers that do not fit, and check the
// arithmetic of the download progress without any registry.
class AgentTypesTest : public testing::Test {
 protected:
  AgentTypesTest() { Agent::RegisterTypes(registry_); }

  template <typename T>
  std::string ToJson(const T& native) {
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this method
    // has to return a string.
    BindingResult value;
    BindingNativeTraits<T>::Encode(value, native, nullptr, &registry_);
    EXPECT_TRUE(value.Succeeded()) << value.GetError();
    return Json::Serialize(value, &registry_);
  }

  // Written as MessagePack (enumerations as numbers) and JSON (as names), read back.
  template <typename T>
  void ExpectRoundTrips(const T& native, bool (*same)(const T&, const T&)) {
    BindingResult value;
    BindingNativeTraits<T>::Encode(value, native, nullptr, &registry_);
    ASSERT_TRUE(value.Succeeded()) << value.GetError();
    const std::vector<uint8_t> packed = MessagePack::Serialize(value, &registry_, false);
    uint32_t consumed = 0;
    const BindingResult unpacked = MessagePack::Parse(packed.data(), static_cast<uint32_t>(packed.size()), consumed);
    const BindingResult parsed = Json::Parse(Json::Serialize(value, &registry_));
    // Both readings go through the same decode and comparison, so a member that only one format
    // loses still fails.
    for (const BindingResult* read : {&unpacked, &parsed}) {
      ASSERT_TRUE(read->Succeeded());
      BindingResult result;
      T back{};
      BindingNativeTraits<T>::Decode(result, back, *read, "value", nullptr, &registry_, 0);
      ASSERT_TRUE(result.Succeeded()) << result.GetError();
      EXPECT_TRUE(same(native, back)) << Json::Serialize(*read, &registry_);
    }
  }

  BindingRegistry registry_;
};

TEST_F(AgentTypesTest, AWaitingStatusAndAnIdleQueueLeaveTheirOptionalMembersOut) {
  ThirdPartyDependencyStatus waiting;
  waiting.id = "abc";
  waiting.phase = kDependencyWaiting;
  // The whole text is compared, so it also fixes the members' alphabetical order. Plain members
  // are written even when empty or zero; the unset optional ones, such as error and hash, must not
  // appear at all, not even as null.
  EXPECT_EQ(ToJson(waiting), R"({"dependency":"","id":"abc","phase":"Waiting","progress":0.0})");

  EXPECT_EQ(ToJson(AgentRequestQueue()), R"({"pending":[]})");

  ConnectionInfo info;
  info.token = "t";
  EXPECT_EQ(ToJson(info), R"({"pid":0,"port":0,"token":"t"})") << "no fingerprint, no member";
}

TEST_F(AgentTypesTest, RecordsReadBackUnchanged) {
  ConnectionInfo info;
  info.token = "tok";
  // The largest 16-bit port and the largest 32-bit process id: a signed step of the same width on
  // the way would turn them into -1.
  info.port = 65535;
  info.pid = 4294967295u;
  info.fingerprint = std::string(64, 'a');
  ExpectRoundTrips<ConnectionInfo>(info, [](const ConnectionInfo& a, const ConnectionInfo& b) {
    return a.token == b.token && a.port == b.port && a.pid == b.pid && a.fingerprint == b.fingerprint;
  });

  ThirdPartyDependencyStatus status;
  status.id = "id";
  status.dependency = "Tools_ x64_x86";
  status.phase = kDependencyFailed;
  // 18446744073709551615 lies far above 2^53, up to which a double holds every integer, so a
  // detour through floating point would change it.
  status.download = DownloadProgress{std::numeric_limits<uint64_t>::max(), 7};
  status.error = "Process exited with non-zero exit code 3";
  status.hash = std::string(64, 'f');
  status.arguments = std::vector<std::string>{"/quiet", "a b"};
  // 42.5 has an exact binary form, so comparing with == after the trip through text is fair.
  status.progress = 42.5;
  ExpectRoundTrips<ThirdPartyDependencyStatus>(
      status, [](const ThirdPartyDependencyStatus& a, const ThirdPartyDependencyStatus& b) {
        // The presence of the download is tested before it is dereferenced. The install progress
        // was never set and must come back unset, not as a record of zeros.
        return a.id == b.id && a.dependency == b.dependency && a.phase == b.phase && b.download.has_value() &&
               a.download->downloadedBytes == b.download->downloadedBytes &&
               a.download->bytesToDownload == b.download->bytesToDownload && a.error == b.error &&
               a.hash == b.hash && a.arguments == b.arguments && !b.install.has_value() && a.progress == b.progress;
      });

  AgentRequestQueue queue;
  // A request's status is a free-form value, not a fixed record: one entry carries an object, the
  // other an empty value that must still be empty after reading.
  queue.current = AgentRequest{kAgentRequestThirdPartyDependency, "now", Json::Parse(R"({"phase":"Install"})")};
  queue.pending.push_back(AgentRequest{kAgentRequestThirdPartyDependency, "later", BindingProperty()});
  ExpectRoundTrips<AgentRequestQueue>(queue, [](const AgentRequestQueue& a, const AgentRequestQueue& b) {
    return b.current.has_value() && b.current->id == a.current->id &&
           b.current->status.Find("phase").ToString() == "Install" && b.pending.size() == 1 &&
           b.pending[0].id == "later" && b.pending[0].status.IsEmpty();
  });
}

TEST_F(AgentTypesTest, OutOfRangeNumbersAreRefusedWhenRead) {
  // Each text has one bad member, a step outside its range. Plain narrowing would let them
  // through: port 65536 would become 0, pid -1 would become 4294967295 and pid 4294967296 would
  // become 0.
  for (const char* text : {R"({"token":"t","port":65536,"pid":1})", R"({"token":"t","port":1,"pid":-1})",
                           R"({"token":"t","port":1,"pid":4294967296})"}) {
    BindingResult result;
    ConnectionInfo info;
    BindingNativeTraits<ConnectionInfo>::Decode(result, info, Json::Parse(text), "info", nullptr, &registry_, 0);
    EXPECT_FALSE(result.Succeeded()) << text;
  }
}

TEST(DownloadProgressTest, TheBytesStillToComeNeverWrap) {
  struct Case {
    uint64_t written;
    uint64_t total;
    uint64_t left;
  };
  // With 150 written of 100, a bare unsigned subtraction would give 18446744073709551566, so the
  // rest has to stop at 0. A total of 0 with 5 bytes written leaves 0 as well.
  const Case cases[] = {{0, 100, 100}, {40, 100, 60}, {100, 100, 0}, {150, 100, 0}, {5, 0, 0},
                        {0, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()}};
  for (const Case& test : cases) {
    const DownloadProgress progress = DownloadProgress::Of(test.written, test.total);
    // The written count is reported as given, not cut to the total: 150 of 100 still reads 150.
    EXPECT_EQ(progress.downloadedBytes, test.written);
    EXPECT_EQ(progress.bytesToDownload, test.left) << test.written << " of " << test.total;
  }
}

}  // namespace
}  // namespace Vell
