#include "base/platform/Elevation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/platform/Folder.h"
#include "base/platform/FolderPermissions.h"
#include "tests/base/LogCapture.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

// Starts the program directly, as if the user had agreed to elevate it.
class FakeElevator : public Elevator {
 public:
  MaybeType<Failure, std::unique_ptr<ProcessHandle>> Start(
      const std::string& executable, const std::string& workingFolder,
      const std::vector<std::string>& arguments) override {
    started.push_back(arguments);
    return ProcessSpawn(executable.c_str(), workingFolder.c_str(), arguments, false);
  }
  std::vector<std::vector<std::string>> started;
};

class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override { SetElevator(&elevator_); }
  void TearDown() override { SetElevator(nullptr); }
  FakeElevator elevator_;
};

TEST_F(ElevationTest, WaitingReportsTheExitCode) {
  Testing::LogCapture log;
  auto failed = RunElevated("/bin/sh", "/", {"-c", "exit 3", "secret-token"}, true);
  ASSERT_TRUE(failed.Failed());
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "Process exited with non-zero exit code 3");
  EXPECT_EQ(failed.GetFailure().GetFields(),
            (StructuredLogging::FieldMap{{"exitCode", StructuredLogging::Field::Int(3)}}));
  EXPECT_TRUE(log.Contains("Running elevated process '/bin/sh' with args: <redacted>"));
  EXPECT_FALSE(log.Contains("secret-token"));

  auto done = RunElevated("/bin/sh", "/", {"-c", "exit 0"}, true);
  ASSERT_TRUE(done.Succeeded());
  int32_t code = -1;
  EXPECT_EQ(ProcessGetExitCode(done.GetValue().get(), &code), kProcessExitCodeReady);
  EXPECT_EQ(code, 0);
}

TEST_F(ElevationTest, ArgumentsTravelAsAVector) {
  const std::vector<std::string> args = {"-c", "[ \"$1\" = 'c d' ] && [ \"$2\" = '\"q\"' ] && exit 0; exit 1",
                                         "sh", "c d", "\"q\""};
  EXPECT_TRUE(RunElevated("/bin/sh", "/", args, true).Succeeded());
  ASSERT_EQ(elevator_.started.size(), 1u);
  EXPECT_EQ(elevator_.started[0], args);
}

TEST_F(ElevationTest, WithoutWaitingTheRunningProcessIsReturned) {
  auto running = RunElevated("/bin/sleep", "/", {"30"}, false);
  ASSERT_TRUE(running.Succeeded());
  EXPECT_EQ(ProcessWait(running.GetValue().get(), 0), kProcessWaitTimedOut);
  EXPECT_TRUE(ProcessTerminate(running.GetValue().get()));
}

TEST_F(ElevationTest, AStartThatFailsCarriesTheSystemError) {
  auto failed = RunElevated("/nonexistent/tool", "/", {}, true);
  ASSERT_TRUE(failed.Failed());
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "ShellExecuteExW failed with error 2");
  EXPECT_EQ(failed.GetFailure().GetFields(),
            (StructuredLogging::FieldMap{{"error_code", StructuredLogging::Field::UInt(2)}}));
}

// Hands the input on, as pkexec does for the program it becomes.
class PassingElevator : public FakeElevator {
 public:
  MaybeType<Failure, std::unique_ptr<ProcessHandle>> StartWithInput(
      const std::string& executable, const std::string& workingFolder, const std::vector<std::string>& arguments,
      const std::string& input) override {
    return ProcessSpawnWithInput(executable.c_str(), workingFolder.c_str(), arguments, input);
  }
};

TEST_F(ElevationTest, InputReachesTheProgramOnlyThroughAnElevatorThatPassesItOn) {
  // The base elevator has no way to pass input on: it starts nothing.
  auto refused = RunElevatedWithInput("/bin/sh", "/", {"-c", "exit 0"}, "secret\n", true);
  ASSERT_TRUE(refused.Failed());
  EXPECT_TRUE(elevator_.started.empty());

  PassingElevator passing;
  SetElevator(&passing);
  Testing::LogCapture log;
  auto read = RunElevatedWithInput("/bin/sh", "/", {"-c", "read -r x; [ \"$x\" = secret ]"}, "secret\n", true);
  EXPECT_TRUE(read.Succeeded()) << read.GetFailure().GetMessage();
  EXPECT_FALSE(log.Contains("secret"));
  EXPECT_TRUE(IsElevationDeclinedExitCode(126));
  EXPECT_TRUE(IsElevationDeclinedExitCode(127));
  EXPECT_FALSE(IsElevationDeclinedExitCode(1));
}

// An account that is not root asks through the system's pkexec, /usr/bin/pkexec, and
// never through one the PATH names elsewhere (whoever sets the environment chooses that
// one); without the system's it is told that no way to ask for administrator rights is
// installed, and what to do instead, and nothing is started. (Root starts the program
// itself: the stranger asks here.) As root, /usr/bin is shown with a pkexec of the test's
// own, and without any, in a mount namespace of the test's own; elsewhere only the
// machine's own case is tried, where it has no pkexec.
TEST(DefaultElevatorTest, AsksOnlyThroughTheSystemsPkexec) {
  Testing::ScratchFolder folder;
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder.Path().string()));
  const std::string onPath = folder / "on-path";
  const std::string system = folder / "system";
  const std::string none = folder / "none";
  for (const std::string& made : {onPath, system, none}) {
    std::filesystem::create_directory(made);
    ASSERT_EQ(chmod(made.c_str(), 0755), 0);
  }
  // Each grants what it is asked for (becomes the program) and leaves a mark of its own.
  const auto Pkexec = [&](const std::string& at, const std::string& mark) {
    Testing::WriteWholeFile(at + "/pkexec", "#!/bin/sh\necho > '" + mark + "'\nexec \"$@\"\n");
    ASSERT_EQ(chmod((at + "/pkexec").c_str(), 0755), 0);
  };
  const std::string pathMark = folder / "started-by-the-one-on-the-path";
  const std::string systemMark = folder / "started-by-the-system-one";
  Pkexec(onPath, pathMark);
  Pkexec(system, systemMark);
  const bool root = Permissions::IsElevated();
  // Hides /usr/bin/pkexec where the machine has one.
  if (root) {
    ASSERT_EQ(mknod((none + "/pkexec").c_str(), S_IFCHR, makedev(0, 0)), 0);
  }
  const struct {
    const char* what;
    std::string layer;  // shown above /usr/bin
    std::string outcome;
  } cases[] = {
      {"no /usr/bin/pkexec", none, kNoElevatorText},
      {"a /usr/bin/pkexec", system, "started"},
  };
  Testing::ScopedEnvironmentVariable path("PATH", onPath + ":/usr/bin:/bin");
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Testing::PrivateMounts> mounts;
    if (root) {
      mounts.emplace();
      if (!mounts->Overlay({c.layer, "/usr/bin"}, "/usr/bin")) GTEST_SKIP() << mounts->Refusal();
    } else {
      struct stat installed;
      if (c.layer != none || lstat(kPkexecPath, &installed) == 0) continue;
    }
    const std::string said = folder / ("said-" + std::to_string(++run));
    const std::string started = folder / ("started-" + std::to_string(run));
    const auto ask = [&] {
      SetElevator(nullptr);
      auto ran = RunElevated("/bin/sh", folder.Path().string(), {"-c", "echo > \"$0\"", started}, true);
      Testing::WriteWholeFile(said, ran.Succeeded() ? std::string("started") : ran.GetFailure().GetMessage());
      return 0;
    };
    if (root) {
      ASSERT_EQ(Testing::RunAsStranger(ask), 0);
    } else {
      ask();
    }
    EXPECT_EQ(Testing::ReadWholeFile(said), c.outcome);
    EXPECT_EQ(std::filesystem::exists(started), c.outcome == "started");
    EXPECT_EQ(std::filesystem::exists(systemMark), c.layer == system);
    EXPECT_FALSE(std::filesystem::exists(pathMark));
    std::filesystem::remove(systemMark);
  }
  if (run == 0) GTEST_SKIP() << "this machine has a pkexec, and only root may show it another /usr/bin";
}

// The system's elevator hands a path to pkexec, which starts as root whatever that path
// names once the user has agreed: it starts a program only where nobody but root and this
// account can change the file or a folder on the way to it, or could have put it there (a
// sticky folder that others may write holds nothing on the way but a folder they may not
// write), by its path without links, each link on the way one in a folder nobody else may
// write; else it says what others can change, or names the link, and starts nothing.
// (Root starts the program itself after the same check; another account would ask the
// system's pkexec, which a test does not.)
TEST(DefaultElevatorTest, StartsOnlyAProgramNobodyElseCanChange) {
  namespace fs = std::filesystem;
  if (!Permissions::IsElevated()) GTEST_SKIP() << "an account other than root would ask the system's pkexec";
  Testing::ScratchFolder folder;
  const auto Folder = [&](const std::string& name, mode_t mode) {
    fs::create_directory(folder / name);
    EXPECT_EQ(chmod((folder / name).c_str(), mode), 0);
    return folder / name;
  };
  const auto Program = [&](const std::string& at, mode_t mode) {
    fs::copy_file("/bin/sh", at);
    EXPECT_EQ(chmod(at.c_str(), mode), 0);
    return at;
  };
  const std::string safe = Folder("safe", 0755);
  const std::string shared = Folder("shared", 0777);
  const std::string sticky = Folder("sticky", 01777);
  const std::string good = Program(safe + "/sh", 0755);
  fs::create_symlink(good, shared + "/link");
  fs::create_symlink(good, safe + "/link");
  fs::create_directory(sticky + "/own");
  ASSERT_EQ(chmod((sticky + "/own").c_str(), 0755), 0);
  const auto Refused = [](const std::string& program, const std::string& why) {
    return "Not starting " + program + " with administrator rights: " + why +
           ", so whoever may change it could put another program in its place; run it as root, or from a folder "
           "that only root and you may write";
  };
  const std::string inSticky = Program(sticky + "/sh", 0755);
  const std::string inShared = Program(shared + "/sh", 0755);
  const std::string writable = Program(safe + "/writable", 0775);
  const struct {
    std::string program;
    std::string refusal;  // empty: started; else the start of what is said
  } cases[] = {
      {good, ""},
      {safe + "/link", ""},
      {Program(sticky + "/own/sh", 0755), ""},
      {inSticky, Refused(inSticky, "the folder " + sticky + " may be written by others, who could have put " +
                                       inSticky + " there (a sticky bit keeps them from taking out what is not "
                                       "theirs, not from putting it in)")},
      {shared + "/link", "Not starting " + shared + "/link with administrator rights: " + shared + "/link is a link of "},
      {inShared, Refused(inShared, "the folder " + shared + " may be written by others")},
      {writable, Refused(writable, "the file " + writable + " may be written by others")},
      {"sh", Refused("sh", "its path is not absolute")},
  };
  SetElevator(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string marker = folder / "started";
    fs::remove(marker);
    auto ran = RunElevated(c.program, folder.Path().string(), {"-c", "echo > \"$0\"", marker}, true);
    if (c.refusal.empty()) {
      EXPECT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
      EXPECT_TRUE(fs::exists(marker));
    } else {
      ASSERT_TRUE(ran.Failed());
      EXPECT_EQ(std::string(ran.GetFailure().GetMessage()).rfind(c.refusal, 0), 0u) << ran.GetFailure().GetMessage();
      EXPECT_FALSE(fs::exists(marker));
    }
  }
  if (geteuid() == 0) {
    const std::string theirs = Program(safe + "/theirs", 0755);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto ran = RunElevated(theirs, folder.Path().string(), {"-c", "exit 0"}, true);
    ASSERT_TRUE(ran.Failed());
    EXPECT_NE(std::string(ran.GetFailure().GetMessage()).find(theirs + " belongs to the user with the id 65534"),
              std::string::npos)
        << ran.GetFailure().GetMessage();
  }
}

// What others could change of a program held open is judged on the file held and on the
// folders on the way to the name it was opened by, as they are now: a folder others may
// write (and, where it is sticky, the file in it or a folder in it that they may write:
// they could have renamed either in), the file itself writable by others, another
// account's file or folder, and a name that no longer leads to the file held each make it
// theirs; a copy in memory sealed against every change is nobody's to change.
TEST(ChangeableByOthersTest, JudgesTheFileHeldAndEachFolderOnTheWayToItsName) {
  namespace fs = std::filesystem;
  Testing::ScratchFolder scratch;
  const std::optional<uint32_t> me = static_cast<uint32_t>(geteuid());
  const auto Folder = [&](const std::string& name, mode_t mode) {
    fs::create_directory(scratch / name);
    EXPECT_EQ(chmod((scratch / name).c_str(), mode), 0);
    return scratch / name;
  };
  const auto Program = [](const std::string& at, mode_t mode) {
    Testing::WriteWholeFile(at, "#!/bin/sh\n");
    EXPECT_EQ(chmod(at.c_str(), mode), 0);
    return at;
  };
  const auto Held = [](const std::string& at) { return Platform::OwnedFile(open(at.c_str(), O_RDONLY | O_CLOEXEC)); };
  const std::string safe = Folder("safe", 0755);
  const std::string group = Folder("group", 02775);
  const std::string sticky = Folder("sticky", 01777);
  const std::string replaced = Program(safe + "/replaced", 0755);
  const struct {
    std::string program;
    std::string why;  // empty: nothing others can change
  } cases[] = {
      {Program(safe + "/program", 0755), ""},
      {Program(sticky + "/program", 0755),
       "the folder " + sticky + " may be written by others, who could have put " + sticky +
           "/program there (a sticky bit keeps them from taking out what is not theirs, not from putting it in)"},
      {Program(Folder("sticky/own", 0755) + "/program", 0755), ""},
      {Program(Folder("sticky/shared", 01777) + "/own", 0755),
       "the folder " + sticky + " may be written by others, who could have put " + sticky +
           "/shared there (a sticky bit keeps them from taking out what is not theirs, not from putting it in)"},
      {Program(group + "/program", 0755), "the folder " + group + " may be written by others"},
      {Program(safe + "/writable", 0775), "the file " + safe + "/writable may be written by others"},
      {Program(safe + "/everyones", 0757), "the file " + safe + "/everyones may be written by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Platform::OwnedFile held = Held(c.program);
    ASSERT_TRUE(held.IsOpen());
    EXPECT_EQ(ChangeableByOthers(held.Get(), me), c.why);
  }

  // A name that no longer leads to the file held: another file was renamed over it.
  const Platform::OwnedFile old = Held(replaced);
  ASSERT_TRUE(old.IsOpen());
  fs::rename(Program(safe + "/other", 0755), replaced);
  EXPECT_EQ(ChangeableByOthers(old.Get(), me), replaced + " is no longer the file that runs");

  // What already runs is the file held, wherever its name leads now (an update may have put
  // a new release there) or when it has none left: judged as it is, under the folders that
  // held its name.
  const std::string removed = Program(safe + "/removed", 0755);
  const std::string writableReplaced = Program(safe + "/writable-replaced", 0775);
  const Platform::OwnedFile gone = Held(removed);
  const Platform::OwnedFile writable = Held(writableReplaced);
  ASSERT_TRUE(gone.IsOpen() && writable.IsOpen());
  ASSERT_EQ(unlink(removed.c_str()), 0);
  fs::rename(Program(safe + "/release", 0755), writableReplaced);
  EXPECT_EQ(ChangeableByOthers(old.Get(), me, ItsName::kMayLeadElsewhere), "");
  EXPECT_EQ(ChangeableByOthers(gone.Get(), me, ItsName::kMayLeadElsewhere), "");
  EXPECT_EQ(ChangeableByOthers(writable.Get(), me, ItsName::kMayLeadElsewhere),
            "the file " + writableReplaced + " may be written by others");
  EXPECT_EQ(ChangeableByOthers(gone.Get(), me), removed + " cannot be looked at");

  // A copy in memory: this account's, and nobody's to change once sealed.
  const int memory = memfd_create("program", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory < 0) GTEST_SKIP() << "this system makes no files in memory";
  const Platform::OwnedFile copy(memory);
  ASSERT_EQ(write(copy.Get(), "#!/bin/sh\n", 10), 10);
  EXPECT_NE(ChangeableByOthers(copy.Get(), me), "") << "a copy that may still change";
  ASSERT_EQ(fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), 0);
  EXPECT_EQ(ChangeableByOthers(copy.Get(), me), "");

  // Another account's file or folder, unless it is the account trusted as well.
  if (!Testing::CanActAsOtherAccounts()) return;
  const std::string theirs = Program(safe + "/theirs", 0755);
  const std::string theirFolder = Folder("their-folder", 0755);
  const std::string inTheirFolder = Program(theirFolder + "/program", 0755);
  ASSERT_EQ(chown(theirs.c_str(), Testing::kStrangerId, Testing::kStrangerId), 0);
  ASSERT_EQ(chown(theirFolder.c_str(), Testing::kStrangerId, Testing::kStrangerId), 0);
  for (const std::string& program : {theirs, inTheirFolder}) {
    SCOPED_TRACE(program);
    const Platform::OwnedFile held = Held(program);
    const std::string owned = program == theirs ? theirs : theirFolder;
    EXPECT_EQ(ChangeableByOthers(held.Get(), std::nullopt),
              owned + " belongs to the user with the id " + std::to_string(Testing::kStrangerId));
    EXPECT_EQ(ChangeableByOthers(held.Get(), static_cast<uint32_t>(Testing::kStrangerId)), "");
  }
}

namespace {

// Started as "<program> --vell-judge-own-program <release>" (by
// RootRefusalTest.JudgesTheFileThatRunsWhateverItsNameLeadsToNow): renames the file
// <release> (none where it is empty) over the name the program was started by, as a
// self-update puts a new release there while the old one starts, then judges the program
// it runs as a root process does on start: ends with 0 where it would run, 1 where it
// would be refused (the reason on standard error), 2 where the name could not be taken.
constexpr char kJudgeFlag[] = "--vell-judge-own-program";
bool JudgeOwnProgramWhenAsked() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
  if (arguments.size() != 3 || arguments[1] != kJudgeFlag) return false;
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed || (!arguments[2].empty() && rename(arguments[2].c_str(), self.c_str()) != 0)) std::_Exit(2);
  const std::optional<Failure> refused = RefuseRunningAsRootAProgramOthersMayChange();
  if (refused) std::fprintf(stderr, "%s\n", refused->GetMessage());
  std::_Exit(refused ? 1 : 0);
}
const bool kJudgedOwnProgram = JudgeOwnProgramWhenAsked();

// Why the folders on the way to `folder` would keep a program of root's below it from
// running as root, whatever the test puts there: one is not root's, or others may write
// it, unless it is sticky and the next on the way is one they may not write. Empty when
// nothing would.
std::string OthersOnTheWayTo(const std::filesystem::path& folder) {
  bool nextWritable = false;  // whether others may write the folder below the one looked at
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    struct stat info {};
    if (stat(at.c_str(), &info) != 0) return at.string() + " cannot be looked at";
    const bool writable = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (info.st_uid != 0 || (writable && ((info.st_mode & S_ISVTX) == 0 || nextWritable))) {
      return at.string() + " may be changed by others";
    }
    nextWritable = writable;
    if (at == at.root_path()) return std::string();
  }
}

// Starts `program` (this test's own, by another name) to judge itself as a root process
// does on start, renaming `release` over its name first where one is given: its exit code
// (0 it runs, 1 refused, 2 the name could not be taken), -1 where it did not end.
int64_t JudgedAsItStarts(const std::string& program, const std::string& release, const std::string& errors) {
  Testing::ChildProcess child;
  if (child.Start({program, kJudgeFlag, release}, errors + ".output", errors) != 0 || !child.WaitFor(60000)) return -1;
  return child.ExitStatus();
}

}  // namespace

// A program that runs as root is judged by the file that runs, whatever its name leads to
// by the time it looks: a self-update may have put the new release at that name while the
// old program starts. The program (this test's own, by a second name in a folder of
// root's) renames a new file over its name before it judges itself: where nobody else may
// change the file that runs, it runs, whether its name still leads to it or not; in a
// folder its group may write it is refused all the same.
TEST(RootRefusalTest, JudgesTheFileThatRunsWhateverItsNameLeadsToNow) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(kJudgedOwnProgram);
  if (geteuid() != 0) GTEST_SKIP() << "only a program that runs as root judges itself so";
  Testing::ScratchFolder scratch;
  if (const std::string others = OthersOnTheWayTo(scratch.Path()); !others.empty()) GTEST_SKIP() << others;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const struct {
    const char* what;
    mode_t folderMode;
    bool renamedOver;  // a new release takes the program's name before it judges itself
    int exit;          // 0: it runs, 1: refused
  } cases[] = {
      {"a new release at its name, in a folder only root may write", 0755, true, 0},
      {"its name as it was, in a folder only root may write", 0755, false, 0},
      {"a new release at its name, in a folder its group may write", 02775, true, 1},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = scratch / ("folder" + std::to_string(index++));
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    const std::string program = folder + "/program";
    std::error_code linked;
    fs::create_hard_link(self, program, linked);
    if (linked) fs::copy_file(self, program);
    std::string release;
    if (c.renamedOver) {
      release = folder + "/release";
      Testing::WriteWholeFile(release, "#!/bin/sh\n");
      ASSERT_EQ(chmod(release.c_str(), 0755), 0);
    }
    const std::string errors = folder + ".errors";
    EXPECT_EQ(JudgedAsItStarts(program, release, errors), c.exit) << Testing::ReadWholeFile(errors);
    // The case: the release took the name (else the program ended with 2).
    EXPECT_EQ(fs::file_size(program) == 10u, c.renamedOver);
  }
}

// Anyone who may write a sticky folder may rename into it what they can take from a folder
// they may write elsewhere: a file of root's (an old program of root's from a group's
// folder), a link of root's, or a folder of root's that they may write; the sticky bit
// keeps them only from taking out what is not theirs. So root does not run a program
// reached through such an entry, by the folders on the way to it or by the name it was
// started by. Another account does the renaming here, the system saying that it may; a
// folder of root's that it may not write it cannot move (the system says so), and root's
// own program in such a folder runs, as it does in a folder only root may write and
// through a link there.
TEST(RootRefusalTest, RunsNothingAnotherAccountCouldHaveRenamedIntoAStickyFolder) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(kJudgedOwnProgram);
  if (geteuid() != 0) GTEST_SKIP() << "only a program that runs as root judges itself so";
  Testing::ScratchFolder scratch;
  if (const std::string others = OthersOnTheWayTo(scratch.Path()); !others.empty()) GTEST_SKIP() << others;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto Folder = [&](const std::string& name, mode_t mode) {
    const std::string path = scratch / name;
    EXPECT_TRUE(fs::create_directory(path));
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  const auto Program = [&](const std::string& at) {
    std::error_code linked;
    fs::create_hard_link(self, at, linked);
    if (linked) fs::copy_file(self, at);
    EXPECT_EQ(chmod(at.c_str(), 0755), 0);
    return at;
  };
  // What the other account may do: rename `from` to `to`; 0, or the system's reason.
  const auto RenamedByAnother = [](const std::string& from, const std::string& to) {
    return Testing::RunAsStranger([&] { return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; });
  };
  const std::string sticky = Folder("sticky", 01777);  // root's, as /tmp is
  const std::string theirs = Folder("theirs", 0777);   // where the other account may write
  const std::string safe = Folder("safe", 0755);
  Program(safe + "/program");
  fs::create_symlink(safe, safe + "/link");

  Program(theirs + "/program");
  ASSERT_EQ(RenamedByAnother(theirs + "/program", sticky + "/program"), 0);
  Folder("theirs/open", 01777);
  Folder("theirs/open/inner", 0755);
  Program(theirs + "/open/inner/program");
  ASSERT_EQ(RenamedByAnother(theirs + "/open", sticky + "/open"), 0);
  fs::create_symlink(safe, theirs + "/link");
  ASSERT_EQ(RenamedByAnother(theirs + "/link", sticky + "/link"), 0);
  Folder("theirs/closed", 0755);
  Program(theirs + "/closed/program");
  EXPECT_EQ(RenamedByAnother(theirs + "/closed", sticky + "/closed"), EACCES);
  fs::rename(theirs + "/closed", sticky + "/closed");

  const struct {
    const char* what;
    std::string program;
    int exit;  // 0: it runs, 1: refused
  } cases[] = {
      {"root's program, renamed into the sticky folder by another account", sticky + "/program", 1},
      {"in root's folder that others may write, renamed in by another account", sticky + "/open/inner/program", 1},
      {"through root's link, renamed in by another account", sticky + "/link/program", 1},
      {"in root's folder that others may not write, in the sticky folder", sticky + "/closed/program", 0},
      {"in a folder only root may write", safe + "/program", 0},
      {"through root's link in a folder only root may write", safe + "/link/program", 0},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string errors = scratch / ("errors-" + std::to_string(index++));
    EXPECT_EQ(JudgedAsItStarts(c.program, "", errors), c.exit) << Testing::ReadWholeFile(errors);
  }
}

// Only a root process names a user who elevated it, and only from a plain user id.
TEST(ElevatingUserTest, IsThePlainUserIdPkexecLeavesForARootProcess) {
  const struct {
    std::optional<std::string> variable;
    std::optional<uint32_t> user;
  } cases[] = {
      {"1000", 1000u},         {"4294967294", 4294967294u}, {std::nullopt, std::nullopt}, {"", std::nullopt},
      {"0", std::nullopt},     {"4294967295", std::nullopt}, {"99999999999", std::nullopt}, {"-1", std::nullopt},
      {"+5", std::nullopt},    {" 5", std::nullopt},         {"5 ", std::nullopt},          {"5x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    Testing::ScopedEnvironmentVariable variable("PKEXEC_UID", c.variable);
    const std::optional<uint32_t> expected = Permissions::IsElevated() ? c.user : std::nullopt;
    EXPECT_EQ(ElevatingUser(), expected) << c.variable.value_or("(unset)");
  }
}

}  // namespace
}  // namespace Vell
