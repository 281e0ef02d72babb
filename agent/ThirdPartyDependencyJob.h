// ThirdPartyDependencyJob: one queued third-party dependency request as the request
// worker (agent/AgentRequestWorker.h) runs it: download the installer, check it, run it,
// and report every step as a ThirdPartyDependencyStatus through the request's status
// callback. The worker makes each job with its job factory when it takes the request.
//
// Run is called once, on the worker's thread; Cancel may come from any thread, also
// while Run is in progress, and must return quickly without waiting for the job.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/AgentTypes.h"
#include "base/MaybeType.h"

namespace Vell {

// What the queue route hands the worker for one request.
struct AgentQueuedRequest {
  std::string id;
  std::string name;  // the dependency's name, one safe path component
  std::vector<std::string> arguments;  // for the installer
  std::string downloadRoot;  // the lock file and the download folder go below it
  std::string url;
  std::function<void(const ThirdPartyDependencyStatus&)> statusCallback;
};

class ThirdPartyDependencyJob {
 public:
  virtual ~ThirdPartyDependencyJob() = default;
  // The whole job. Reports its statuses through the request's callback, its final one
  // (Succeeded, Failed or Cancelled) included; the result only says how it ended.
  virtual MaybeType<Failure, void> Run() = 0;
  // Without an id, or with the job's own request id, stops the job as soon as it can
  // (it then ends Cancelled); another id is ignored.
  virtual void Cancel(const std::optional<std::string>& requestId) = 0;
};

using ThirdPartyDependencyJobFactory =
    std::function<std::unique_ptr<ThirdPartyDependencyJob>(const AgentQueuedRequest& request)>;

}  // namespace Vell
