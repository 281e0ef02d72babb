// Which of a host's addresses a connection gets: measured throughput shared out among
// the connections on each address, with unmeasured addresses tried first.

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/FailureCodes.h"
#include "base/platform/Clock.h"
#include "patching/download/PatchResolver.h"

namespace Vell {
namespace {

// Transfers shorter than this are measured as if they had taken this long, so that a
// small, quick transfer does not make its address look far faster than it is.
constexpr double kShortestMeasuredSeconds = 0.1;
constexpr size_t kThroughputSlots = 4;
constexpr auto kRefreshWaitSlice = std::chrono::milliseconds(100);

// Books the end of one transfer on an address. The first sample, if it succeeded, fills every
// slot, so the mean equals that rate at once; later successes replace the oldest slot in turn. A
// failure zeroes all slots and still counts as a sample, so the address recovers step by step: one
// success at 8,000,000 bytes per second after it gives a mean of 2,000,000.
void RecordTransfer(PatchResolver::AddressRecord& record, const PatchResolver::TransferStats& last) {
  if (last.succeeded) {
    // The floor also keeps a transfer of zero seconds from dividing by zero: 50,000 bytes in 0.01
    // s count as 500,000 bytes per second, not 5,000,000.
    const double seconds = std::max(last.seconds, kShortestMeasuredSeconds);
    const double rate = static_cast<double>(last.bytes) / seconds;
    if (record.samples == 0) {
      std::fill(record.throughput.begin(), record.throughput.end(), rate);
    } else {
      record.throughput[record.samples % kThroughputSlots] = rate;
    }
  } else {
    std::fill(record.throughput.begin(), record.throughput.end(), 0.0);
  }
  ++record.samples;
  --record.uses;
}

// Estimates what one more connection would get: the mean rate split among the present users and
// the newcomer. A mean of 6,000,000 with 2 users scores 6,000,000 / 3 - 2 = 1,999,998. Subtracting
// the users matters when the mean is 0, as after a failure: such addresses then rank by how few
// connections they carry.
double Score(const PatchResolver::AddressRecord& record) {
  double mean = 0.0;
  for (double rate : record.throughput) mean += rate;
  mean /= static_cast<double>(kThroughputSlots);
  // Even halved or quartered by its users, this value stays above any real rate, so an address
  // without a sample wins until its first result is in.
  if (record.samples == 0) mean = std::numeric_limits<double>::max();
  const double uses = static_cast<double>(record.uses);
  return mean / (uses + 1.0) - uses;
}

}  // namespace

// Each address returned counts as one use, which the connection gives back by naming that address
// in `last` on a later call; an empty address there means nothing is to be given back.
MaybeType<Failure, std::string> PatchResolver::ChooseServer(const std::string& hostname,
                                                            uint32_t connectionKey,
                                                            const TransferStats& last,
                                                            const CancellationToken* cancel) {
  HostEntry& entry = hosts_[hostname];
  if (Clock::QueryCounter() >= entry.expiresAt) {
    MaybeType<Failure, void> refreshed = RefreshAddresses(entry, hostname, cancel);
    if (refreshed.Failed()) return refreshed.TakeFailure();
  }

  // This comes before the choice, so that the connection's own finished transfer no longer counts
  // as a use and its result already affects the scores. The test for zero uses keeps the count
  // from dropping below zero.
  if (!last.address.empty()) {
    auto found = addresses_.find(last.address);
    if (found != addresses_.end() && found->second.uses != 0) RecordTransfer(found->second, last);
  }

  auto current = entry.byConnection.find(connectionKey);
  if (current != entry.byConnection.end()) {
    AddressRecord* record = current->second;
    const size_t untried = static_cast<size_t>(
        std::count_if(entry.addresses.begin(), entry.addresses.end(),
                      [](const AddressRecord* r) { return r->samples == 0 && r->uses == 0; }));
    const bool known = std::find(entry.addresses.begin(), entry.addresses.end(), record) !=
                       entry.addresses.end();
    // A connection stays where it is unless its last transfer failed or it shares the address
    // while another is untried. With two connections on A and B untried, the first to come back
    // finds one use left on A, falls through to the scores and gets B.
    if (known && (last.address.empty() || last.succeeded) && (record->uses == 0 || untried == 0)) {
      ++record->uses;
      return record->address;
    }
  }

  // A host whose refresh succeeded has at least one address.
  AddressRecord* best = entry.addresses.front();
  double bestScore = Score(*best);
  for (AddressRecord* record : entry.addresses) {
    const double score = Score(*record);
    // A tie keeps the address listed earlier.
    if (score > bestScore) {
      best = record;
      bestScore = score;
    }
  }
  entry.byConnection[connectionKey] = best;
  ++best->uses;
  return best->address;
}

// Merges new answers into the host's list: addresses already there stay, with their measurements.
// Records are keyed by the address text, so hosts that resolve to the same address share its rates
// and uses. The lists hold pointers into addresses_, whose elements must therefore neither move
// nor vanish while listed. On failure the expiry is left as it was.
MaybeType<Failure, void> PatchResolver::RefreshAddresses(HostEntry& entry, const std::string& hostname,
                                                         const CancellationToken* cancel) {
  std::future<Result> future = worker_->Enqueue(hostname);
  // The request stays queued when the caller gives up; its answer is then dropped.
  while (future.wait_for(kRefreshWaitSlice) != std::future_status::ready) {
    if (IsCancelled(cancel)) return MakeCancelledFailure();
  }
  Result result = future.get();
  if (result.Failed()) {
    Failure failure = result.TakeFailure();
    // The resolver's own code is saved first, because SetCode replaces it.
    failure.SetIntField("errorCode", failure.GetCode());
    failure.SetCode(PatchErrors::AddressResolution);
    return failure;
  }
  if (result->empty()) return Failure(PatchErrors::AddressResolution, "No addresses found");

  for (const std::string& text : *result) {
    auto [position, added] = addresses_.try_emplace(text);
    AddressRecord* record = &position->second;
    if (added) record->address = text;
    if (std::find(entry.addresses.begin(), entry.addresses.end(), record) == entry.addresses.end()) {
      entry.addresses.push_back(record);
    }
  }
  const double lifetimeNs = static_cast<double>(options_.addressLifetimeSeconds) * 1e9;
  entry.expiresAt = Clock::QueryCounter() + static_cast<int64_t>(lifetimeNs);
  return Ok();
}

}  // namespace Vell
