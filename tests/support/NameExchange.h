// Another account that exchanges the names of two folders it may rename, as a member of a
// shared folder's group can (renameat2 with RENAME_EXCHANGE needs only the right to write
// the folder that holds them), for tests of what a run does when the names it walks are
// swapped under it.
//
// The exchanges are made by a child process of that account, started on a thread of its
// own when the object is made (fork from a test's main thread only, before the run under
// test starts its threads). Exchange() makes one and waits for it, from any thread (a hook
// of the run under test); with `keepExchanging`, the child then goes on exchanging the
// names in a loop until Stop(). Stop() ends the child; the destructor stops it too.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace Vell::Testing {

class NameExchange {
 public:
  NameExchange(uid_t user, gid_t group, std::string first, std::string second, bool keepExchanging);
  ~NameExchange();
  NameExchange(const NameExchange&) = delete;
  NameExchange& operator=(const NameExchange&) = delete;

  // Makes one exchange and waits for it; false when it could not be made.
  bool Exchange();
  // Ends the child; its exit code (0 when every exchange it made succeeded, or failed in
  // the loop only because a name was gone, which ends the loop; -1 when it could not start
  // or was killed).
  int Stop();
  // How many Exchange() calls succeeded.
  int Exchanged() const { return exchanged_.load(); }

 private:
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
  std::thread runner_;
  std::atomic<int> result_{-1};
  std::atomic<int> exchanged_{0};
  bool stopped_ = false;
};

}  // namespace Vell::Testing
