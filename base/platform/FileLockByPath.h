// FileLock (base/platform/FileLock.h) on a lock file named by its path: the folder is the
// one the system finds at the path's folder part (a path PathOfOpenFolder began is
// reached from that open folder), so only for folders no other account may write.
#pragma once

#include <cstdint>
#include <memory>

#include "base/platform/FileLock.h"

namespace Vell::FileLockAtPath {

// FileLock::AcquireIn on the lock file at `path`.
std::unique_ptr<FileLock> Acquire(const char* path, bool wait, int32_t mode);
std::unique_ptr<FileLock> TryLock(const char* path, int32_t mode);
std::unique_ptr<FileLock> TryLockExclusive(const char* path);
// FileLock::TryLockExclusiveIn on the lock file at `path`.
FileLock::Attempt TryLockExclusiveOrSayWhy(const char* path);
// FileLock::TakeExclusive on the lock file at `path`.
FileLock::Attempt TakeExclusive(const char* path, FileLock::Stale stale = FileLock::Stale::kUnfit);
// Block until the lock is held; failures to open or lock are retried every 10 ms and
// these never give up.
std::unique_ptr<FileLock> Lock(const char* path, int32_t mode);
std::unique_ptr<FileLock> LockExclusive(const char* path);

}  // namespace Vell::FileLockAtPath
