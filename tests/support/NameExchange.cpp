/*
 * Runs a child under another account that swaps two names on command. A command is one byte sent
 * through toChild_: 'x' asks for an exchange, answered with 'y' or 'n' through fromChild_, and 'q'
 * ends the child. The thread runner_ waits for the child and stores its exit code in result_, so
 * Stop joins the thread before it reads the code.
 */
#include "tests/support/NameExchange.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

#include "tests/support/OtherAccount.h"

namespace Vell::Testing {

namespace {

bool ExchangeNames(const std::string& first, const std::string& second) {
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

NameExchange::NameExchange(uid_t user, gid_t group, std::string first, std::string second, bool keepExchanging) {
  // Without both pipes no thread is started; Exchange then returns false and Stop returns -1.
  if (::pipe2(toChild_, O_CLOEXEC) != 0 || ::pipe2(fromChild_, O_CLOEXEC) != 0) return;
  runner_ = std::thread([this, user, group, first = std::move(first), second = std::move(second), keepExchanging] {
    result_ = RunAsAccount(
        user, group,
        [&]() -> int {
          bool looping = false;
          int failed = 0;
          for (;;) {
            // While looping, the next command is only looked for between exchanges.
            pollfd waiting{toChild_[0], POLLIN, 0};
            // With no time to wait, poll returns 0 while no command is there; any other result
            // goes on to the read.
            if (looping && ::poll(&waiting, 1, 0) == 0) {
              // A name the run under test removed, as it may, ends the loop: there is
              // nothing left to exchange. Any other refusal is a failure.
              if (!ExchangeNames(first, second)) {
                if (errno == ENOENT) {
                  looping = false;
                } else {
                  failed = 1;
                }
              }
              continue;
            }
            char command = 0;
            if (::read(toChild_[0], &command, 1) != 1 || command == 'q') return failed;
            const char answer = ExchangeNames(first, second) ? 'y' : 'n';
            if (::write(fromChild_[1], &answer, 1) != 1) return 1;
            looping = keepExchanging;
          }
        },
        120000);
  });
}

bool NameExchange::Exchange() {
  const char command = 'x';
  char answer = 0;
  if (::write(toChild_[1], &command, 1) != 1 || ::read(fromChild_[0], &answer, 1) != 1 || answer != 'y') {
    return false;
  }
  ++exchanged_;
  return true;
}

int NameExchange::Stop() {
  if (!stopped_) {
    stopped_ = true;
    const char command = 'q';
    if (toChild_[1] >= 0) (void)::write(toChild_[1], &command, 1);
    if (runner_.joinable()) runner_.join();
    // Closed after the join, as the child may need them until then, and set to -1 so that a later
    // Exchange fails instead of writing to a reused descriptor.
    for (int* pipe : {toChild_, fromChild_}) {
      for (int i = 0; i < 2; ++i) {
        if (pipe[i] >= 0) ::close(pipe[i]);
        pipe[i] = -1;
      }
    }
  }
  return result_.load();
}

NameExchange::~NameExchange() { (void)Stop(); }

}  // namespace Vell::Testing
