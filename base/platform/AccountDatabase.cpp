#include "base/platform/AccountDatabase.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "base/Mutex.h"

namespace Vell::Platform {

namespace {

// An answer of the database looked up: found, not there, or the lookup failed.
enum class Lookup { kFound, kMissing, kFailed };

// Calls `call(&entry, buffer, size, &result)`, a reentrant lookup that returns 0 or an error
// number, with `buffer` grown while it is too small; what `result` points to lives in it.
template <typename Entry, typename Call>
Lookup LookUp(std::vector<char>& buffer, Entry& entry, Entry*& result, const Call& call) {
  buffer.resize(4096);
  for (;;) {
    const int error = call(&entry, buffer.data(), buffer.size(), &result);
    if (error == 0) return result != nullptr ? Lookup::kFound : Lookup::kMissing;
    if (error != ERANGE || buffer.size() >= (1u << 24)) return Lookup::kFailed;
    buffer.resize(buffer.size() * 2);
  }
}

struct Account {
  std::string name;
  uint32_t primaryGroup = 0;
};

Lookup AccountById(uint32_t id, Account& account) {
  std::vector<char> buffer;
  struct passwd entry;
  struct passwd* result = nullptr;
  const Lookup lookup = LookUp(buffer, entry, result, [&](auto... found) {
    return getpwuid_r(static_cast<uid_t>(id), found...);
  });
  if (lookup == Lookup::kFound) account = {result->pw_name, static_cast<uint32_t>(result->pw_gid)};
  return lookup;
}

Lookup AccountIdByName(const char* name, uint32_t& id) {
  std::vector<char> buffer;
  struct passwd entry;
  struct passwd* result = nullptr;
  const Lookup lookup = LookUp(buffer, entry, result, [&](auto... found) { return getpwnam_r(name, found...); });
  if (lookup == Lookup::kFound) id = static_cast<uint32_t>(result->pw_uid);
  return lookup;
}

// One pass over a whole database of the name service (passwd or group): `next` reads the
// following entry into the buffer it is given, as getpwent_r and getgrent_r do, and
// `seen` is called with each, until it answers true (found). Whether an entry was found,
// or the pass could not read every entry (what could not be read may be such an entry).
// One pass at a time in the process: the pass is the name service's.
template <typename Entry, typename Next, typename Seen>
bool AnyEntry(void (*begin)(), void (*end)(), const Next& next, const Seen& seen) {
  static Mutex passes;
  MutexLock hold(passes);
  begin();
  std::vector<char> buffer(4096);
  bool found = false;
  for (;;) {
    Entry entry;
    Entry* result = nullptr;
    const int error = next(&entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == ENOENT || (error == 0 && result == nullptr)) break;
    if (error != 0 || seen(*result)) {
      found = true;
      break;
    }
  }
  end();
  return found;
}

// Whether an account other than root and `self` has `group` as its primary group: every
// entry of the database is read.
bool AnotherHasAsPrimary(uint32_t group, uint32_t self) {
  return AnyEntry<struct passwd>(setpwent, endpwent, getpwent_r, [&](const struct passwd& entry) {
    const auto uid = static_cast<uint32_t>(entry.pw_uid);
    return static_cast<uint32_t>(entry.pw_gid) == group && uid != 0 && uid != self;
  });
}

// The entries of the group database of the number `group`: their names, and the accounts
// their member lists name. Every entry is read, since the database may hold several of one
// number (groupadd -o), and the system gives an account the number of each that lists it.
// False where the database could not be read whole (what could not be read may be such an
// entry).
bool EntriesOfGroup(uint32_t group, std::vector<std::string>& names, std::vector<std::string>& members) {
  const bool unread = AnyEntry<struct group>(setgrent, endgrent, getgrent_r, [&](const struct group& entry) {
    if (static_cast<uint32_t>(entry.gr_gid) != group) return false;
    names.push_back(entry.gr_name);
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) members.push_back(*member);
    return false;
  });
  return !unread;
}

std::optional<std::vector<uint32_t>> LookUpGroupsOf(uint32_t id) {
  Account account;
  if (AccountById(id, account) != Lookup::kFound) return std::nullopt;
  std::vector<gid_t> groups(32);
  for (int round = 0; round < 8; ++round) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(account.name.c_str(), static_cast<gid_t>(account.primaryGroup), groups.data(), &count) >= 0) {
      return std::vector<uint32_t>(groups.begin(), groups.begin() + count);
    }
    groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
  }
  return std::nullopt;
}

bool LookUpOthersMayHold(uint32_t group, uint32_t self) {
  Account own;
  if (group != 0 && (AccountById(self, own) != Lookup::kFound || own.primaryGroup != group)) return true;
  // Every entry of the number counts, whichever comes first: one of them names the group as
  // this account is named (root's group needs none), and none lists another account.
  std::vector<std::string> names;
  std::vector<std::string> members;
  if (!EntriesOfGroup(group, names, members) || names.empty()) return true;
  if (group != 0 && std::find(names.begin(), names.end(), own.name) == names.end()) return true;
  // The names are looked up once the pass is over: a lookup may itself read the database.
  for (const std::string& member : members) {
    uint32_t id = 0;
    if (AccountIdByName(member.c_str(), id) != Lookup::kFound || (id != 0 && id != self)) return true;
  }
  return AnotherHasAsPrimary(group, self);
}

struct Kept {
  Mutex mutex;
  std::map<uint32_t, std::optional<std::vector<uint32_t>>> groupsOf GUARDED_BY(mutex);
  std::map<std::pair<uint32_t, uint32_t>, bool> othersMayHold GUARDED_BY(mutex);  // by this account and group
};

Kept& KeptAnswers() {
  static Kept* kept = new Kept;
  return *kept;
}

}  // namespace

std::optional<std::vector<uint32_t>> GroupsOfAccount(uint32_t account) {
  Kept& kept = KeptAnswers();
  {
    MutexLock hold(kept.mutex);
    const auto found = kept.groupsOf.find(account);
    if (found != kept.groupsOf.end()) return found->second;
  }
  std::optional<std::vector<uint32_t>> groups = LookUpGroupsOf(account);
  MutexLock hold(kept.mutex);
  kept.groupsOf.emplace(account, groups);
  return groups;
}

bool OthersMayHoldGroup(uint32_t group) {
  const auto self = static_cast<uint32_t>(geteuid());
  Kept& kept = KeptAnswers();
  {
    MutexLock hold(kept.mutex);
    const auto found = kept.othersMayHold.find({self, group});
    if (found != kept.othersMayHold.end()) return found->second;
  }
  const bool may = LookUpOthersMayHold(group, self);
  MutexLock hold(kept.mutex);
  kept.othersMayHold.emplace(std::make_pair(self, group), may);
  return may;
}

void ForgetAccountLookups() {
  Kept& kept = KeptAnswers();
  MutexLock hold(kept.mutex);
  kept.groupsOf.clear();
  kept.othersMayHold.clear();
}

}  // namespace Vell::Platform
