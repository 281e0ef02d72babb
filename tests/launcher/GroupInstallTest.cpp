// A shared install as the accounts of a machine work it: root and two members of the
// shared group "users", each a process of its own with its own folders, running the
// program itself.
//
// Root runs the program only where no other account may change it (its file, its name
// and every folder on the way); so root acts on a shared install with a copy of its own,
// kept in a folder only root may write, and leaves the group's client to the group.
// Through that, any member updates, root rolls back and repairs, any member uninstalls the
// product another installed, and root's copy then finds none left; and the same with the
// patch command in a setgid folder whose default access list gives the group what is
// made in it. What is checked is what a user sees: exit codes, the lines that say why,
// the files of each release, the seal, and the members' own files, which stay.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/launcher/LauncherReleases.h"
#include "tests/launcher/PublishedRelease.h"
#include "tests/products/InstallRecord.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = VELL_LAUNCHER_EXECUTABLE;
constexpr char kComponent[] = VELL_DEMO_COMPONENT;
constexpr uint64_t kRunTimeoutMs = 120000;

struct Outcome {
  int64_t status = -1;  // -1: it did not end in time
  std::string output;
  std::string errors;
};

// An account as these tests run the program: its ids and a home of its own, which holds
// its user data, desktop, menu, key store and the demo component's report.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// Gives `account` a home of its own below `scratch`, private to it.
Account MakeAccount(const ScratchFolder& scratch, uid_t uid, gid_t gid) {
  Account account{uid, gid, scratch / ("home-" + std::to_string(uid))};
  fs::create_directories(account.home);
  EXPECT_EQ(::chown(account.home.c_str(), uid, gid), 0);
  EXPECT_EQ(::chmod(account.home.c_str(), 0700), 0);
  return account;
}

// The group the program shares installs with, when the machine has it: "users".
std::optional<gid_t> SharedGroup() {
  const struct group* users = ::getgrnam("users");
  if (users == nullptr) return std::nullopt;
  return users->gr_gid;
}

// Changes one byte of the file at `path` as `account`, which may write it, and gives the
// file back its times, as damage that only a run that reads the contents finds. Only the
// file's owner (or root) may set a file's times, so the test, as root, gives them back.
// False when the account could not write the file.
bool DamageAs(const Account& account, const std::string& path) {
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) return false;
  const int written = RunAsAccount(account.uid, account.gid, [&] {
    const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    char byte = 0;
    if (file < 0 || ::pread(file, &byte, 1, 1000) != 1) return 1;
    byte = static_cast<char>(byte ^ 0x5a);
    const bool damaged = ::pwrite(file, &byte, 1, 1000) == 1;
    return ::close(file) == 0 && damaged ? 0 : 1;
  });
  const timespec times[2] = {before.st_atim, before.st_mtim};
  return written == 0 && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// What a member keeps of its own in the shared install: a folder only it may write (of
// `mode`: 0700 where the others may not even read it), with files; as it was.
class PrivateFolder {
 public:
  PrivateFolder(const Account& owner, std::string folder, mode_t mode = 0755)
      : owner_(owner), folder_(std::move(folder)), mode_(mode) {}
  ::testing::AssertionResult Make() const {
    const int made = RunAsAccount(owner_.uid, owner_.gid, [this] {
      if (::mkdir(folder_.c_str(), mode_) != 0 || ::chmod(folder_.c_str(), mode_) != 0) return 1;
      for (const auto& [name, content] : Files()) {
        std::FILE* file = std::fopen((folder_ + "/" + name).c_str(), "wb");
        if (file == nullptr) return 1;
        std::fwrite(content.data(), 1, content.size(), file);
        if (std::fclose(file) != 0) return 1;
      }
      return 0;
    });
    if (made != 0) return ::testing::AssertionFailure() << "the member could not make " << folder_;
    return ::testing::AssertionSuccess();
  }
  void ExpectWhole() const {
    for (const auto& [name, content] : Files()) {
      EXPECT_EQ(ReadWholeFile(folder_ + "/" + name), content) << folder_ << "/" << name << " was lost";
    }
    struct stat info {};
    EXPECT_EQ(::stat(folder_.c_str(), &info), 0) << folder_;
    EXPECT_EQ(info.st_mode & 07777, mode_) << folder_;
    EXPECT_EQ(info.st_uid, owner_.uid) << folder_;
  }
  // Whether `account` may read the folder, as the system answers.
  bool MayRead(const Account& account) const {
    return RunAsAccount(account.uid, account.gid, [this] {
             DIR* folder = ::opendir(folder_.c_str());
             if (folder == nullptr) return 1;
             ::closedir(folder);
             return 0;
           }) == 0;
  }

 private:
  static std::map<std::string, std::string> Files() {
    return {{"slot1.sav", "the member's first game\n"}, {"slot2.sav", "the member's second game\n"}};
  }
  Account owner_;
  std::string folder_;
  mode_t mode_;
};

// What the accounts share: the scratch folder, root and two members of the group, and
// running the program as one of them.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the accounts of a group needs root";
    const std::optional<gid_t> group = SharedGroup();
    if (!group) GTEST_SKIP() << "this machine has no group \"users\"";
    group_ = *group;
    root_ = MakeAccount(scratch_, 0, 0);
    a_ = MakeAccount(scratch_, kStrangerId, group_);
    b_ = MakeAccount(scratch_, kSecondStrangerId, group_);
    fs::create_directories(Path("out"));
  }

  std::string Path(const std::string& name) const { return scratch_ / name; }
  // The drive the install goes to: a name a shell takes apart unless it is quoted.
  std::string Drive() const { return Path("the players' drive"); }

  // The program's folders for `account`: its own, and the machine's, which all share.
  std::vector<std::string> Environment(const Account& account) const {
    return {"VELL_SHELL_FOLDER_LOCAL_APPDATA=" + account.home + "/local",
            "VELL_SHELL_FOLDER_COMMON_APPDATA=" + Path("common"),
            "VELL_SHELL_FOLDER_USER_DESKTOP=" + account.home + "/desktop",
            "VELL_SHELL_FOLDER_COMMON_DESKTOP=" + account.home + "/desktop",
            "VELL_SHELL_FOLDER_USER_PROGRAMS=" + account.home + "/menu",
            "VELL_SHELL_FOLDER_COMMON_PROGRAMS=" + account.home + "/menu",
            "VELL_REGISTRY_USER_FILE=" + account.home + "/registry",
            "VELL_REGISTRY_MACHINE_FILE=" + Path("machine-registry"),
            "SystemDrive=" + Drive(),
            "VELL_SHARED_GROUP=users",
            "VELL_UI_HEADLESS=1",
            "CORVANE_REPORT_FILE=" + account.home + "/report.txt",
            "HOME=" + account.home};
  }

  // A run of the program under way: its process, and where its output goes.
  struct Running {
    ChildProcess child;
    std::string output;
    std::string errors;
    // Whether its standard error says `what` before it ends, within kRunTimeoutMs.
    bool Said(const std::string& what) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
      while (ReadWholeFile(errors).find(what) == std::string::npos) {
        child.Poll();
        if (child.Exited() || std::chrono::steady_clock::now() > deadline) {
          return ReadWholeFile(errors).find(what) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return true;
    }
  };
  // Starts `command` as `account`; standard output and error apart.
  std::unique_ptr<Running> Begin(const Account& account, const std::vector<std::string>& command) {
    std::vector<std::string> full = {"/usr/bin/env", "-u", "DISPLAY"};
    for (const std::string& setting : Environment(account)) full.push_back(setting);
    full.insert(full.end(), command.begin(), command.end());
    if (account.uid != 0) full = AsAccount(account.uid, account.gid, full);
    const std::string run = Path("out/" + std::to_string(++runs_));
    auto running = std::make_unique<Running>();
    running->output = run + ".out";
    running->errors = run + ".err";
    EXPECT_EQ(running->child.Start(full, running->output, running->errors), 0);
    return running;
  }
  // Waits for the run to end.
  static Outcome Finish(Running& running) {
    Outcome outcome;
    if (running.child.WaitFor(kRunTimeoutMs)) outcome.status = running.child.ExitStatus();
    running.child.Kill();
    outcome.output = ReadWholeFile(running.output);
    outcome.errors = ReadWholeFile(running.errors);
    return outcome;
  }
  // Runs `command` as `account` to its end.
  Outcome Run(const Account& account, const std::vector<std::string>& command) {
    return Finish(*Begin(account, command));
  }

  ScratchFolder scratch_;
  gid_t group_ = 0;
  Account root_, a_, b_;
  int runs_ = 0;
};

// Root runs the program only where no other account may change it or could have put it.
// From a folder the group may write (or one below it), one a member owns, as a file others
// may write, or as root's own file in a sticky folder that others may write (a member may
// rename root's old program there from the group's folder, as the system lets it here),
// it stops before it does anything else, with one line that says why and what to run
// instead; where only root may change it it runs, in a folder of root's that others may not
// write inside a sticky folder too. A member runs it from the group's folder as ever, and
// a program that pkexec started for an account may be that account's own.
TEST_F(GroupTest, RootRunsTheProgramOnlyWhereNoOtherAccountMayChangeIt) {
  const auto Folder = [&](const std::string& name, uid_t owner, gid_t group, mode_t mode) {
    fs::create_directories(Path(name));
    EXPECT_EQ(::chown(Path(name).c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(Path(name).c_str(), mode), 0);
    return Path(name);
  };
  // The program in `folder`: the built one itself (another name of it), or a copy with `mode`.
  const auto Program = [](const std::string& folder, std::optional<mode_t> mode = std::nullopt) {
    const std::string program = folder + "/VellClientServices";
    std::error_code linked;
    if (!mode) fs::create_hard_link(kProgram, program, linked);
    if (mode || linked) fs::copy_file(kProgram, program);
    if (mode) {
      EXPECT_EQ(::chmod(program.c_str(), *mode), 0);
    }
    return program;
  };
  const std::string group = Folder("group", 0, group_, 02775);
  const std::string members = Folder("members", a_.uid, a_.gid, 0755);
  const std::string sticky = Folder("sticky", 0, 0, 01777);
  const std::string left = Program(Folder("group/left", 0, group_, 02775));
  const std::string moved = sticky + "/VellClientServices";
  ASSERT_EQ(RunAsAccount(a_.uid, a_.gid, [&] { return ::rename(left.c_str(), moved.c_str()) == 0 ? 0 : errno; }), 0);
  const struct {
    std::string program;
    const Account* account;
    std::optional<uid_t> askedBy;  // pkexec started it for this account
    std::string refusal;           // empty: it runs
  } cases[] = {
      {Program(Folder("own", 0, 0, 0755)), &root_, std::nullopt, ""},
      {Program(Folder("sticky/own", 0, 0, 0755)), &root_, std::nullopt, ""},
      {moved, &root_, std::nullopt,
       "the folder " + sticky + " may be written by others, who could have put " + moved +
           " there (a sticky bit keeps them from taking out what is not theirs, not from putting it in)"},
      {Program(group), &root_, std::nullopt, "the folder " + group + " may be written by others"},
      {Program(Folder("group/inner", 0, 0, 0755)), &root_, std::nullopt,
       "the folder " + group + " may be written by others"},
      {Program(members), &root_, std::nullopt, members + " belongs to the user with the id " + std::to_string(a_.uid)},
      {Program(Folder("writable", 0, 0, 0755), 0775), &root_, std::nullopt,
       "the file " + Path("writable/VellClientServices") + " may be written by others"},
      {group + "/VellClientServices", &a_, std::nullopt, ""},
      {members + "/VellClientServices", &root_, a_.uid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " as " + std::to_string(c.account->uid));
    std::vector<std::string> command = {"/usr/bin/env"};
    if (c.askedBy) command.push_back("PKEXEC_UID=" + std::to_string(*c.askedBy));
    command.push_back(c.program);
    if (c.refusal.empty()) {
      command.push_back("help");
      const Outcome ran = Run(*c.account, command);
      EXPECT_EQ(ran.status, 0) << ran.errors;
      EXPECT_EQ(ran.output.rfind("usage: VellClientServices", 0), 0u) << ran.output;
      continue;
    }
    // As the launcher, which would make its folders first of all.
    const Outcome refused = Run(*c.account, command);
    EXPECT_EQ(refused.status, 5);
    EXPECT_EQ(refused.errors, "VellClientServices: Not running " + c.program + " as root: " + c.refusal +
                                  ", so whoever may change it could have put another program in its place; as root, "
                                  "run a copy kept in a folder that only root may write, and leave this one to the "
                                  "accounts that may change it\n");
    EXPECT_EQ(refused.output, "");
    EXPECT_FALSE(fs::exists(c.account->home + "/local")) << "the refused run made its folders";
  }

  // Started through the dynamic loader, which maps whatever file it is given, root runs no
  // program, not even its own copy.
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  std::error_code missing;
  const std::string started = fs::canonical(loader, missing).string();
  if (missing) return;
  for (const std::string& program : {group + "/VellClientServices", Path("own/VellClientServices")}) {
    SCOPED_TRACE(program + " through the loader");
    const Outcome refused = Run(root_, {loader, program});
    EXPECT_EQ(refused.status, 5) << refused.errors;
    EXPECT_EQ(refused.errors, "VellClientServices: Not running " + program + " as root: it was started through " +
                                  started + ", which runs whatever file it is given, and so without the check of "
                                  "who may change what runs; as root, start the program by its own path\n");
    EXPECT_FALSE(fs::exists(root_.home + "/local")) << "the refused run made its folders";
  }
}

// Root's repair of the permissions, run with its own copy, never gives the folder that
// holds that copy to others, not even where a record of root's names it as an install: the
// folder keeps its owner, group and mode, the line about it gives no advice to share it,
// and the copy still runs as root.
TEST_F(GroupTest, RootsRepairOfPermissionsKeepsTheFolderOfItsOwnCopy) {
  const std::string folder = Path("root-only/installer");
  const std::string program = folder + "/VellClientServices";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(Path("root-only").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  std::error_code linked;
  fs::create_hard_link(kProgram, program, linked);
  if (linked) fs::copy_file(kProgram, program);
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded as an install" : "recorded nowhere");
    fs::remove_all(Path("common"));
    if (recorded) Testing::RecordInstall(Path("common/Vell Games/Metadata"), folder);
    const Outcome repaired = Run(root_, {program, "--repair-permissions", "--disable-elevation"});
    struct stat kept {};
    ASSERT_EQ(::stat(folder.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0755u) << std::oct << kept.st_mode;
    EXPECT_EQ(kept.st_gid, 0u);
    const size_t said = repaired.errors.find("Folder '" + folder + "' keeps its rights");
    ASSERT_NE(said, std::string::npos) << repaired.errors;
    const std::string line = repaired.errors.substr(said, repaired.errors.find('\n', said) - said);
    EXPECT_NE(line.find("it holds the program that root runs"), std::string::npos) << line;
    EXPECT_EQ(line.find("give it to the group"), std::string::npos) << line;
    const Outcome runs = Run(root_, {program, "help"});
    EXPECT_EQ(runs.status, 0) << runs.errors;
  }
}

// Three releases of the client (the launcher, stripped, the signed demo component and
// data): each drops a level file of the one before and adds its own, and changes the
// launcher and the data they share.
struct ClientReleases {
  fs::path root;
  std::vector<std::string> manifests;  // below root
  std::vector<ReleaseDigests> files;

  static ClientReleases* Make() {
    auto* releases = new ClientReleases;
    const std::string component = kComponent;
    releases->root = SharedBuildFolder("group", {kProgram, component, component + ".sig"}, [&](const fs::path& root) {
      const std::string stripped = (root / "VellClientServices").string();
      if (RunProgram({"strip", "-o", stripped, kProgram}, 120000) != 0) return false;
      std::mt19937_64 random(11);
      auto data = [&random](size_t size) {
        std::string text(size, '\0');
        for (char& c : text) c = static_cast<char>(random());
        return text;
      };
      const std::string launcher = ReadWholeFile(stripped);
      std::string manifests;
      for (int release = 1; release <= 3; ++release) {
        ReleaseFiles files;
        files["VellClientServices"] = {launcher + "\nrelease " + std::to_string(release) + "\n", true};
        files["Corvane.so"] = {ReadWholeFile(component), true};
        files["Corvane.so.sig"] = {ReadWholeFile(component + ".sig"), false};
        files["data/common.bin"] = {data(256 << 10), false};
        files["data/level2" + std::to_string(3 + release) + ".dat"] = {data(8 << 10), false};
        const std::string name = "r" + std::to_string(release);
        manifests += WriteUncachedRelease(root.string(), name, files, BuildReleaseKey(), 1000 * release, 64 << 10) + "\n";
        WriteDigests((root / (name + ".digests")).string(), DigestsOf(files));
      }
      WriteWholeFile((root / "manifests").string(), manifests);
      return true;
    });
    for (int release = 1; release <= 3; ++release) {
      releases->files.push_back(ReadDigests((releases->root / ("r" + std::to_string(release) + ".digests")).string()));
    }
    const std::string manifests = ReadWholeFile((releases->root / "manifests").string());
    for (size_t start = 0; start < manifests.size();) {
      const size_t end = manifests.find('\n', start);
      releases->manifests.push_back(manifests.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(releases->manifests.size(), 3u);
    return releases;
  }
};

ClientReleases* gReleases = nullptr;

// The client of a shared install: root installs it for the group with the installer kept
// in a folder of root's own, and the members start it from the install.
class GroupClientTest : public GroupTest {
 protected:
  static void SetUpTestSuite() {
    if (CanActAsOtherAccounts()) gReleases = ClientReleases::Make();
  }
  static void TearDownTestSuite() {
    delete gReleases;
    gReleases = nullptr;
  }

  void SetUp() override {
    GroupTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NE(gReleases, nullptr);
    ASSERT_EQ(gReleases->manifests.size(), 3u);
    NginxServer::Options options;
    // The same releases, served slowly below /slow/: an update from there lasts seconds.
    options.serverDirectives = "location /releases/ { alias " + gReleases->root.string() + "/; }\n" +
                               "location /slow/ { alias " + gReleases->root.string() + "/; limit_rate 40k; }\n";
    auto server = NginxServer::Start(options);
    ASSERT_FALSE(server.Failed()) << server.GetFailure().GetMessage();
    nginx_ = std::move(server.GetValue());
    configuration_ = std::make_unique<ScriptedHttpServer>([this](const ScriptedHttpServer::Request&) {
      ScriptedHttpServer::Reply reply;
      std::lock_guard<std::mutex> hold(mutex_);
      reply.hold = std::exchange(holdNext_, false);
      reply.bytes = ScriptedHttpServer::Response(
          200, {"Content-Type: application/json"},
          "{\"anvelo.self_update.http_cookie\": \"s=1\", \"anvelo.self_update.manifest_url\": \"" + current_ +
              "\", \"anvelo.self_update.level\": \"1\"}");
      return reply;
    });
    // Root's copy of the program, in a folder only root may write.
    fs::create_directories(Path("root-only/installer"));
    ASSERT_EQ(::chmod(Path("root-only").c_str(), 0700), 0);
    std::error_code linked;
    fs::create_hard_link(kProgram, Installer(), linked);
    if (linked) fs::copy_file(kProgram, Installer());
  }

  std::string Installer() const { return Path("root-only/installer/VellClientServices"); }
  std::string Client() const { return Drive() + "/Vell Games/Vell Client"; }
  std::string Product() const { return Drive() + "/Vell Games/Demo Game"; }
  std::string Url(size_t release, bool slow = false) const {
    return nginx_->HttpUrl((slow ? "/slow/" : "/releases/") + gReleases->manifests[release]);
  }
  // From now on the configuration service names `release` (0 for the first), served
  // slowly when `slow`.
  void Publish(size_t release, bool slow = false) {
    std::lock_guard<std::mutex> hold(mutex_);
    current_ = Url(release, slow);
  }
  // The configuration service's next answer is held until AnswerHeld: the launcher that
  // asks holds the update lock meanwhile (its check takes it while it asks).
  void HoldNextAnswer() {
    std::lock_guard<std::mutex> hold(mutex_);
    holdNext_ = true;
  }
  void AnswerHeld() { configuration_->Release(); }
  // Whether a process holds a lock on the client's update lock, as /proc/locks tells,
  // within kRunTimeoutMs.
  bool UpdateLockHeld() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat lock {};
      if (::stat(Path("common/Vell Games/Metadata/Vell Client/Vell Client.update.lock").c_str(), &lock) == 0) {
        const std::string inode = ":" + std::to_string(lock.st_ino) + " ";
        if (ReadWholeFile("/proc/locks").find(inode) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<std::string> Options() const {
    return {"--locale=en_US", "--client-config-url=" + configuration_->Url("")};
  }
  // Root's installer, as root runs it to install, and again to bring the client back to
  // the current release.
  Outcome RootInstalls() {
    std::vector<std::string> command = {Installer(), "--skip-to-install", "--disable-elevation"};
    for (const std::string& option : Options()) command.push_back(option);
    return Run(root_, command);
  }
  // The client as `account` starts it, with `arguments`.
  Outcome Start(const Account& account, const std::vector<std::string>& arguments = {}) {
    return Run(account, StartCommand(arguments));
  }
  std::vector<std::string> StartCommand(const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> command = {Client() + "/VellClientServices"};
    for (const std::string& option : Options()) command.push_back(option);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  // The client's files are those of `release`, and the files only other releases have are
  // gone; the seal names `release` (served slowly when `slow`).
  void ExpectRelease(size_t release, bool slow = false) const {
    SCOPED_TRACE("release " + std::to_string(release + 1));
    for (const auto& [path, digest] : gReleases->files[release]) {
      EXPECT_EQ(FileDigest(Client() + "/" + path), digest) << path;
    }
    for (const ReleaseDigests& other : gReleases->files) {
      for (const auto& entry : other) {
        if (gReleases->files[release].count(entry.first) == 0) {
          EXPECT_FALSE(fs::exists(Client() + "/" + entry.first)) << entry.first;
        }
      }
    }
    const std::string seal = ReadWholeFile(Path("common/Vell Games/Metadata/Vell Client/Vell Client.ok"));
    EXPECT_EQ(seal.substr(0, seal.find_first_of("\r\n")), Url(release, slow));
  }

  // How often the demo component entered Run for `account`.
  size_t Entered(const Account& account) const {
    const std::string report = ReadWholeFile(account.home + "/report.txt");
    size_t count = 0;
    for (size_t at = report.find("entered "); at != std::string::npos; at = report.find("entered ", at + 1)) ++count;
    return count;
  }
  // Waits until the component has entered Run `count` times for `account` and every
  // launcher that account started from the client has ended (a restarted one is no child
  // of the test).
  bool WaitForHandOver(const Account& account, size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
    while (Entered(account) < count || LaunchersRun(account)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Whether a launcher that logged for `account` ("<time>_<process id>_Launcher.log")
  // still runs from the client's folder.
  bool LaunchersRun(const Account& account) const {
    const fs::path folders = account.home + "/local/Vell Games";
    std::error_code error;
    for (const auto& app : fs::directory_iterator(folders, error)) {
      for (const auto& entry : fs::directory_iterator(app.path() / "Logs" / "Launcher", error)) {
        const std::string name = entry.path().filename().string();
        const size_t first = name.find('_');
        const size_t second = name.find('_', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::error_code gone;
        const fs::path program = fs::read_symlink("/proc/" + name.substr(first + 1, second - first - 1) + "/exe", gone);
        if (!gone && program.string().rfind(Client() + "/", 0) == 0) return true;
      }
    }
    return false;
  }

  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<ScriptedHttpServer> configuration_;
  std::mutex mutex_;
  std::string current_;
  bool holdNext_ = false;
};

// The command that root's installer names for the members to start the client with ("...
// one of them starts it, with <command>"), as a shell is to read it.
std::optional<std::string> CommandNamed(const std::string& errors) {
  const std::string said = "one of them starts it, with ";
  const size_t at = errors.find(said);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = errors.find('\n', at);
  return errors.substr(at + said.size(), end == std::string::npos ? std::string::npos : end - at - said.size());
}

// Lines of the log at WARN or ERROR in a run's standard error.
std::vector<std::string> Complaints(const std::string& errors) {
  std::vector<std::string> found;
  for (size_t start = 0; start < errors.size();) {
    size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    const std::string line = errors.substr(start, end - start);
    if (line.find("  WARN| ") != std::string::npos || line.find(" ERROR| ") != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

TEST_F(GroupClientTest, AnyMemberUpdatesRootRollsBackAndRepairsWithItsOwnCopyAnyMemberUninstalls) {
  // Root installs the client for the group with its own copy of the installer, and does
  // not start what the group may change: it names the command that a member starts it with.
  Publish(0);
  const Outcome installed = RootInstalls();
  ASSERT_EQ(installed.status, 0) << installed.errors;
  ExpectRelease(0);
  EXPECT_EQ(Entered(root_), 0u) << "root started the group's client";
  // A run that succeeds warns of nothing: what it finds as it should be is no warning.
  EXPECT_EQ(Complaints(installed.errors), std::vector<std::string>()) << installed.errors;
  const std::optional<std::string> command = CommandNamed(installed.errors);
  ASSERT_TRUE(command.has_value()) << installed.errors;

  // A member types that command into a shell, as it is: the client is current, and its
  // component installs the product.
  const Outcome product = Run(a_, {"/bin/sh", "-c", *command});
  ASSERT_EQ(product.status, 0) << product.errors;
  ASSERT_TRUE(WaitForHandOver(a_, 1)) << product.errors;
  EXPECT_TRUE(fs::exists(Product() + "/README.txt"));
  EXPECT_EQ(Complaints(product.errors), std::vector<std::string>()) << product.errors;

  // Release 2: member A's start updates the client, restarts and hands over.
  Publish(1);
  const Outcome updatedByA = Start(a_);
  ASSERT_EQ(updatedByA.status, 0) << updatedByA.errors;
  ASSERT_TRUE(WaitForHandOver(a_, 2)) << updatedByA.errors;
  ExpectRelease(1);
  EXPECT_EQ(Complaints(updatedByA.errors), std::vector<std::string>()) << updatedByA.errors;

  // Release 3: member B's start, over what A wrote.
  Publish(2);
  const Outcome updatedByB = Start(b_);
  ASSERT_EQ(updatedByB.status, 0) << updatedByB.errors;
  ASSERT_TRUE(WaitForHandOver(b_, 1)) << updatedByB.errors;
  ExpectRelease(2);
  EXPECT_EQ(Complaints(updatedByB.errors), std::vector<std::string>()) << updatedByB.errors;

  // B keeps a folder of its own in the client's folder; A damages a file of the release.
  const PrivateFolder saves(b_, Client() + "/saves");
  ASSERT_TRUE(saves.Make());
  ASSERT_TRUE(DamageAs(a_, Client() + "/data/common.bin")) << "a member may not write the group's files";

  // Release 1 again: root runs its own installer again, which brings the group's client
  // back to release 1 reading every file, seals it, and again leaves its start to them.
  Publish(0);
  const Outcome rolledBack = RootInstalls();
  ASSERT_EQ(rolledBack.status, 0) << rolledBack.errors;
  ExpectRelease(0);
  EXPECT_EQ(Entered(root_), 0u) << "root started the group's client";
  EXPECT_EQ(CommandNamed(rolledBack.errors), command) << rolledBack.errors;
  saves.ExpectWhole();

  // Member B uninstalls the product A installed, with its files, its records and its
  // metadata: a shared install is the whole group's.
  const Outcome uninstalled = Start(b_, {"--uninstall-product=demo", "--uninstall-patchline=live"});
  EXPECT_EQ(uninstalled.status, 0) << uninstalled.errors;
  EXPECT_FALSE(fs::exists(Product()));
  EXPECT_FALSE(fs::exists(Path("common/Vell Games/Metadata/demo.live")));
  EXPECT_EQ(Complaints(uninstalled.errors), std::vector<std::string>()) << uninstalled.errors;
  // Root's own copy then finds no product left to uninstall, and says so.
  const Outcome finished = Run(root_, {Installer(), "--locale=en_US", "--uninstall-product=demo",
                                       "--uninstall-patchline=live"});
  EXPECT_EQ(finished.status, 2) << finished.errors;
  EXPECT_NE(LastLine(finished.errors).find("COULD NOT FIND PRODUCT"), std::string::npos) << finished.errors;
  // The client stays, as root left it, with what the member keeps there.
  ExpectRelease(0);
  saves.ExpectWhole();
}

// The line of a run's standard error that tells what became of `folder`'s rights.
std::string LineOnFolder(const std::string& errors, const std::string& folder) {
  const size_t at = errors.find("Folder '" + folder + "'");
  if (at == std::string::npos) return std::string();
  const size_t start = errors.rfind('\n', at);
  return errors.substr(start == std::string::npos ? 0 : start + 1,
                       errors.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
}

// Someone took the group's write away from the client's folder, its data folder and the
// install root that holds the client (a chmod 0755 of each, as root may). The group's
// patch database, which any member may write, then proves nothing of them; root's own
// records of the install it made and of the root it made for it do. A member's start ends
// naming the folder it may not write and the repair that settles it, having changed
// nothing. Root's repair with its own copy gives all three back to the group, and its line
// on the root says so, after which a member's start updates the client and root's install
// brings it to the current release; and root's install alone gives them back the same way.
TEST_F(GroupClientTest, RootGivesTheGroupBackTheClientsFoldersTakenFromIt) {
  Publish(0);
  const Outcome installed = RootInstalls();
  ASSERT_EQ(installed.status, 0) << installed.errors;
  const std::string metadata = Path("common/Vell Games/Metadata/Vell Client");
  const std::string root = Drive() + "/Vell Games";
  const auto Close = [&] {
    for (const std::string& folder : {Client(), metadata, root}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;
    }
  };
  const auto ExpectTheGroups = [&] {
    for (const std::string& folder : {Client(), metadata, root}) {
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
      EXPECT_EQ(info.st_mode & 0070, 0070u) << folder << ": " << std::oct << info.st_mode;
      EXPECT_EQ(info.st_gid, group_) << folder;
    }
  };

  // Through root's repair.
  Close();
  Publish(1);
  const Outcome refused = Start(a_);
  EXPECT_NE(refused.status, 0);
  const std::string said = LastLine(refused.errors);
  EXPECT_NE(said.find(metadata + " is root's"), std::string::npos) << refused.errors;
  EXPECT_NE(said.find("--repair-permissions"), std::string::npos) << said;
  ExpectRelease(0);
  const Outcome repaired = Run(root_, {Installer(), "--repair-permissions", "--disable-elevation"});
  ASSERT_EQ(repaired.status, 0) << repaired.errors;
  ExpectTheGroups();
  EXPECT_NE(LineOnFolder(repaired.errors, root).find("prepared"), std::string::npos) << repaired.errors;
  const Outcome updated = Start(a_);
  ASSERT_EQ(updated.status, 0) << updated.errors;
  ASSERT_TRUE(WaitForHandOver(a_, 1)) << updated.errors;
  ExpectRelease(1);
  Publish(2);
  const Outcome reinstalled = RootInstalls();
  ASSERT_EQ(reinstalled.status, 0) << reinstalled.errors;
  ExpectRelease(2);
  ExpectTheGroups();

  // Through root's install alone.
  Close();
  Publish(0);
  const Outcome rolledBack = RootInstalls();
  ASSERT_EQ(rolledBack.status, 0) << rolledBack.errors;
  ExpectRelease(0);
  ExpectTheGroups();
  const Outcome started = Start(b_);
  ASSERT_EQ(started.status, 0) << started.errors;
  ASSERT_TRUE(WaitForHandOver(b_, 1)) << started.errors;
  ExpectRelease(0);
}

// A game that a member uninstalled (with its record of where it goes) is not installed
// again by the command root's install named: that run installs nothing and fails. Root's
// install records the game again, and the command then installs it. Root's install names
// that command last; the uninstall that succeeds warns of nothing. An account outside the
// group cannot uninstall the group's game, and is told what it lacks.
TEST_F(GroupClientTest, AnUninstalledGameComesBackThroughRootsInstall) {
  Publish(0);
  const Outcome installed = RootInstalls();
  ASSERT_EQ(installed.status, 0) << installed.errors;
  const std::optional<std::string> command = CommandNamed(installed.errors);
  ASSERT_TRUE(command.has_value()) << installed.errors;
  EXPECT_EQ(CommandNamed(LastLine(installed.errors)), command) << installed.errors;
  const Outcome product = Run(a_, {"/bin/sh", "-c", *command});
  ASSERT_EQ(product.status, 0) << product.errors;
  ASSERT_TRUE(fs::exists(Product() + "/README.txt"));

  // Outside the group: its own data folder records no game, the machine's it may not write.
  const Account outsider = MakeAccount(scratch_, kSecondStrangerId + 1, kSecondStrangerId + 1);
  const Outcome outside = Start(outsider, {"--uninstall-product=demo", "--uninstall-patchline=live"});
  EXPECT_EQ(outside.status, 5) << outside.errors;
  const std::string lacks = LastLine(outside.errors);
  EXPECT_NE(lacks.find(Path("common/Vell Games/Metadata/demo.live")), std::string::npos) << outside.errors;
  EXPECT_NE(lacks.find("this account is not in the group users"), std::string::npos) << lacks;
  EXPECT_TRUE(fs::exists(Product() + "/README.txt"));

  const Outcome uninstalled = Start(b_, {"--uninstall-product=demo", "--uninstall-patchline=live"});
  ASSERT_EQ(uninstalled.status, 0) << uninstalled.errors;
  EXPECT_FALSE(fs::exists(Product()));
  EXPECT_EQ(Complaints(uninstalled.errors), std::vector<std::string>()) << uninstalled.errors;

  const Outcome nothing = Run(a_, {"/bin/sh", "-c", *command});
  EXPECT_EQ(nothing.status, 1) << nothing.errors;
  EXPECT_FALSE(fs::exists(Product()));
  // Its last line names why: no "Corvane failed" after the line that says the cause.
  EXPECT_NE(LastLine(nothing.errors).find("no installer recorded where it goes"), std::string::npos) << nothing.errors;

  const Outcome recorded = RootInstalls();
  ASSERT_EQ(recorded.status, 0) << recorded.errors;
  EXPECT_EQ(CommandNamed(LastLine(recorded.errors)), command) << recorded.errors;
  const Outcome back = Run(a_, {"/bin/sh", "-c", *command});
  ASSERT_EQ(back.status, 0) << back.errors;
  EXPECT_TRUE(fs::exists(Product() + "/README.txt"));
}

// A member's folder in the group's client that the others may not read (0700, with
// files; one the release does not list) locks none of them out: another member's start
// hands over when no update is due, and updates the client when one is; the folder stays
// as it was.
TEST_F(GroupClientTest, AMembersFolderTheOthersMayNotReadLocksNoneOfThemOut) {
  Publish(0);
  const Outcome installed = RootInstalls();
  ASSERT_EQ(installed.status, 0) << installed.errors;
  const std::optional<std::string> command = CommandNamed(installed.errors);
  ASSERT_TRUE(command.has_value()) << installed.errors;
  const Outcome product = Run(a_, {"/bin/sh", "-c", *command});
  ASSERT_EQ(product.status, 0) << product.errors;
  ASSERT_TRUE(WaitForHandOver(a_, 1)) << product.errors;

  const PrivateFolder closed(a_, Client() + "/mine", 0700);
  ASSERT_TRUE(closed.Make());
  ASSERT_FALSE(closed.MayRead(b_));
  const Outcome current = Start(b_);
  EXPECT_EQ(current.status, 0) << current.errors;
  EXPECT_TRUE(WaitForHandOver(b_, 1)) << current.errors;
  ExpectRelease(0);

  Publish(1);
  const Outcome updated = Start(b_);
  EXPECT_EQ(updated.status, 0) << updated.errors;
  EXPECT_TRUE(WaitForHandOver(b_, 2)) << updated.errors;
  ExpectRelease(1);
  closed.ExpectWhole();
}

// Two members start the client while an update comes slowly: A's start updates it, and
// B's, which shows that it waits meanwhile, then goes on to the client at A's release; each
// ends 0. Where A's update is ended once it has put its launcher in place, before its seal,
// B's start, which waited, finishes it and restarts from the launcher A put there, another
// member's file that only the group may change: it hands over. That launcher given a name
// outside the client's folder is not started: B's start fails, saying why.
TEST_F(GroupClientTest, AMemberWhoseStartWaitedForAnothersUpdateGoesOnToTheClient) {
  Publish(0);
  const Outcome installed = RootInstalls();
  ASSERT_EQ(installed.status, 0) << installed.errors;

  Publish(1, true);
  HoldNextAnswer();
  const std::unique_ptr<Running> byA = Begin(a_, StartCommand());
  ASSERT_TRUE(UpdateLockHeld()) << ReadWholeFile(byA->errors);
  const std::unique_ptr<Running> byB = Begin(b_, StartCommand());
  ASSERT_TRUE(byB->Said("WAITING FOR ANOTHER UPDATE")) << ReadWholeFile(byB->errors);
  AnswerHeld();
  const Outcome updated = Finish(*byA);
  EXPECT_EQ(updated.status, 0) << updated.errors;
  const Outcome waited = Finish(*byB);
  EXPECT_EQ(waited.status, 0) << waited.errors;
  EXPECT_TRUE(WaitForHandOver(a_, 1)) << updated.errors;
  EXPECT_TRUE(WaitForHandOver(b_, 1)) << waited.errors;
  ExpectRelease(1, true);

  // Again, with A's update ended (kill -9) once it has put the launcher of release 3 in
  // place, before its seal: B, which still runs release 2's launcher, updates the rest.
  const std::string launcher = Client() + "/VellClientServices";
  const std::string seal = Path("common/Vell Games/Metadata/Vell Client/Vell Client.ok");
  const std::string elsewhere = Path("common/a second name");
  for (const bool secondName : {false, true}) {
    SCOPED_TRACE(secondName ? "its launcher given a second name" : "its launcher with one name");
    Publish(secondName ? 1 : 2, true);
    if (secondName) {
      // Back at release 2 first, with nobody waiting.
      const size_t handedOver = Entered(a_);
      const Outcome back = Start(a_);
      ASSERT_EQ(back.status, 0) << back.errors;
      ASSERT_TRUE(WaitForHandOver(a_, handedOver + 1)) << back.errors;
      Publish(2, true);
    }
    struct stat before {};
    ASSERT_EQ(::stat(launcher.c_str(), &before), 0);
    const size_t entered = Entered(b_);
    HoldNextAnswer();
    const std::unique_ptr<Running> stopped = Begin(a_, StartCommand());
    ASSERT_TRUE(UpdateLockHeld()) << ReadWholeFile(stopped->errors);
    const std::unique_ptr<Running> goesOn = Begin(b_, StartCommand());
    ASSERT_TRUE(goesOn->Said("WAITING FOR ANOTHER UPDATE")) << ReadWholeFile(goesOn->errors);
    AnswerHeld();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
    struct stat now = before;
    while ((::stat(launcher.c_str(), &now) != 0 || now.st_ino == before.st_ino) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (secondName) {
      ASSERT_EQ(::link(launcher.c_str(), elsewhere.c_str()), 0);
    }
    ASSERT_EQ(::kill(stopped->child.ProcessId(), SIGKILL), 0);
    Finish(*stopped);
    ASSERT_NE(now.st_ino, before.st_ino) << "A put no new launcher in place";
    ASSERT_EQ(now.st_uid, a_.uid);
    ASSERT_FALSE(fs::exists(seal)) << "A's update was done before it was ended";

    const Outcome finished = Finish(*goesOn);
    if (secondName) {
      // That launcher, which anyone who may write the folder of its second name may change,
      // is not started; the start fails, saying so, with the client's files in place.
      EXPECT_NE(finished.status, 0) << finished.errors;
      EXPECT_NE(LastLine(finished.errors).find("Not starting the launcher " + launcher + " again"), std::string::npos)
          << finished.errors;
      EXPECT_EQ(Entered(b_), entered);
      ASSERT_TRUE(fs::remove(elsewhere));
    } else {
      EXPECT_EQ(finished.status, 0) << finished.errors;
      EXPECT_TRUE(WaitForHandOver(b_, entered + 1)) << finished.errors;
    }
    ExpectRelease(2, true);
  }
}

// Root's install while a member's start updates the client waits for that update, showing
// so, and then brings the client to the release: both end 0, with the launcher's one name.
TEST_F(GroupClientTest, RootsInstallWaitsForAMembersUpdate) {
  Publish(0);
  const Outcome installed = RootInstalls();
  ASSERT_EQ(installed.status, 0) << installed.errors;

  Publish(1, true);
  HoldNextAnswer();
  const std::unique_ptr<Running> byA = Begin(a_, StartCommand());
  ASSERT_TRUE(UpdateLockHeld()) << ReadWholeFile(byA->errors);
  std::vector<std::string> install = {Installer(), "--skip-to-install", "--disable-elevation"};
  for (const std::string& option : Options()) install.push_back(option);
  const std::unique_ptr<Running> byRoot = Begin(root_, install);
  EXPECT_TRUE(byRoot->Said("WAITING FOR ANOTHER UPDATE")) << ReadWholeFile(byRoot->errors);
  AnswerHeld();
  const Outcome updated = Finish(*byA);
  EXPECT_EQ(updated.status, 0) << updated.errors;
  const Outcome reinstalled = Finish(*byRoot);
  EXPECT_EQ(reinstalled.status, 0) << reinstalled.errors;
  EXPECT_TRUE(WaitForHandOver(a_, 1)) << updated.errors;
  ExpectRelease(1, true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Client() + "/VellClientServices.old")));
  struct stat launcher {};
  ASSERT_EQ(::stat((Client() + "/VellClientServices").c_str(), &launcher), 0);
  EXPECT_EQ(launcher.st_nlink, 1u);
}

// The command root's install names for the members installs the game also where the
// client has an update due by then: the start updates the client, restarts, and the
// restarted launcher's component installs the game.
TEST_F(GroupClientTest, TheMembersCommandInstallsTheGameAfterAnUpdate) {
  Publish(0);
  const Outcome installed = RootInstalls();
  ASSERT_EQ(installed.status, 0) << installed.errors;
  const std::optional<std::string> command = CommandNamed(installed.errors);
  ASSERT_TRUE(command.has_value()) << installed.errors;

  Publish(1);
  const Outcome product = Run(a_, {"/bin/sh", "-c", *command});
  ASSERT_EQ(product.status, 0) << product.errors;
  ASSERT_TRUE(WaitForHandOver(a_, 1)) << product.errors;
  ExpectRelease(1);
  EXPECT_TRUE(fs::exists(Product() + "/README.txt"));
}

// A game in a folder of the group's own: setgid, with a default access list that gives the
// group write to what is made in it (where the file system keeps access lists).
class GroupPatchTest : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    if (IsSkipped()) return;
    const std::string games = Path("games");
    fs::create_directories(games);
    ASSERT_EQ(::chown(games.c_str(), 0, group_), 0);
    ASSERT_EQ(::chmod(games.c_str(), 02775), 0);
    const int folder = ::open(games.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct {
      posix_acl_xattr_header header;
      posix_acl_xattr_entry entries[3];
    } acl{};
    acl.header.a_version = POSIX_ACL_XATTR_VERSION;
    const uint16_t tags[3] = {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER};
    const uint16_t permissions[3] = {7, 7, 5};
    for (int i = 0; i < 3; ++i) {
      acl.entries[i] = {tags[i], permissions[i], static_cast<uint32_t>(ACL_UNDEFINED_ID)};
    }
    const bool set = ::fsetxattr(folder, "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
    char read[64];
    const bool kept = set && ::fgetxattr(folder, "system.posix_acl_default", read, sizeof read) == sizeof acl;
    ::close(folder);
    if (!kept) GTEST_SKIP() << "the file system here keeps no access lists";

    NginxServer::Options options;
    auto server = NginxServer::Start(options);
    ASSERT_FALSE(server.Failed()) << server.GetFailure().GetMessage();
    nginx_ = std::move(server.GetValue());
    key_ = GenerateKey(KeyKind::kRsa2048);
    ASSERT_TRUE(key_);
    ASSERT_TRUE(WritePublicKeyDer(key_.get(), Path("key.der")));
    std::mt19937_64 random(5);
    auto data = [&random](size_t size) {
      std::string text(size, '\0');
      for (char& c : text) c = static_cast<char>(random());
      return text;
    };
    for (int release = 1; release <= 3; ++release) {
      std::map<std::string, std::string> files;
      files["bin/game"] = "#!/bin/sh\necho release " + std::to_string(release) + "\n" + data(64 << 10);
      files["data/common.bin"] = data(128 << 10);
      files["data/level2" + std::to_string(3 + release) + ".dat"] = data(8 << 10);
      files["README.txt"] = "release " + std::to_string(release) + "\n";
      urls_.push_back(PublishRelease(*nginx_, "g" + std::to_string(release), files, key_.get()));
      releases_.push_back(std::move(files));
    }
  }

  std::string Game() const { return Path("games/game"); }
  // `account` runs the patch command on the game with `release` (0 for the first).
  Outcome Patch(const Account& account, size_t release, const std::vector<std::string>& options = {}) {
    std::vector<std::string> command = {kProgram, "patch", urls_[release], Game(), Path("key.der")};
    command.insert(command.end(), options.begin(), options.end());
    return Run(account, command);
  }
  // The game's files are those of `release`, and the files only other releases have are gone.
  void ExpectGame(size_t release) const {
    SCOPED_TRACE("release " + std::to_string(release + 1));
    for (const auto& [path, content] : releases_[release]) {
      EXPECT_TRUE(ReadWholeFile(Game() + "/" + path) == content) << path;
    }
    for (const auto& other : releases_) {
      for (const auto& entry : other) {
        if (releases_[release].count(entry.first) == 0) {
          EXPECT_FALSE(fs::exists(Game() + "/" + entry.first)) << entry.first;
        }
      }
    }
  }

  std::unique_ptr<NginxServer> nginx_;
  EvpPkeyPtr key_;
  std::vector<std::string> urls_;
  std::vector<std::map<std::string, std::string>> releases_;
};

TEST_F(GroupPatchTest, AnyMemberUpdatesTheGameRootRollsBackAndRepairs) {
  const Outcome installed = Patch(root_, 0);
  ASSERT_EQ(installed.status, 0) << installed.errors;
  ExpectGame(0);

  const Outcome updatedByA = Patch(a_, 1);
  ASSERT_EQ(updatedByA.status, 0) << updatedByA.errors;
  ExpectGame(1);

  const Outcome updatedByB = Patch(b_, 2);
  ASSERT_EQ(updatedByB.status, 0) << updatedByB.errors;
  ExpectGame(2);

  // B keeps a folder of its own in the game's folder; A damages a file of the release.
  const PrivateFolder saves(b_, Game() + "/saves");
  ASSERT_TRUE(saves.Make());
  ASSERT_TRUE(DamageAs(a_, Game() + "/data/common.bin")) << "a member may not write the group's files";

  // Root rolls back to release 1 with a repair, which reads every file.
  const Outcome rolledBack = Patch(root_, 0, {"--repair"});
  ASSERT_EQ(rolledBack.status, 0) << rolledBack.errors;
  ExpectGame(0);
  saves.ExpectWhole();

  // The members go on from what root left: B updates it again.
  const Outcome updatedAgain = Patch(b_, 1);
  ASSERT_EQ(updatedAgain.status, 0) << updatedAgain.errors;
  ExpectGame(1);
  saves.ExpectWhole();
}

}  // namespace
}  // namespace Vell::Testing
