#include "base/WriteCheck.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/FailureCodes.h"
#include "base/PatchFileSystem.h"
#include "base/Paths.h"
#include "base/platform/AccountDatabase.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileHolders.h"
#include "base/platform/SharedFiles.h"

namespace Vell {

std::string Whose(const Platform::FileAttributes& attributes) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", attributes.mode & 07777);
  return Platform::AccountName(attributes.owner) + "'s (group " + Platform::GroupName(attributes.group) + ", mode " +
         mode + ")";
}

namespace {

// Why this process may not write what `attributes` describe, where its owner and its
// group (where the group may write it) may.
std::string Why(const Platform::FileAttributes& attributes) {
  const bool groupMay = (attributes.mode & 020) != 0;
  if (groupMay && !Platform::InGroup(attributes.group)) {
    const std::string group = Platform::GroupName(attributes.group);
    // The account database may list the account in the group since after its login: the
    // system gives a process the groups its login had.
    const std::optional<std::vector<uint32_t>> listed = Platform::GroupsOfAccount(Platform::GetEffectiveUserId());
    if (listed && std::find(listed->begin(), listed->end(), attributes.group) != listed->end()) {
      return "this account is a member of the group " + group + " that may write it, but this process does not hold "
             "that group: the account's processes have it only from its next login (log in again, and start it "
             "from there)";
    }
    return "this account is not in the group " + group + " that may write it";
  }
  if (!groupMay) return "only " + Platform::AccountName(attributes.owner) + " may write it";
  return "the system refuses this account";
}

Failure Refusal(const Platform::ChangeCheck& check, const std::string& what, const std::string& path,
                const std::string& folder) {
  switch (check.refused) {
    case Platform::ChangeRefused::kFile:
      return Failure(PatchErrors::AccessDenied, "Cannot write {what} {path}: it is {whose}, and {why}", what, path,
                     Whose(check.attributes), Why(check.attributes));
    case Platform::ChangeRefused::kFolder:
      return Failure(PatchErrors::AccessDenied,
                     "Cannot make or replace {what} {path}: its folder {folder} is {whose}, and {why}", what, path,
                     folder, Whose(check.attributes), Why(check.attributes));
    case Platform::ChangeRefused::kSticky:
    case Platform::ChangeRefused::kNone:
      break;
  }
  return Failure(PatchErrors::AccessDenied,
                 "Cannot replace {what} {path}: its folder {folder} is {whose} and sticky, and only the file's owner "
                 "or the folder's may replace it",
                 what, path, folder, Whose(check.attributes));
}

// "bob, the members of group users and every account".
std::string WhoText(const Platform::OtherAccounts& who) {
  std::vector<std::string> parts;
  for (uint32_t user : who.users) parts.push_back(Platform::AccountName(user));
  for (uint32_t group : who.groups) parts.push_back("the members of group " + Platform::GroupName(group));
  if (who.everyone) parts.push_back("every account");
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

}  // namespace

MaybeType<Failure, void> CheckMayChange(const Platform::HeldFolder& folder, const std::string& name, bool inPlace,
                                        const std::string& what) {
  const Platform::ChangeCheck check = Platform::MayChangeIn(folder.folder.Get(), name, inPlace);
  if (check.refused == Platform::ChangeRefused::kNone) return Ok();
  return Refusal(check, what, Paths::Join(folder.path, name), folder.path);
}

MaybeType<Failure, void> CheckMayWriteInto(const Platform::HeldFolder& folder, const std::string& what) {
  const Platform::ChangeCheck check = Platform::MayChangeIn(folder.folder.Get(), ".", false);
  if (check.refused != Platform::ChangeRefused::kFolder) return Ok();
  return Failure(PatchErrors::AccessDenied, "Cannot write into {what} {path}: it is {whose}, and {why}", what,
                 folder.path, Whose(check.attributes), Why(check.attributes));
}

Failure WriteRefusalFailure(const Platform::WriteRefusal& refusal, const std::string& into, const RefusalAdvice& advice,
                            bool refusedIsInto) {
  Platform::FileAttributes attributes;
  attributes.owner = refusal.owner;
  attributes.group = refusal.group;
  attributes.mode = refusal.mode;
  const std::string whose = Whose(attributes);
  const bool itself = refusedIsInto || into == refusal.folder;
  const std::string& instead = itself ? advice.instead : advice.insteadAbove;
  // What settles it: "the patch database ... goes there: give them write on <folder>, or
  // name another folder for it with --database, and run again".
  const std::string lead = advice.what.empty() ? std::string() : advice.what + ": ";
  std::string settle = lead + "give them write on " + (into == refusal.folder ? std::string("it") : refusal.folder);
  if (!instead.empty()) settle += ", or " + instead;
  settle += ", and run again";
  Failure failure =
      refusal.error != 0
          ? FailureFromWin32Error(refusal.error, refusal.folder)
                .AddContext("Nothing is written into {path}: who could have put the folder {folder} ({whose}) where "
                            "it stands cannot be told{advice}",
                            into, refusal.folder, whose,
                            instead.empty() ? std::string() : "; " + lead + instead + ", and run again")
      : into == refusal.folder
          ? Failure("Nothing is written into {path}: it is {whose}, and {who} could have put it where it stands but "
                    "may not write it themselves; {advice}",
                    into, whose, WhoText(refusal.who), settle)
      : itself
          ? Failure("Nothing is written into {path}: it leads to {folder}, which is {whose}, and {who} could have put "
                    "that folder where it stands but may not write it themselves; {advice}",
                    into, refusal.folder, whose, WhoText(refusal.who), settle)
          : Failure("Nothing is written into {path}: it lies in {folder}, which is {whose}, and {who} could have put "
                    "that folder where it stands but may not write it themselves; {advice}",
                    into, refusal.folder, whose, WhoText(refusal.who), settle);
  failure.SetCode(PatchErrors::AccessDenied);
  return failure;
}

MaybeType<Failure, void> CheckWriteRuleInto(const Platform::HeldFolder& folder,
                                            const std::vector<Platform::FileIdentity>& made,
                                            const RefusalAdvice& advice) {
  const auto madeHere = [&made](int opened) {
    Platform::FileIdentity identity;
    return !made.empty() && Platform::GetIdentityOfOpen(opened, identity) == 0 &&
           std::find(made.begin(), made.end(), identity) != made.end();
  };
  Platform::AccessRights rights;
  std::optional<Platform::WriteRefusal> refusal =
      Platform::JudgeWritesInto(folder.folder.Get(), Platform::OthersOnTheWay(), madeHere, rights);
  if (!refusal) return Ok();
  // The folder held itself is named as the system knows it (where a link the user named
  // led to it, not by the link's path), and as the user named it.
  const std::string real = Platform::ShownPathOf(folder.folder.Get());
  const bool itself = refusal->folder.empty() || refusal->folder == real;
  if (refusal->folder.empty()) refusal->folder = real.empty() ? folder.path : real;
  return WriteRefusalFailure(*refusal, folder.path, advice, itself);
}

}  // namespace Vell
