// What the account database (passwd and group, through the system's name service: local
// files, or a directory service over the network) says of the accounts that the access
// model (AccessModel.h) judges: the groups an account holds, and whether accounts other
// than this process's and root may hold a group. Each answer is looked up once for the
// process and kept: a run asks for the same few accounts and groups folder after folder,
// and each lookup may be a file read or a network round trip. The kernel too gives a
// process the groups its account had when it started, whatever changes later.
//
// Any thread; the lookups are made outside the lock that guards what is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace Vell::Platform {

// The groups the account `account` holds: its primary group (its passwd entry's) and every
// group whose member list names it, as the system gives them to its processes when it
// logs in (getgrouplist). None where that cannot be told: no entry for the account, or a
// lookup that failed.
std::optional<std::vector<uint32_t>> GroupsOfAccount(uint32_t account);

// Whether an account other than this process's effective user and root may hold the group
// `group`. Only root's group and this account's private group (its primary group, which an
// entry of its number names as the account is named, whichever entry of that number comes
// first) can be told to hold nobody else: where no other account holds them, neither by
// the member list of any entry of the group's number (the database may hold several, and
// the system gives an account the number of each that lists it) nor as its own primary
// group. Any other group may have members
// that no list shows (a process may hold a group by its number alone, and a program that
// takes its group on start holds it for whoever starts it), and so may a group that cannot
// be looked up.
bool OthersMayHoldGroup(uint32_t group);

// Forgets every answer kept, for a process that now sees another account database (a test
// that put its own in place of the machine's).
void ForgetAccountLookups();

}  // namespace Vell::Platform
