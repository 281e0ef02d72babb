// Address choice by measured throughput, over a scripted resolver function that gives
// each host the address list the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patching/download/PatchResolver.h"

namespace Vell {
namespace {

using List = std::vector<std::string>;
using Stats = PatchResolver::TransferStats;

// Plays the resolver function's part for the tests. The mutex guards the answers and the count,
// because the resolver runs the function on its worker thread while the test thread changes or
// reads them; the two flags are atomic so that a held resolution can be watched without the lock.
class ScriptedHosts {
 public:
  // Replaces an earlier answer for the same host, so a test can change what the host resolves to
  // between two choices.
  void Set(const std::string& host, PatchResolver::Result answer) {
    std::lock_guard<std::mutex> guard(mutex_);
    answers_.insert_or_assign(host, std::move(answer));
  }
  // Counts finished resolutions: one that is being held is not in the number until it is let go.
  int Resolutions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return resolutions_;
  }
  // Holds every resolution until the token it is given is set.
  void HoldUntilCancelled() { hold_ = true; }
  // Whether a resolution is being held now.
  bool Holding() const { return holding_; }

  // The returned function keeps a pointer to this object, which must therefore outlive the
  // resolver that calls it.
  PatchResolver::ResolveFunction Function() {
    return [this](HttpClient*, const std::string& hostname, const List&, PatchResolver::Protocol,
                  const CancellationToken* cancel) -> PatchResolver::Result {
      // The hold is waited out before the mutex is taken; otherwise Set and Resolutions would
      // block for as long as a resolution is held. The token is read only while holding.
      holding_ = hold_.load();
      while (hold_ && !cancel->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      holding_ = false;
      std::lock_guard<std::mutex> guard(mutex_);
      ++resolutions_;
      auto found = answers_.find(hostname);
      // A host without a script resolves successfully to an empty list, which is a different case
      // from a failed resolution.
      return found != answers_.end() ? found->second : PatchResolver::Result(List());
    };
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PatchResolver::Result> answers_;
  int resolutions_ = 0;
  std::atomic<bool> hold_{false};
  std::atomic<bool> holding_{false};
};

// Drives one resolver through ChooseServer. The key names a connection, and the stats passed with
// a choice report that connection's previous transfer.
class AddressChoice : public testing::Test {
 protected:
  // With 60 seconds a host resolved once stays fresh for a whole test; a lifetime of 0 makes each
  // choice resolve again.
  explicit AddressChoice(uint32_t lifetimeSeconds = 60) {
    PatchResolver::Options options;
    options.addressLifetimeSeconds = lifetimeSeconds;
    resolver_ = std::make_unique<PatchResolver>(options, PatchLogger(), hosts_.Function());
  }

  // A failed choice is recorded as a test failure and gives an empty string, so the caller's
  // comparison fails too instead of reading a missing value.
  std::string Choose(const std::string& host, uint32_t key, const Stats& last = Stats()) {
    MaybeType<Failure, std::string> chosen = resolver_->ChooseServer(host, key, last, nullptr);
    EXPECT_TRUE(chosen.Succeeded()) << chosen.GetFailure().GetMessage();
    return chosen.Succeeded() ? chosen.TakeValue() : std::string();
  }

  // Throws when the resolver has no record of the address; use count() on the records to test for
  // absence.
  const PatchResolver::AddressRecord& Record(const std::string& address) {
    return resolver_->AddressRecords().at(address);
  }

  static Stats Report(const std::string& address, uint64_t bytes, double seconds,
                      bool succeeded = true) {
    return Stats{address, succeeded, bytes, seconds};
  }

  // Declared before resolver_ so that it is destroyed after it: the worker may still be inside the
  // scripted function when the fixture is torn down.
  ScriptedHosts hosts_;
  std::unique_ptr<PatchResolver> resolver_;
};

TEST_F(AddressChoice, NewConnectionsSpreadOverUnmeasuredAddressesInResolutionOrder) {
  hosts_.Set("cdn.test", List{"192.0.2.1", "192.0.2.2", "2001:db8::1"});
  EXPECT_EQ(Choose("cdn.test", 1), "192.0.2.1");
  EXPECT_EQ(Choose("cdn.test", 2), "192.0.2.2");
  EXPECT_EQ(Choose("cdn.test", 3), "2001:db8::1");
  // Every address is in use once now; the earliest wins the tie.
  EXPECT_EQ(Choose("cdn.test", 4), "192.0.2.1");
  EXPECT_EQ(Record("192.0.2.1").uses, 2u);
  EXPECT_EQ(hosts_.Resolutions(), 1) << "the addresses stay fresh for their lifetime";
}

// 1000000 bytes in 0.05 s would be 2e7 bytes per second; the expected 1e7 shows the duration
// counted as 0.1 s. The first sample fills all four slots, so the address is not averaged with
// zeros.
TEST_F(AddressChoice, ThroughputIsMeasuredWithAFloorOnTheDuration) {
  hosts_.Set("cdn.test", List{"192.0.2.1"});
  ASSERT_EQ(Choose("cdn.test", 1), "192.0.2.1");
  ASSERT_EQ(Choose("cdn.test", 1, Report("192.0.2.1", 1000000, 0.05)), "192.0.2.1");
  const PatchResolver::AddressRecord& record = Record("192.0.2.1");
  EXPECT_EQ(record.throughput, (std::vector<double>{1e7, 1e7, 1e7, 1e7}));
  EXPECT_EQ(record.samples, 1u);
  EXPECT_EQ(record.uses, 1u);
}

TEST_F(AddressChoice, LaterReportsFillTheSlotsInTurn) {
  hosts_.Set("cdn.test", List{"192.0.2.1"});
  Choose("cdn.test", 1);
  // Over one second the byte count is the rate. 400 fills all four slots, then 100, 200 and 300
  // overwrite the second, third and fourth.
  for (uint64_t rate : {400, 100, 200, 300}) {
    ASSERT_EQ(Choose("cdn.test", 1, Report("192.0.2.1", rate, 1.0)), "192.0.2.1");
  }
  EXPECT_EQ(Record("192.0.2.1").throughput, (std::vector<double>{400, 100, 200, 300}));
  // A fifth report replaces the oldest: the ring runs on the sample count.
  Choose("cdn.test", 1, Report("192.0.2.1", 500, 1.0));
  EXPECT_EQ(Record("192.0.2.1").throughput, (std::vector<double>{500, 100, 200, 300}));
  // The fifth report arrived with four samples counted, and 4 modulo 4 is slot 0, where 400 was.
  EXPECT_EQ(Record("192.0.2.1").samples, 5u);
}

TEST_F(AddressChoice, ConnectionStaysWhileItsTransfersSucceedAndNobodyShares) {
  hosts_.Set("cdn.test", List{"192.0.2.1", "192.0.2.2"});
  ASSERT_EQ(Choose("cdn.test", 1), "192.0.2.1");
  ASSERT_EQ(Choose("cdn.test", 2), "192.0.2.2");
  // 192.0.2.2 becomes the faster address, yet connection 1 keeps its own.
  ASSERT_EQ(Choose("cdn.test", 2, Report("192.0.2.2", 9000000, 1.0)), "192.0.2.2");
  EXPECT_EQ(Choose("cdn.test", 1, Report("192.0.2.1", 1000, 1.0)), "192.0.2.1");
}

TEST_F(AddressChoice, FailedTransferClearsTheMeasurementsAndMovesTheConnection) {
  hosts_.Set("cdn.test", List{"192.0.2.1", "192.0.2.2"});
  ASSERT_EQ(Choose("cdn.test", 1), "192.0.2.1");
  ASSERT_EQ(Choose("cdn.test", 1, Report("192.0.2.1", 5000000, 1.0)), "192.0.2.1");
  // The failure zeroes 192.0.2.1; the untried 192.0.2.2 scores the largest double.
  EXPECT_EQ(Choose("cdn.test", 1, Report("192.0.2.1", 10, 1.0, false)), "192.0.2.2");
  EXPECT_EQ(Record("192.0.2.1").throughput, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(Record("192.0.2.1").uses, 0u);
  // The failed report still counts as a sample, although it leaves only zeros behind.
  EXPECT_EQ(Record("192.0.2.1").samples, 2u);
}

TEST_F(AddressChoice, ReportForAnAddressNotInUseChangesNothing) {
  hosts_.Set("cdn.test", List{"192.0.2.1", "192.0.2.2"});
  ASSERT_EQ(Choose("cdn.test", 1), "192.0.2.1");
  EXPECT_EQ(Choose("cdn.test", 2, Report("192.0.2.2", 777, 1.0)), "192.0.2.2");
  EXPECT_EQ(Record("192.0.2.2").samples, 0u);
  EXPECT_EQ(Record("192.0.2.2").throughput, (std::vector<double>{0, 0, 0, 0}));
  // This address was never resolved: the report must not create a record. Both known addresses
  // have one use, so the first wins.
  EXPECT_EQ(Choose("cdn.test", 3, Report("203.0.113.1", 777, 1.0)), "192.0.2.1");
  EXPECT_EQ(resolver_->AddressRecords().count("203.0.113.1"), 0u);
}

// Records are kept by address, not by host: key 1 on each host is a separate use, and a report
// made through one host is seen by both.
TEST_F(AddressChoice, TwoHostsShareTheRecordOfOneAddress) {
  hosts_.Set("a.test", List{"192.0.2.1"});
  hosts_.Set("b.test", List{"192.0.2.1"});
  EXPECT_EQ(Choose("a.test", 1), "192.0.2.1");
  EXPECT_EQ(Choose("b.test", 1), "192.0.2.1");
  EXPECT_EQ(Record("192.0.2.1").uses, 2u);
  EXPECT_EQ(Choose("b.test", 1, Report("192.0.2.1", 300, 1.0)), "192.0.2.1");
  EXPECT_EQ(Record("192.0.2.1").samples, 1u);
  EXPECT_EQ(resolver_->AddressRecords().size(), 1u);
}

TEST_F(AddressChoice, FailedRefreshesKeepTheHostExpired) {
  struct Case {
    const char* what;
    PatchResolver::Result answer;
    const char* message;
    // -1 means that the failure must carry no errorCode field at all.
    int64_t errorCode;
  };
  const Case cases[] = {
      {"resolution failed", Failure(11001, "No such host is known"), "No such host is known", 11001},
      {"no address", List(), "No addresses found", -1},
  };
  for (const Case& c : cases) {
    hosts_.Set("cdn.test", c.answer);
    const int before = hosts_.Resolutions();
    // The second attempt shows that a failure is not remembered as a fresh answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      MaybeType<Failure, std::string> chosen = resolver_->ChooseServer("cdn.test", 1, Stats(), nullptr);
      ASSERT_TRUE(chosen.Failed()) << c.what;
      const Failure& failure = chosen.GetFailure();
      EXPECT_STREQ(failure.GetMessage(), c.message) << c.what;
      EXPECT_EQ(failure.GetCode(), 11) << c.what;
      EXPECT_EQ(failure.GetFields().at("failureCode_int").AsInt(), 11) << c.what;
      if (c.errorCode >= 0) {
        EXPECT_EQ(failure.GetFields().at("errorCode").AsInt(), c.errorCode) << c.what;
      } else {
        EXPECT_EQ(failure.GetFields().count("errorCode"), 0u) << c.what;
      }
    }
    EXPECT_EQ(hosts_.Resolutions(), before + 2) << c.what << ": every request resolves again";
  }
  hosts_.Set("cdn.test", List{"192.0.2.1"});
  EXPECT_EQ(Choose("cdn.test", 1), "192.0.2.1");
}

// The refresh fails before the scripted function is called. The failure has the refresh's code 11
// and carries the cancellation's 1 as errorCode.
TEST_F(AddressChoice, StoppedResolverFailsEveryRefreshAsCancelled) {
  resolver_->Stop();
  MaybeType<Failure, std::string> chosen = resolver_->ChooseServer("cdn.test", 1, Stats(), nullptr);
  ASSERT_TRUE(chosen.Failed());
  EXPECT_STREQ(chosen.GetFailure().GetMessage(), "Cancelled");
  EXPECT_EQ(chosen.GetFailure().GetCode(), 11);
  EXPECT_EQ(chosen.GetFailure().GetFields().at("errorCode").AsInt(), 1);
  EXPECT_EQ(hosts_.Resolutions(), 0);
}

TEST_F(AddressChoice, TokenSetWhileWaitingForTheWorkerCancels) {
  hosts_.HoldUntilCancelled();
  CancellationToken token;
  std::atomic<bool> returned{false};
  // The returned flag ends this loop if the choice comes back without a resolution being held, so
  // that the join cannot hang.
  std::thread canceller([&] {
    // Once the worker holds the resolution, so that it is the wait for the worker that ends.
    while (!hosts_.Holding() && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token.Cancel();
  });
  MaybeType<Failure, std::string> chosen = resolver_->ChooseServer("cdn.test", 1, Stats(), &token);
  returned = true;
  canceller.join();
  ASSERT_TRUE(chosen.Failed());
  EXPECT_STREQ(chosen.GetFailure().GetMessage(), "Cancelled");
  // Here the code is 1 itself, not 11 as when the resolver was stopped: the caller's own token
  // ended the wait.
  EXPECT_EQ(chosen.GetFailure().GetCode(), 1);
  // The worker still holds the abandoned request (until the destructor stops it): the
  // cancel, not the worker, ended the wait.
  EXPECT_TRUE(hosts_.Holding());
  EXPECT_EQ(hosts_.Resolutions(), 0);
}

// Addresses expire at once, so a changed script takes effect at the next choice.
class ShortLivedAddresses : public AddressChoice {
 protected:
  ShortLivedAddresses() : AddressChoice(0) {}
};

TEST_F(ShortLivedAddresses, StaleHostKeepsItsAddressesAndGainsNewOnes) {
  hosts_.Set("cdn.test", List{"192.0.2.1"});
  ASSERT_EQ(Choose("cdn.test", 1), "192.0.2.1");
  ASSERT_EQ(Choose("cdn.test", 1, Report("192.0.2.1", 100, 1.0)), "192.0.2.1");
  hosts_.Set("cdn.test", List{"192.0.2.2"});
  // Connection 1 stays on its address though it no longer resolves; a new connection
  // gets the new, untried one.
  EXPECT_EQ(Choose("cdn.test", 1, Report("192.0.2.1", 100, 1.0)), "192.0.2.1");
  EXPECT_EQ(Choose("cdn.test", 2), "192.0.2.2");
  EXPECT_EQ(Record("192.0.2.1").samples, 2u);
  // One resolution for each of the four choices.
  EXPECT_EQ(hosts_.Resolutions(), 4);
}

TEST_F(ShortLivedAddresses, SharedAddressGivesWayToAnUntriedOne) {
  hosts_.Set("cdn.test", List{"192.0.2.1"});
  for (uint32_t key : {1u, 2u, 3u}) ASSERT_EQ(Choose("cdn.test", key), "192.0.2.1");
  hosts_.Set("cdn.test", List{"192.0.2.1", "192.0.2.2"});
  // Connection 1 shares its address and 192.0.2.2 is untried: it moves there.
  EXPECT_EQ(Choose("cdn.test", 1, Report("192.0.2.1", 1000, 1.0)), "192.0.2.2");
  // Nothing is untried any more: connection 2 stays on its shared address.
  EXPECT_EQ(Choose("cdn.test", 2, Report("192.0.2.1", 1000, 1.0)), "192.0.2.1");
  EXPECT_EQ(Record("192.0.2.1").uses, 2u);
  EXPECT_EQ(Record("192.0.2.2").uses, 1u);
}

}  // namespace
}  // namespace Vell
