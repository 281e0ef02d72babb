// The launcher's patch command as a user runs it: a process against releases served by
// nginx. The crash tests kill it with SIGKILL at random points of an update and of a
// repair, then run it to its end, and require the install to end exactly as the release
// with a sound database every time. The seed of each test's random choices is printed;
// VELL_CRASH_SEED=<seed> replays one.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/platform/Folder.h"
#include "launcher/PatchCommand.h"
#include "tests/base/LoopFileSystem.h"
#include "tests/base/PrivateMounts.h"
#include "tests/launcher/PublishedRelease.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NameExchange.h"
#include "tests/support/NginxServer.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestAccounts.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr char kDriver[] = VELL_PATCH_CRASH_DRIVER;
constexpr uint64_t kRunTimeoutMs = 120000;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string RandomBytes(std::mt19937_64& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Release a: a program, data files in two folders and a text. Release b changes about a
// tenth of it: a stretch inside the program, one data file rewritten, one gone, one new.
Files ReleaseA() {
  std::mt19937_64 random(1);
  Files files;
  files["bin/app"] = RandomBytes(random, 96 << 10);
  for (int i = 1; i <= 8; ++i) {
    files["data/part" + std::to_string(i) + ".bin"] = RandomBytes(random, 40 << 10);
  }
  files["data/deep/table.bin"] = RandomBytes(random, 20 << 10);
  files["readme.txt"] = "Release a\n";
  return files;
}

Files ReleaseB() {
  std::mt19937_64 random(2);
  Files files = ReleaseA();
  files["bin/app"].replace(32 << 10, 8 << 10, RandomBytes(random, 8 << 10));
  files["data/part2.bin"] = RandomBytes(random, 44 << 10);
  files.erase("data/part7.bin");
  files["data/part9.bin"] = RandomBytes(random, 12 << 10);
  files["readme.txt"] = "Release b\n";
  return files;
}

// Every entry below a folder: its bytes (a folder's: none), mode and owner.
using Entries = std::map<std::string, std::tuple<std::string, mode_t, uid_t>>;
Entries EntriesOf(const std::string& folder) {
  Entries entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    entries[fs::relative(entry.path(), folder).generic_string()] = {
        entry.is_regular_file() ? ReadText(entry.path()) : "", info.st_mode, info.st_uid};
  }
  return entries;
}

struct Outcome {
  int64_t status = -1;  // -1: killed, or did not end in time
  std::string output;
  uint64_t reports = 0;  // progress reports of a run that ended
  std::string errors;    // standard error, when it was kept apart from the output
};

class PatchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NginxServer::Options options;
    options.serverDirectives =
        std::string(NginxServer::kRangeLimitingLocations) + "    location /forbidden/ { return 403; }\n";
    auto server = NginxServer::Start(options);
    ASSERT_FALSE(server.Failed()) << server.GetFailure().GetMessage();
    server_ = std::move(server.GetValue());
    key_ = GenerateKey(KeyKind::kRsa2048);
    ASSERT_TRUE(key_);
    ASSERT_TRUE(WritePublicKeyDer(key_.get(), PublicKeyDer()));
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, key_.get()), 1);
    char* pem = nullptr;
    const long pemLength = BIO_get_mem_data(bio, &pem);
    WriteText(PublicKeyPem(), std::string(pem, static_cast<size_t>(pemLength)));
    BIO_free(bio);
  }

  std::string PublicKeyDer() const { return folder_.Path("public.der"); }
  std::string PublicKeyPem() const { return folder_.Path("public.pem"); }
  std::string Install() const { return folder_.Path("install"); }
  std::string Database() const { return Install() + ".patchdb"; }

  std::string Publish(const std::string& name, const Files& files, EVP_PKEY* signingKey) {
    return PublishRelease(*server_, name, files, signingKey);
  }

  std::vector<std::string> Command(uint64_t killAfter, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {kDriver, std::to_string(killAfter)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  Outcome Finish(ChildProcess& child, const std::string& outputPath) {
    Outcome outcome;
    if (child.WaitFor(kRunTimeoutMs)) outcome.status = child.ExitStatus();
    child.Kill();
    outcome.output = ReadText(outputPath);
    const size_t at = outcome.output.rfind("progress reports: ");
    if (at != std::string::npos) outcome.reports = std::strtoull(&outcome.output[at + 18], nullptr, 10);
    return outcome;
  }

  // Runs the command to its end (or until it kills itself after `killAfter` reports).
  Outcome Run(const std::vector<std::string>& arguments, uint64_t killAfter = 0) {
    const std::string outputPath = folder_.Path("output-" + std::to_string(++runs_) + ".txt");
    ChildProcess child;
    EXPECT_EQ(child.Start(Command(killAfter, arguments), outputPath), 0);
    return Finish(child, outputPath);
  }

  // Runs the program's own patch command to its end, its standard error kept apart from
  // its output; as the stranger (OtherAccount.h) with `asStranger`.
  Outcome RunProgramApart(const std::vector<std::string>& arguments, bool asStranger = false) {
    const std::vector<std::string> command = PatchCommand(arguments);
    return RunApart(asStranger ? AsStranger(command) : command);
  }

  // The same as the account `user` of the group `group`.
  Outcome RunProgramAs(uid_t user, gid_t group, const std::vector<std::string>& arguments) {
    return RunApart(AsAccount(user, group, PatchCommand(arguments)));
  }

  // The same as the account `user` of the account database, with the groups it gives it.
  Outcome RunProgramAsMember(uid_t user, gid_t group, const std::vector<std::string>& arguments) {
    return RunApart(AsMember(user, group, PatchCommand(arguments)));
  }

  static std::vector<std::string> PatchCommand(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {VELL_LAUNCHER_EXECUTABLE, "patch"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  Outcome RunApart(const std::vector<std::string>& command) {
    const std::string run = std::to_string(++runs_);
    const std::string outputPath = folder_.Path("output-" + run + ".txt");
    const std::string errorPath = folder_.Path("errors-" + run + ".txt");
    ChildProcess child;
    EXPECT_EQ(child.Start(command, outputPath, errorPath), 0);
    Outcome outcome = Finish(child, outputPath);
    outcome.errors = ReadText(errorPath);
    return outcome;
  }

  // A folder below the test's own that the group `group` shares, as a group's install
  // folders are prepared (MakeSharedFolder: what is made inside is the group's to write),
  // with every account let through to it.
  std::string SharedFolder(gid_t group) {
    const std::string shared = folder_.Path("shared");
    EXPECT_TRUE(OpenToEveryAccount(folder_.Path()));
    bool withAccessList = false;
    EXPECT_TRUE(MakeSharedFolder(shared, group, withAccessList));
    // Without a default access list, the runs' umask gives the group write.
    if (!withAccessList) sharedMask_ = ::umask(002);
    return shared;
  }

  void TearDown() override {
    if (sharedMask_) ::umask(*sharedMask_);
  }

  // Makes `games` a folder that the group `group` shares (MakeSharedFolder, with the umask
  // its runs then need, held by `mask`) and installs `release` into its "game1" as root;
  // the game's folder.
  std::string RootsGameInASharedFolder(const std::string& games, gid_t group, const std::string& release,
                                       std::optional<ScopedUmask>& mask) {
    bool withAccessList = false;
    EXPECT_TRUE(MakeSharedFolder(games, group, withAccessList));
    mask.emplace(withAccessList ? 022 : 002);
    const std::string game = games + "/game1";
    EXPECT_EQ(RunProgramApart({release, game, PublicKeyDer()}).status, 0);
    return game;
  }

  // The file:// URL of a manifest that Publish served at `url`.
  std::string FileUrl(const std::string& url) const {
    const std::string root = server_->HttpUrl("/");
    return "file://" + server_->DocumentRoot() + "/" + url.substr(root.size());
  }

  // Runs the command and kills it at a random point: after a random number of progress
  // reports, or after a random delay (SIGKILL from outside), up to what a whole run took.
  void RunAndKill(const std::vector<std::string>& arguments, std::mt19937_64& random,
                  uint64_t wholeRunReports, uint64_t wholeRunMs) {
    if (random() % 2 == 0 && wholeRunReports > 1) {
      const uint64_t killAfter = 1 + random() % (wholeRunReports - 1);
      SCOPED_TRACE("killed after " + std::to_string(killAfter) + " progress reports");
      const Outcome outcome = Run(arguments, killAfter);
      // A run that resumes earlier work may report less and end before the kill.
      EXPECT_TRUE(outcome.status == -1 || outcome.status == 0) << outcome.output;
      return;
    }
    const uint64_t delayMs = random() % (wholeRunMs + 1);
    const std::string outputPath = folder_.Path("output-" + std::to_string(++runs_) + ".txt");
    ChildProcess child;
    ASSERT_EQ(child.Start(Command(0, arguments), outputPath), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    child.Kill();
  }

  // A whole run of `arguments` on a scratch copy of the install, for the crash points.
  void Measure(const std::vector<std::string>& arguments, uint64_t& reports, uint64_t& ms) {
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = Run(arguments);
    ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count());
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    reports = outcome.reports;
  }

  // Four times: the starting install that `prepare` made (once; kept aside and put back
  // each time as it was, times included), runs of `arguments` killed at random points
  // once or twice, and a last run with --verify to its end; the install must end as
  // `expected`, with a sound database. A whole run from the same start, measured first,
  // bounds the random points.
  void KillThenFinish(const std::function<void()>& prepare, const std::vector<std::string>& arguments,
                      const Files& expected) {
    const uint64_t seed = Seed();
    SCOPED_TRACE("VELL_CRASH_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    uint64_t reports = 0;
    uint64_t ms = 0;
    prepare();
    if (HasFatalFailure()) return;
    const std::string start = folder_.Path("start");
    fs::create_directories(start);
    std::vector<std::string> keep = {"cp", "-a"};
    for (const std::string& path : {Install(), Database(), Install() + ".manifest"}) {
      if (fs::exists(path)) keep.push_back(path);
    }
    keep.push_back(start + "/");
    ASSERT_EQ(RunProgram(keep, 30000), 0);
    Measure(arguments, reports, ms);
    std::vector<std::string> finish = arguments;
    finish.push_back("--verify");
    for (int iteration = 0; iteration < 4; ++iteration) {
      SCOPED_TRACE("iteration " + std::to_string(iteration));
      // Back as it was, in the install's own folder: the folder its database records,
      // whose unlisted files only it may remove.
      for (const fs::directory_entry& entry : fs::directory_iterator(Install())) fs::remove_all(entry.path());
      for (const std::string& path : {Database(), Install() + ".manifest"}) {
        fs::remove(path);
        fs::remove(path + "-journal");
      }
      ASSERT_EQ(RunProgram({"cp", "-a", start + "/install/.", Install() + "/"}, 30000), 0);
      for (const std::string& path : {Database(), Install() + ".manifest"}) {
        const std::string kept = start + "/" + fs::path(path).filename().string();
        if (fs::exists(kept)) {
          ASSERT_EQ(RunProgram({"cp", "-a", kept, path}, 30000), 0);
        }
      }
      const int kills = 1 + static_cast<int>(random() % 2);
      for (int kill = 0; kill < kills; ++kill) RunAndKill(arguments, random, reports, ms);
      const Outcome outcome = Run(finish);
      ASSERT_EQ(outcome.status, 0) << outcome.output;
      ExpectInstallIs(expected);
      ExpectDatabaseIntact();
    }
  }

  void RemoveInstall() {
    for (const std::string& path : {Install(), Database(), Install() + ".manifest"}) {
      fs::remove_all(path);
      fs::remove(path + "-journal");
    }
  }

  // The install folder `install` (Install() when empty) holds exactly `expected`.
  void ExpectInstallIs(const Files& expected, std::string install = {}) {
    if (install.empty()) install = Install();
    if (!fs::is_directory(install)) {
      ADD_FAILURE() << "there is no install folder";
      return;
    }
    Files found;
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
      if (entry.is_regular_file()) {
        found[fs::relative(entry.path(), install).generic_string()] = ReadText(entry.path());
      }
    }
    EXPECT_EQ(found.size(), expected.size());
    for (const auto& [path, content] : expected) {
      auto it = found.find(path);
      if (it == found.end()) {
        ADD_FAILURE() << path << " is missing";
      } else {
        EXPECT_TRUE(it->second == content) << path << " differs from the release";
      }
    }
  }

  void ExpectDatabaseIntact() {
    const std::string outputPath = folder_.Path("integrity.txt");
    fs::remove(outputPath);
    const int64_t status = RunProgram(
        {"sqlite3", Database(), ".output " + outputPath, "PRAGMA integrity_check;"}, 30000);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadText(outputPath), "ok\n");
  }

  static uint64_t Seed() {
    const char* given = std::getenv("VELL_CRASH_SEED");
    const uint64_t seed = given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device()();
    std::printf("crash test seed %llu (VELL_CRASH_SEED replays it)\n",
                static_cast<unsigned long long>(seed));
    return seed;
  }

  ScopedTemporaryFolder folder_{"vell-patch-command"};
  std::unique_ptr<NginxServer> server_;
  EvpPkeyPtr key_;
  int runs_ = 0;
  std::optional<mode_t> sharedMask_;  // the umask SharedFolder replaced
};

TEST_F(PatchCommandTest, InstallsUpdatesAndVerifiesWithAPemOrDerKey) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  Outcome installed = Run({a, Install(), PublicKeyPem()});
  ASSERT_EQ(installed.status, 0) << installed.output;
  ExpectInstallIs(ReleaseA());
  // The summary is the run's own account.
  EXPECT_NE(installed.output.find("wrote 11 files, deleted 0, kept 0; the install holds 11 files"),
            std::string::npos)
      << installed.output;
  EXPECT_NE(installed.output.find("Phases: set-up "), std::string::npos) << installed.output;

  Outcome updated = Run({b, Install(), PublicKeyDer(), "--verify"});
  ASSERT_EQ(updated.status, 0) << updated.output;
  ExpectInstallIs(ReleaseB());
  // bin/app, data/part2.bin, data/part9.bin and readme.txt; data/part7.bin goes.
  EXPECT_NE(updated.output.find("wrote 4 files, deleted 1, kept 7; the install holds 11 files"), std::string::npos)
      << updated.output;
  EXPECT_NE(updated.output.find("Verified: the install matches the release"), std::string::npos)
      << updated.output;
  EXPECT_GT(updated.reports, 0u);
  ExpectDatabaseIntact();

  // A plain run repairs too: files and a folder the release does not list go, and the
  // summary counts the files it removed with those the update deleted.
  fs::create_directories(Install() + "/stray");
  WriteText(Install() + "/stray.txt", "not in the release");
  WriteText(Install() + "/stray/notes.txt", "nor this");
  Outcome cleaned = Run({b, Install(), PublicKeyDer()});
  ASSERT_EQ(cleaned.status, 0) << cleaned.output;
  ExpectInstallIs(ReleaseB());
  EXPECT_FALSE(fs::exists(Install() + "/stray"));
  EXPECT_NE(cleaned.output.find("wrote 0 files, deleted 2, kept 11"), std::string::npos) << cleaned.output;
  EXPECT_NE(cleaned.output.find("0 missing, 0 changed, 2 extra files, 1 extra folders; repaired"), std::string::npos)
      << cleaned.output;

  // A changed file is found by --verify and put right by --repair, which also takes from
  // the install it made what the release does not list.
  std::ofstream(Install() + "/data/part3.bin", std::ios::binary | std::ios::app) << "extra";
  Outcome found = Run({b, Install(), PublicKeyDer(), "--skip-update", "--verify"});
  EXPECT_EQ(found.status, 1) << found.output;
  EXPECT_NE(found.output.find("verification: changed: data/part3.bin"), std::string::npos) << found.output;
  WriteText(Install() + "/data/stray.bin", "not in the release");
  Outcome repaired = Run({b, Install(), PublicKeyDer(), "--repair", "--verify"});
  ASSERT_EQ(repaired.status, 0) << repaired.output;
  ExpectInstallIs(ReleaseB());
}

// After a run cut short (its mark left beside the database), a verification without the
// update cannot believe what the database records of the files: it reads every file of the
// release and compares it with the release, so a whole install verifies, again and again,
// and a file changed with its size and time kept is named, alone. The mark stays, and the
// database keeps its records, until a run that writes into the install settles it.
TEST_F(PatchCommandTest, AVerificationAfterARunCutShortReadsTheFilesAndKeepsTheMark) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  ASSERT_EQ(Run({a, Install(), PublicKeyDer()}).status, 0);
  const std::string mark = Database() + ".unsynced";
  WriteText(mark, "");
  const std::vector<std::string> check = {a, Install(), PublicKeyDer(), "--skip-update", "--verify"};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("a whole install, check " + std::to_string(round));
    const Outcome outcome = RunProgramApart(check);
    EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
    EXPECT_NE(outcome.output.find("Verified: the install matches the release"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.errors.find("was left by a run cut short"), std::string::npos) << outcome.errors;
    EXPECT_EQ(outcome.errors.find("verification: "), std::string::npos) << outcome.errors;
    EXPECT_TRUE(fs::exists(mark));
  }
  // A byte changed, the file's size and time kept.
  const std::string changed = Install() + "/data/part3.bin";
  const fs::file_time_type time = fs::last_write_time(changed);
  std::string bytes = ReadText(changed);
  bytes[1000] = static_cast<char>(bytes[1000] ^ 0x5A);
  WriteText(changed, bytes);
  fs::last_write_time(changed, time);
  const Outcome found = RunProgramApart(check);
  EXPECT_EQ(found.status, 1) << found.output << found.errors;
  EXPECT_NE(found.errors.find("verification: changed: data/part3.bin\n"), std::string::npos) << found.errors;
  EXPECT_NE(found.errors.find("verification: 1 differences between the install and the release"), std::string::npos)
      << found.errors;
  EXPECT_EQ(found.output.find("Verified"), std::string::npos) << found.output;
  EXPECT_TRUE(fs::exists(mark));

  // A run that writes reads every file, puts the changed one right and settles the install.
  const Outcome settled = RunProgramApart({a, Install(), PublicKeyDer()});
  EXPECT_EQ(settled.status, 0) << settled.output << settled.errors;
  ExpectInstallIs(ReleaseA());
  EXPECT_FALSE(fs::exists(mark));
  const Outcome believed = RunProgramApart(check);
  EXPECT_EQ(believed.status, 0) << believed.output << believed.errors;
  EXPECT_NE(believed.output.find("Verified: the install matches the release"), std::string::npos) << believed.output;
  EXPECT_EQ(believed.errors.find("cut short"), std::string::npos) << believed.errors;
}

// The journal a transaction that deletes every file's record leaves beside the database at
// `path` while it is open, its header written as a commit writes it before it changes the
// file: what an update killed in the middle of a write leaves.
std::string HotJournalOf(const std::string& path) {
  const std::string copy = path + ".copy";
  fs::copy_file(path, copy);
  sqlite3* database = nullptr;
  EXPECT_EQ(sqlite3_open(copy.c_str(), &database), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(database,
                         "pragma synchronous=off; pragma journal_mode=delete; begin; delete from chunks; "
                         "delete from files;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string journal = ReadText(copy + "-journal");
  sqlite3_close(database);
  fs::remove(copy);
  // A journal whose first byte is 0 holds nothing to play back.
  EXPECT_TRUE(!journal.empty() && journal[0] != '\0');
  return journal;
}

// A verification without the update reads nothing from a database it cannot open, and
// changes nothing of it: after a run cut short (the journal and the mark an update killed
// in the middle left, or a damaged start and the mark) and where the database is damaged
// or lost without a mark, it says why the database is not read, reads the install's files
// and names only what differs from the release, and leaves the database, its journal and
// the mark as they were. The next run that writes settles the install, which then
// verifies from its database.
TEST_F(PatchCommandTest, AVerificationOfAnInstallWhoseDatabaseCannotBeReadReadsTheFilesAndChangesNothing) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  const std::string mark = Database() + ".unsynced";
  const std::string journal = Database() + "-journal";
  const auto Damage = [&] {
    std::fstream file(Database(), std::ios::in | std::ios::out | std::ios::binary);
    file.write("twenty-one bytes over", 21);
  };
  const struct {
    const char* what;
    std::function<void()> leave;
    bool marked;
    std::string said;
  } cases[] = {
      {"the journal and the mark of an update killed mid-write",
       [&] {
         WriteText(journal, HotJournalOf(Database()));
         WriteText(Database() + ".lock", "");
       },
       true, "cannot be read (The database wasn't closed cleanly)"},
      {"a damaged start and the mark", Damage, true, "cannot be read ("},
      {"a damaged start", Damage, false, "cannot be read ("},
      {"a lost database", [&] { fs::remove(Database()); }, false, "is not there"},
  };
  const std::vector<std::string> toB = {"changed: bin/app", "changed: data/part2.bin", "missing: data/part9.bin",
                                        "changed: readme.txt", "not in the release: data/part7.bin"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveInstall();
    fs::remove(mark);
    ASSERT_EQ(Run({a, Install(), PublicKeyDer()}).status, 0);
    c.leave();
    if (c.marked) WriteText(mark, "");
    const auto Beside = [&] {
      std::vector<std::string> found;
      for (const std::string& path : {Database(), journal, mark}) {
        found.push_back(fs::exists(path) ? path + ": " + ReadText(path) : path + " is not there");
      }
      return found;
    };
    const std::vector<std::string> before = Beside();
    const std::string said = "The patch database " + Database() + " " + c.said;

    const Outcome toOther = RunProgramApart({b, Install(), PublicKeyDer(), "--skip-update", "--verify"});
    EXPECT_EQ(toOther.status, 1) << toOther.output << toOther.errors;
    for (const std::string& difference : toB) {
      EXPECT_NE(toOther.errors.find("verification: " + difference + "\n"), std::string::npos) << toOther.errors;
    }
    EXPECT_NE(toOther.errors.find("verification: 5 differences between the install and the release"),
              std::string::npos)
        << toOther.errors;
    EXPECT_NE(toOther.errors.find(said), std::string::npos) << toOther.errors;
    EXPECT_EQ(toOther.errors.find("Rebuilding"), std::string::npos) << toOther.errors;
    EXPECT_EQ(toOther.errors.find("the install is unsettled") != std::string::npos, c.marked) << toOther.errors;

    const Outcome toSame = RunProgramApart({a, Install(), PublicKeyDer(), "--skip-update", "--verify"});
    EXPECT_EQ(toSame.status, 0) << toSame.output << toSame.errors;
    EXPECT_NE(toSame.output.find("Verified: the install matches the release"), std::string::npos) << toSame.output;
    EXPECT_EQ(toSame.errors.find("verification: "), std::string::npos) << toSame.errors;
    EXPECT_NE(toSame.errors.find(said), std::string::npos) << toSame.errors;
    EXPECT_TRUE(Beside() == before) << "the database, its journal or the mark changed";

    const Outcome settled = RunProgramApart({a, Install(), PublicKeyDer()});
    EXPECT_EQ(settled.status, 0) << settled.output << settled.errors;
    ExpectInstallIs(ReleaseA());
    EXPECT_FALSE(fs::exists(mark));
    const Outcome believed = RunProgramApart({a, Install(), PublicKeyDer(), "--skip-update", "--verify"});
    EXPECT_EQ(believed.status, 0) << believed.output << believed.errors;
    EXPECT_NE(believed.output.find("Verified: the install matches the release"), std::string::npos)
        << believed.output;
    EXPECT_EQ(believed.errors.find("The patch database"), std::string::npos) << believed.errors;
  }
}

// A member of the group that shares an install checks it: a verification without the
// update, and a run with --verify that finds nothing to do, write nothing into the install
// and leave no mark beside its database, so the owner's next run finds no run cut short
// and believes its database. After a run cut short, the member's check reads the files,
// and one private to root (0600) does not stop it: every other file is read, what differs
// is named, the file it could not read is named with why, and the check fails.
TEST_F(PatchCommandTest, AMembersCheckOfASharedInstallLeavesNoMarkAndReadsWhatItCan) {
  const struct group* users = ::getgrnam("users");
  if (!CanActAsOtherAccounts() || users == nullptr) GTEST_SKIP() << "needs root and a group \"users\"";
  const gid_t group = users->gr_gid;
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string install = SharedFolder(group) + "/install";
  const Outcome installed = RunProgramApart({a, install, PublicKeyDer()});
  ASSERT_EQ(installed.status, 0) << installed.errors;
  const std::string mark = install + ".patchdb.unsynced";
  const struct {
    const char* what;
    std::vector<std::string> arguments;
  } cases[] = {
      {"a verification without the update", {a, install, PublicKeyDer(), "--skip-update", "--verify"}},
      {"a run with --verify that finds nothing to do", {a, install, PublicKeyDer(), "--verify"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome checked = RunProgramAs(kStrangerId, group, c.arguments);
    EXPECT_EQ(checked.status, 0) << checked.output << checked.errors;
    EXPECT_NE(checked.output.find("Verified: the install matches the release"), std::string::npos)
        << checked.output;
    EXPECT_FALSE(fs::exists(mark)) << "the member's run left its mark";
    const Outcome next = RunProgramApart({a, install, PublicKeyDer(), "--verify"});
    EXPECT_EQ(next.status, 0) << next.output << next.errors;
    EXPECT_EQ(next.errors.find("cut short"), std::string::npos) << next.errors;
    EXPECT_EQ(next.output.find("differed from its database"), std::string::npos) << next.output;
  }

  WriteText(mark, "");
  ASSERT_EQ(::chmod((install + "/data/part3.bin").c_str(), 0600), 0);
  {
    std::fstream damaged(install + "/data/part5.bin", std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(100);
    damaged.write("damaged", 7);
  }
  const Outcome checked = RunProgramAs(kStrangerId, group, {a, install, PublicKeyDer(), "--skip-update", "--verify"});
  EXPECT_EQ(checked.status, 1) << checked.output << checked.errors;
  EXPECT_NE(checked.errors.find("verification: changed: data/part5.bin\n"), std::string::npos) << checked.errors;
  EXPECT_NE(checked.errors.find("verification: could not be read: data/part3.bin (Error opening it: "),
            std::string::npos)
      << checked.errors;
  EXPECT_NE(checked.errors.find("verification: 2 differences between the install and the release"),
            std::string::npos)
      << checked.errors;
  EXPECT_EQ(checked.output.find("Verified"), std::string::npos) << checked.output;
}

// Root repairs an install that a member of its group wrote. Each file ends with the
// permissions a fresh install gives it: one that has them already stays the member's; one
// of the member's with others is replaced by a copy that has them, where the group could
// have replaced it itself; one in a folder that only root may write, which the group
// could have put where it stands, keeps its own, and the run then ends non-zero naming
// that folder, never saying that the install verified. Once that folder is the group's
// again, the repair gives that file its permissions too, and verifies.
TEST_F(PatchCommandTest, ARootRepairOfAnInstallAMemberWroteGivesEachFileAFreshInstallsPermissions) {
  const struct group* users = ::getgrnam("users");
  if (!CanActAsOtherAccounts() || users == nullptr) GTEST_SKIP() << "needs root and a group \"users\"";
  const gid_t group = users->gr_gid;
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string install = SharedFolder(group) + "/install";
  const Outcome written = RunProgramAs(kStrangerId, group, {a, install, PublicKeyDer()});
  ASSERT_EQ(written.status, 0) << written.output << written.errors;
  const auto Stat = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
  };
  // The mode a file root makes there gets, as the system gives it.
  const std::string probe = install + "/data/probe";
  const int made = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(made, 0);
  ::close(made);
  const mode_t fresh = Stat(probe).st_mode & 07777;
  fs::remove(probe);
  ASSERT_NE(fresh, 0600u);
  const std::string replaced = install + "/data/part1.bin";
  const std::string kept = install + "/data/deep/table.bin";
  const std::string untouched = install + "/data/part2.bin";
  ASSERT_EQ(Stat(untouched).st_mode & 07777, fresh);
  const auto Restrict = [&] {
    return ::chmod(replaced.c_str(), 0600) == 0 && ::chmod(kept.c_str(), 0600) == 0 ? 0 : 1;
  };
  ASSERT_EQ(RunAsAccount(kStrangerId, group, Restrict), 0);
  const std::string deep = install + "/data/deep";
  ASSERT_EQ(::chown(deep.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);

  const std::vector<std::string> repair = {a, install, PublicKeyDer(), "--repair", "--verify"};
  const Outcome partly = RunProgramApart(repair);
  EXPECT_EQ(partly.status, 1) << partly.output << partly.errors;
  EXPECT_EQ(partly.output.find("Verified"), std::string::npos) << partly.output;
  const std::string last = LastLine(partly.errors);
  EXPECT_NE(last.find("Nothing is written into " + deep + ": it is root's"), std::string::npos) << partly.errors;
  EXPECT_NE(partly.errors.find("Error giving file data/deep/table.bin the release's permissions"), std::string::npos)
      << partly.errors;
  EXPECT_EQ(partly.errors.find("data/part1.bin"), std::string::npos) << partly.errors;
  EXPECT_EQ(Stat(replaced).st_uid, 0u);
  EXPECT_EQ(Stat(replaced).st_mode & 07777, fresh);
  EXPECT_EQ(Stat(untouched).st_uid, kStrangerId) << "a file with a fresh install's mode is left as it is";
  EXPECT_EQ(Stat(kept).st_uid, kStrangerId);
  EXPECT_EQ(Stat(kept).st_mode & 07777, 0600u);
  ExpectInstallIs(ReleaseA(), install);

  // The folder the member's again, as its run made it: the group's to write.
  ASSERT_EQ(::chown(deep.c_str(), kStrangerId, group), 0);
  ASSERT_EQ(::chmod(deep.c_str(), 02775), 0);
  const Outcome whole = RunProgramApart(repair);
  EXPECT_EQ(whole.status, 0) << whole.output << whole.errors;
  EXPECT_NE(whole.output.find("Verified: the install matches the release"), std::string::npos) << whole.output;
  EXPECT_EQ(whole.errors.find("Error giving file"), std::string::npos) << whole.errors;
  EXPECT_EQ(Stat(kept).st_mode & 07777, fresh);
  ExpectInstallIs(ReleaseA(), install);
}

// A lost patch database records no install folder: the runs put the release's files in
// place but remove nothing else, and say so last, naming what they left and the way to
// take the folder back (`patch --repair`), never that the install was repaired. A run
// with --verify fails, as the verification finds what was left; --repair takes the
// folder, removes what the release does not list, and records it.
TEST_F(PatchCommandTest, ALostDatabaseLeavesWhatTheReleaseDoesNotListAndSaysHowToClaimTheFolder) {
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_EQ(Run({b, Install(), PublicKeyDer()}).status, 0);
  fs::create_directories(Install() + "/saves");
  WriteText(Install() + "/saves/a.sav", "a save");
  WriteText(Install() + "/stray.txt", "not in the release");
  fs::remove(Database());

  const std::string left = "patch: left 2 files and 1 folder that the release does not list in " + Install() +
                           " (saves/a.sav, stray.txt, saves/): its patch database " + Database() +
                           " records no install folder";
  // The first run records the release's files, which the lost database did not.
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    int64_t status;
    const char* unrecorded;
  } cases[] = {
      {"a plain run", {b, Install(), PublicKeyDer()}, 0, ", 11 of the release's files not recorded"},
      {"a run with --verify", {b, Install(), PublicKeyDer(), "--verify"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = RunProgramApart(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.output << outcome.errors;
    // The summary agrees with what was left: extra is what the release does not list;
    // its own files, which the lost database did not record, are counted apart.
    EXPECT_NE(outcome.output.find("The install differed from its database before the run: 0 missing, 0 changed, 2 "
                                  "extra files, 1 extra folders" +
                                  std::string(c.unrecorded) +
                                  "; the release's files were put right, the rest was left (below)"),
              std::string::npos)
        << outcome.output;
    // What was left is the last word of a run that succeeds; a verification that fails
    // ends with its count, after the line of what was left.
    const std::string last = LastLine(outcome.errors);
    const size_t leftAt = outcome.errors.find(left);
    ASSERT_NE(leftAt, std::string::npos) << outcome.errors;
    const std::string leftLine = outcome.errors.substr(leftAt, outcome.errors.find('\n', leftAt) - leftAt);
    if (c.status == 0) {
      EXPECT_EQ(last, leftLine) << outcome.errors;
    } else {
      EXPECT_TRUE(last.starts_with("verification: ")) << outcome.errors;
    }
    EXPECT_NE(leftLine.find("`patch --repair` on this folder"), std::string::npos) << leftLine;
    EXPECT_EQ((outcome.output + outcome.errors).find("repaired"), std::string::npos) << outcome.output << outcome.errors;
    EXPECT_EQ(ReadText(Install() + "/saves/a.sav"), "a save");
    EXPECT_EQ(ReadText(Install() + "/stray.txt"), "not in the release");
  }

  const Outcome claimed = RunProgramApart({b, Install(), PublicKeyDer(), "--repair", "--verify"});
  EXPECT_EQ(claimed.status, 0) << claimed.output << claimed.errors;
  ExpectInstallIs(ReleaseB());
  EXPECT_FALSE(fs::exists(Install() + "/saves"));
  WriteText(Install() + "/stray.txt", "not in the release");
  const Outcome plain = RunProgramApart({b, Install(), PublicKeyDer(), "--verify"});
  EXPECT_EQ(plain.status, 0) << plain.output << plain.errors;
  EXPECT_NE(plain.output.find("Verified: the install matches the release"), std::string::npos) << plain.output;
  ExpectInstallIs(ReleaseB());
}

// The file system that holds an install and its database given a new identity, nothing
// moved (the unmounted ext4 given a new UUID, as the system shows it): the database's
// record no longer matches where it lies. An update leaves what the release drops and
// says so last, naming what differs (the file system) and how the folder is taken back
// (`patch --repair`), never that the database records no folder; the repair then takes
// it and removes what was left. Skipped where the machine cannot mount or retag it.
TEST_F(PatchCommandTest, ARecordOfAnotherFileSystemSaysLastWhatDiffersAndHowToSettleIt) {
  PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  const std::string disk = folder_.Path("disk");
  const std::string image = folder_.Path("disk.img");
  fs::create_directories(disk);
  LoopFileSystem loop(mounts, image, disk, 64);
  if (!loop.Refusal().empty()) GTEST_SKIP() << loop.Refusal();
  const std::string install = disk + "/install";
  const std::string database = install + ".patchdb";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_EQ(RunProgramApart({a, install, PublicKeyDer()}).status, 0);
  // The file system's identity as the system reports it, before and after.
  const auto Identity = [&] {
    struct statfs system {};
    EXPECT_EQ(::statfs(disk.c_str(), &system), 0);
    std::string bytes(sizeof system.f_fsid, '\0');
    std::memcpy(bytes.data(), &system.f_fsid, bytes.size());
    return bytes;
  };
  const std::string before = Identity();
  ASSERT_TRUE(mounts.Unmount(disk)) << mounts.Refusal();
  if (RunProgram({"tune2fs", "-U", "random", image}, 60000) != 0) GTEST_SKIP() << "tune2fs cannot retag the image";
  ASSERT_TRUE(loop.Mount(image, disk)) << loop.Refusal();
  ASSERT_NE(Identity(), before) << "the file system kept its identity";

  const Outcome updated = RunProgramApart({b, install, PublicKeyDer()});
  EXPECT_EQ(updated.status, 0) << updated.output << updated.errors;
  EXPECT_TRUE(fs::exists(install + "/data/part7.bin"));
  const std::string last = LastLine(updated.errors);
  EXPECT_TRUE(last.starts_with("patch: left 1 file that the release does not list in " + install +
                               " (data/part7.bin): the record of the install folder in its patch database " +
                               database + " does not match where the database lies now, as the file system of the "
                               "database's folder is not the one the record names"))
      << updated.errors;
  EXPECT_NE(last.find("`patch --repair` on this folder"), std::string::npos) << last;
  EXPECT_EQ(updated.errors.find("records no install folder"), std::string::npos) << updated.errors;
  EXPECT_EQ(updated.errors.find("lay in another folder"), std::string::npos) << updated.errors;

  const Outcome repaired = RunProgramApart({b, install, PublicKeyDer(), "--repair", "--verify"});
  EXPECT_EQ(repaired.status, 0) << repaired.output << repaired.errors;
  ExpectInstallIs(ReleaseB(), install);
}

// A copy of a btrfs mounted beside its original has another identity for as long as it
// stays mounted (the system shows it: its statfs identity differs from the original's),
// and its own again once it is mounted alone. A repair of the install on the copy
// meanwhile records it by its device number, as it would a file system without a lasting
// identity: the update once the copy is mounted alone at that number takes the folder for
// the install's own and removes what the release drops. Skipped where the machine cannot
// mount a copy beside its original, or does not give it that number again.
TEST_F(PatchCommandTest, ARepairOnABtrfsCopyMountedBesideItsOriginalRecordsNoPassingIdentity) {
  PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  const std::string original = folder_.Path("original");
  const std::string copy = folder_.Path("copy");
  const std::string image = folder_.Path("original.img");
  const std::string copied = folder_.Path("copy.img");
  fs::create_directories(original);
  fs::create_directories(copy);
  LoopFileSystem loop(mounts, image, original, 160, LoopFileSystem::Type::kBtrfs);
  if (!loop.Refusal().empty()) GTEST_SKIP() << loop.Refusal();
  const std::string install = copy + "/install";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_EQ(RunProgramApart({a, original + "/install", PublicKeyDer()}).status, 0);
  ASSERT_TRUE(loop.UnmountOnceLetGo(original)) << loop.Refusal();
  ASSERT_TRUE(loop.CopyImage(copied));
  ASSERT_TRUE(loop.Mount(image, original)) << loop.Refusal();
  if (!loop.Mount(copied, copy)) GTEST_SKIP() << "no copy is mounted beside its original here: " << loop.Refusal();
  const auto Identity = [](const std::string& at) {
    struct statfs system {};
    EXPECT_EQ(::statfs(at.c_str(), &system), 0);
    std::string bytes(sizeof system.f_fsid, '\0');
    std::memcpy(bytes.data(), &system.f_fsid, bytes.size());
    return bytes;
  };
  const std::string lasting = Identity(original);
  if (Identity(copy) == lasting) GTEST_SKIP() << "the copy mounted beside its original has the original's identity";
  struct stat beside {};
  ASSERT_EQ(::stat(copy.c_str(), &beside), 0);
  const Outcome repaired = RunProgramApart({a, install, PublicKeyDer(), "--repair"});
  ASSERT_EQ(repaired.status, 0) << repaired.output << repaired.errors;

  ASSERT_TRUE(loop.UnmountOnceLetGo(copy)) << loop.Refusal();
  ASSERT_TRUE(loop.UnmountOnceLetGo(original)) << loop.Refusal();
  bool same = false;
  ASSERT_TRUE(loop.MountAtDeviceNumber(copied, copy, beside.st_dev, folder_.Path("holder"), same)) << loop.Refusal();
  if (!same) GTEST_SKIP() << "the system gave the copy mounted alone another device number";
  ASSERT_EQ(Identity(copy), lasting) << "the copy mounted alone has not the original's identity back";
  const Outcome updated = RunProgramApart({b, install, PublicKeyDer(), "--verify"});
  EXPECT_EQ(updated.status, 0) << updated.output << updated.errors;
  ExpectInstallIs(ReleaseB(), install);
}

// A first install cut short while it replaced the manifest copy leaves the new file beside
// the install ("<install>.manifest.tmp-" and six letters or digits, this account's own,
// unlinked names aside): the next run removes it; a file of another name stays.
TEST_F(PatchCommandTest, ATemporaryFileAnEarlierRunLeftBesideTheInstallGoes) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string left = Install() + ".manifest.tmp-Q7rT2x";
  const std::string other = Install() + ".manifest.tmp-kept";
  WriteText(left, std::string(96 << 10, 'm'));
  fs::permissions(left, fs::perms(0600));
  WriteText(other, "not the run's");
  const Outcome outcome = RunProgramApart({a, Install(), PublicKeyDer(), "--verify"});
  EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(ReadText(other), "not the run's");
  ExpectInstallIs(ReleaseA());
}

// A release cut into other chunks than the one installed, its files the same, is no
// damage of the install: the update says nothing of the kind, reads the files to cut
// them as the release does, and fetches only the manifest; the install then verifies.
TEST_F(PatchCommandTest, AReleaseCutOtherwiseIsNoDamageOfTheInstall) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const Release recut = BuildRelease(ReleaseA(), key_.get(), 8192);
  const std::string b = PublishRelease(*server_, "recut", recut);
  ASSERT_EQ(Run({a, Install(), PublicKeyDer()}).status, 0);
  const Outcome outcome = RunProgramApart({b, Install(), PublicKeyDer(), "--verify"});
  EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
  ExpectInstallIs(ReleaseA());
  EXPECT_EQ(outcome.output.find("differed from its database"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("The release cuts 11 files otherwise than the install's database records them"),
            std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find(" for 0 B changed; wrote 0 files, deleted 0, kept 11"), std::string::npos)
      << outcome.output;
  // The manifest, as its two-range answer frames it, and no bundle.
  std::smatch fetched;
  ASSERT_TRUE(std::regex_search(outcome.output, fetched, std::regex("fetched ([0-9.]+) KiB for"))) << outcome.output;
  EXPECT_LT(std::stod(fetched[1]) * 1024, static_cast<double>(recut.manifestFile.size() + 1024)) << outcome.output;
  EXPECT_NE(outcome.output.find("Verified: the install matches the release"), std::string::npos) << outcome.output;
}

// A run that stops before the update (--skip-update) brings nothing to the release: its
// summary says what the install's database records, nothing on a new folder.
TEST_F(PatchCommandTest, ASkippedUpdateSaysWhatTheInstallsDatabaseRecords) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const struct {
    const char* what;
    bool installFirst;
    std::string says;
  } cases[] = {
      {"a new folder", false, "no update (--skip-update): the install's database records 0 files, 0 B"},
      {"an install of the release", true, "no update (--skip-update): the install's database records 11 files, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveInstall();
    if (c.installFirst) {
      ASSERT_EQ(Run({a, Install(), PublicKeyDer()}).status, 0);
    }
    const Outcome outcome = RunProgramApart({a, Install(), PublicKeyDer(), "--skip-update"});
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("the install holds"), std::string::npos) << outcome.output;
  }
}

// A run for the release whose manifest the install keeps takes the manifest from that
// copy and never reads the manifest URL: it passes, --verify too, whatever the URL gives
// (404, an unknown host, a missing file, a damaged manifest), and says that the URL was
// not read. The same URLs fail an install at another release, which reads them.
TEST_F(PatchCommandTest, ARunForTheReleaseTheInstallIsAtSaysThatTheManifestUrlWasNotRead) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  const std::string name = a.substr(a.rfind('/') + 1);  // <release ID>.manifest
  const std::string release = name.substr(0, name.find('.'));
  const std::string damaged = "damaged/manifests/" + name;
  std::string bytes = ReadText(server_->DocumentRoot() + "/a/manifests/" + name);
  bytes[bytes.size() / 2] ^= 0x5A;
  server_->WriteFile(damaged, bytes);
  ASSERT_EQ(Run({a, Install(), PublicKeyDer()}).status, 0);
  const std::string other = folder_.Path("other");
  ASSERT_EQ(Run({b, other, PublicKeyDer()}).status, 0);
  const struct {
    const char* what;
    std::string url;
    bool failsElsewhere;  // (an unknown host is retried for minutes before it fails)
  } cases[] = {
      {"a URL that gives 404", server_->HttpUrl("/nowhere/manifests/" + name), true},
      {"an unknown host", "http://no-such-host.invalid/manifests/" + name, false},
      {"a missing file", "file://" + folder_.Path("nowhere/manifests/" + name), true},
      {"a damaged manifest", server_->HttpUrl("/" + damaged), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.failsElsewhere) {
      // The URL is no release's: an install at another release reads it, and fails.
      const Outcome elsewhere = RunProgramApart({c.url, other, PublicKeyDer(), "--skip-update", "--verify"});
      EXPECT_EQ(elsewhere.status, 1) << elsewhere.errors;
      EXPECT_EQ(elsewhere.output.find("was not read"), std::string::npos) << elsewhere.output;
    }
    const std::string notRead = "the manifest URL " + c.url + " was not read and nothing was fetched";
    const struct {
      std::vector<std::string> options;
      std::string says;
    } runs[] = {
        {{"--skip-update", "--verify"},
         "The install's local copy of the manifest " + Install() + ".manifest holds release " + release + ", so " +
             notRead},
        {{}, "The install is at release " + release + ", whose manifest it keeps in " + Install() + ".manifest, so " +
                 notRead},
    };
    for (const auto& run : runs) {
      std::vector<std::string> arguments = {c.url, Install(), PublicKeyDer()};
      arguments.insert(arguments.end(), run.options.begin(), run.options.end());
      const Outcome outcome = RunProgramApart(arguments);
      EXPECT_EQ(outcome.status, 0) << outcome.errors;
      EXPECT_NE(outcome.output.find(run.says), std::string::npos) << outcome.output;
    }
  }
  ExpectInstallIs(ReleaseA());
}

// The install's local copy of the manifest is a cache: one that cannot be used (damaged,
// cut short, larger than any manifest) is named in a warning that says it is the local
// copy and that the manifest is fetched anew, and the run fetches it, puts the copy right
// and succeeds.
TEST_F(PatchCommandTest, AnUnusableLocalCopyOfTheManifestIsNamedAndFetchedAnew) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string copy = Install() + ".manifest";
  ASSERT_EQ(Run({a, Install(), PublicKeyDer()}).status, 0);
  const std::string served = ReadText(copy);
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::string why;
  } cases[] = {
      {"damaged", [&] { WriteText(copy, "VMAN damaged"); }, "Error reading manifest: Truncated manifest header"},
      {"cut short", [&] { WriteText(copy, served.substr(0, served.size() - 100)); },
       "Error reading manifest: Invalid 156-byte digital signature: "},
      {"larger than any manifest", [&] { fs::resize_file(copy, (64 << 20) + 1); },
       "Manifest file too large at 67108865 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    ASSERT_NE(ReadText(copy), served);
    const Outcome outcome = RunProgramApart({a, Install(), PublicKeyDer()});
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_NE(outcome.errors.find("The local copy of the release manifest " + copy +
                                  " cannot be used, so the manifest is fetched anew from " + a + ": " + c.why),
              std::string::npos)
        << outcome.errors;
    EXPECT_EQ(outcome.output.find("was not read"), std::string::npos) << outcome.output;
    EXPECT_TRUE(ReadText(copy) == served) << "the copy is put right";
  }
  ExpectInstallIs(ReleaseA());
}

// --verify without the update compares the install with the release as well as with its
// database: an install of another release, one a run left with none of the release's
// files, and one whose files the release cuts otherwise (which only --repair reads) are
// not the release; each difference is named and the run exits 1.
TEST_F(PatchCommandTest, AVerificationWithoutTheUpdateComparesTheInstallWithTheRelease) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  const std::string recut = PublishRelease(*server_, "recut", BuildRelease(ReleaseA(), key_.get(), 8192));
  const struct {
    const char* what;
    bool installA;
    std::vector<std::string> arguments;
    int64_t status;
    std::vector<std::string> named;
  } cases[] = {
      {"the release installed", true, {a, Install(), PublicKeyDer(), "--skip-update", "--verify"}, 0, {}},
      {"another release installed",
       true,
       {b, Install(), PublicKeyDer(), "--skip-update", "--verify"},
       1,
       {"changed: bin/app", "changed: data/part2.bin", "missing: data/part9.bin", "changed: readme.txt",
        "not in the release: data/part7.bin"}},
      {"nothing installed",
       false,
       {a, Install(), PublicKeyDer(), "--skip-update", "--verify"},
       1,
       {"missing: bin/app", "missing: data/deep/table.bin", "missing: readme.txt"}},
      {"a release cut otherwise",
       true,
       {recut, Install(), PublicKeyDer(), "--skip-update", "--verify"},
       1,
       {"cut otherwise than the release, so its contents are not compared (--repair reads them): bin/app"}},
      {"a release cut otherwise, read by --repair",
       true,
       {recut, Install(), PublicKeyDer(), "--repair", "--skip-update", "--verify"},
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveInstall();
    if (c.installA) {
      ASSERT_EQ(Run({a, Install(), PublicKeyDer()}).status, 0);
    }
    const Outcome outcome = RunProgramApart(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.output << outcome.errors;
    for (const std::string& difference : c.named) {
      EXPECT_NE(outcome.errors.find("verification: " + difference + "\n"), std::string::npos) << outcome.errors;
    }
    EXPECT_EQ(outcome.output.find("Verified: the install matches the release") != std::string::npos, c.status == 0)
        << outcome.output;
    EXPECT_EQ(outcome.errors.find(" differences between the install and the release") != std::string::npos,
              c.status != 0)
        << outcome.errors;
  }
}

// The folders the user named are held from the start: the folder of the database and the
// manifest swapped for a link to another while the run goes leads nothing there, and the
// run keeps writing in the folder it holds.
TEST_F(PatchCommandTest, AFolderNamedSwappedForALinkDuringTheRunGetsNothing) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string meta = folder_.Path("meta");
  const std::string elsewhere = folder_.Path("elsewhere");
  fs::create_directories(meta);
  fs::create_directories(elsewhere);
  std::atomic<bool> swapped{false};
  Launcher::PatchCommandHooks hooks;
  hooks.onProgress = [&](const PatchProgress::ProgressState&) {
    if (swapped.exchange(true)) return;
    fs::rename(meta, meta + "-held");
    fs::create_directory_symlink(elsewhere, meta);
  };
  const int status = Launcher::RunPatchCommand(
      {a, Install(), PublicKeyDer(), "--database", meta + "/x.patchdb", "--manifest-file", meta + "/x.manifest"},
      hooks);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_regular_file(meta + "-held/x.patchdb"));
  EXPECT_TRUE(fs::is_regular_file(meta + "-held/x.manifest"));
  ExpectInstallIs(ReleaseA());
}

TEST_F(PatchCommandTest, RefusalsExitNonZeroWithTheFailureText) {
  const std::string good = Publish("a", ReleaseA(), key_.get());
  EvpPkeyPtr otherKey = GenerateKey(KeyKind::kRsa2048);
  const std::string otherSigned = Publish("other", ReleaseB(), otherKey.get());
  const std::string notHex = server_->HttpUrl("/a/manifests/release.manifest");
  WriteText(folder_.Path("not-a-key.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  // Keys that check no manifest: of other types, and an RSA key too small to trust.
  EvpPkeyPtr ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed25519);
  ASSERT_TRUE(WritePublicKeyDer(ed25519.get(), folder_.Path("ed25519.der")));
  ASSERT_TRUE(WritePublicKeyDer(GenerateKey(KeyKind::kEcP256).get(), folder_.Path("ec.der")));
  ASSERT_TRUE(WritePublicKeyDer(GenerateKey(KeyKind::kRsa1024).get(), folder_.Path("rsa1024.der")));
  // Things that are no key file, refused before a byte of them is read: a folder, a
  // pipe nobody writes to, an endless device, a gigabyte.
  fs::create_directories(folder_.Path("key-folder"));
  ASSERT_EQ(mkfifo(folder_.Path("key-pipe").c_str(), 0600), 0);
  WriteText(folder_.Path("huge.der"), "");
  fs::resize_file(folder_.Path("huge.der"), 1ull << 30);
  // Messages show no more than the first 200 characters of an argument.
  const std::string longOption = "--" + std::string(5000, 'o');
  const std::string longUrl = "http://127.0.0.1/" + std::string(5000, 'u') + "/latest.manifest";
  struct Case {
    std::vector<std::string> arguments;
    int64_t status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "<public key file>"},
      {{}, 2, "expected a manifest URL, an install folder and a public key file"},
      {{good, Install()}, 2, "expected a manifest URL"},
      {{good, Install(), PublicKeyDer(), "--bogus"}, 2, "unknown option --bogus"},
      {{good, Install(), folder_.Path("missing.der")}, 2, "Cannot read the public key file"},
      {{good, Install(), folder_.Path("not-a-key.pem")}, 2,
       "not-a-key.pem is not an RSA public key (it holds no public key in DER or PEM form)\n"},
      {{good, Install(), folder_.Path("ed25519.der")}, 2,
       "ed25519.der is not an RSA public key (it holds a key of type ED25519)\n"},
      {{good, Install(), folder_.Path("ec.der")}, 2, "ec.der is not an RSA public key (it holds a key of type EC)\n"},
      {{good, Install(), folder_.Path("rsa1024.der")}, 2,
       "rsa1024.der holds an RSA key of 1024 bits, and release manifests are signed with RSA keys of at least 2048 "
       "bits\n"},
      {{good, Install(), folder_.Path("key-folder")}, 2, "key-folder is a folder"},
      {{good, Install(), folder_.Path("key-pipe")}, 2, "key-pipe is not a regular file but a pipe, a device or a socket"},
      {{good, Install(), "/dev/zero"}, 2, "/dev/zero is not a regular file but a pipe, a device or a socket"},
      {{good, Install(), folder_.Path("huge.der")}, 2, "huge.der holds 1073741824 bytes, more than a key file's 65536"},
      {{otherSigned, Install(), PublicKeyDer()}, 1, "the manifest was signed with another key than the public key"},
      {{notHex, Install(), PublicKeyDer()}, 2, "Unable to determine release ID from URL"},
      {{"ftp://127.0.0.1/a/manifests/00AB.manifest", Install(), PublicKeyDer()}, 2,
       "is neither http, https nor file://"},
      {{good, Install(), PublicKeyDer(), longOption}, 2, "unknown option --ooo"},
      {{longUrl, Install(), PublicKeyDer()}, 2, "(5033 characters): Not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? std::string("no arguments") : c.arguments.back().substr(0, 100));
    // A run that read from the pipe or the endless device would not end, and its status
    // would not be the one expected.
    const Outcome outcome = Run(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    EXPECT_NE(outcome.output.find(c.text), std::string::npos) << outcome.output.substr(0, 2000);
    EXPECT_EQ(outcome.output.find(std::string(201, 'o')), std::string::npos);
    EXPECT_EQ(outcome.output.find(std::string(201, 'u')), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(Install() + "/readme.txt"));
}

// A shared install is every member's: root installs a game into a folder its group may
// write (setgid, with a default access list where the file system keeps one), members
// update it in turn, whoever wrote last, and root's later run back to the first release
// removes what the second added. Each verifies. An account outside the group is stopped
// before it changes anything, its last line naming the group.
TEST_F(PatchCommandTest, ASharedInstallIsEveryMembersToUpdateAndRootsToRollBack) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const std::string shared = folder_.Path("shared");
  bool withAccessList = false;
  ASSERT_TRUE(MakeSharedFolder(shared, *users, withAccessList));
  const mode_t previousMask = umask(withAccessList ? 022 : 002);
  const std::string game = shared + "/game";
  const auto ExpectGame = [&](const Files& expected) {
    Files found;
    for (const auto& entry : fs::recursive_directory_iterator(game)) {
      if (entry.is_regular_file()) found[fs::relative(entry.path(), game).generic_string()] = ReadText(entry.path());
    }
    EXPECT_TRUE(found == expected) << "the install is not the release";
  };
  const struct {
    const char* who;
    uid_t account;  // 0: root
    const std::string& release;
    const Files expected;
  } runs[] = {
      {"root installs", 0, a, ReleaseA()},
      {"member A updates", kStrangerId, b, ReleaseB()},
      {"member B updates", kSecondStrangerId, b, ReleaseB()},
      {"root goes back", 0, a, ReleaseA()},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.who);
    const std::vector<std::string> arguments = {run.release, game, PublicKeyDer(), "--verify"};
    const Outcome outcome = run.account == 0 ? RunProgramApart(arguments) : RunProgramAs(run.account, *users, arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_NE(outcome.output.find("Verified: the install matches the release"), std::string::npos) << outcome.output;
    ExpectGame(run.expected);
    EXPECT_FALSE(fs::exists(game + ".patchdb.unsynced"));
  }

  std::map<std::string, std::string> before;
  for (const auto& entry : fs::recursive_directory_iterator(shared)) {
    before[entry.path().string()] = entry.is_regular_file() ? ReadText(entry.path()) : "";
  }
  // An update, and a check that writes nothing into the install, which still takes the
  // install's lock beside the database (made there, and gone once the run ends).
  const std::string lock = "patch failed: Cannot lock the install " + game + ": Cannot make or replace the lock file " +
                           game + ".patchdb.lock: its folder " + shared +
                           " is root's (group users, mode 2775), and this account is not in the group users that "
                           "may write it";
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::string lastLine;
  } outsiders[] = {
      {"an update", {},
       "patch failed: Cannot write the patch database " + game +
           ".patchdb: it is root's (group users, mode 0664), and this account is not in the group users that may "
           "write it"},
      {"a check without the update", {"--skip-update"}, lock},
      {"a verification without the update", {"--skip-update", "--verify"}, lock},
  };
  for (const auto& run : outsiders) {
    SCOPED_TRACE(run.what);
    std::vector<std::string> arguments = {b, game, PublicKeyDer()};
    arguments.insert(arguments.end(), run.options.begin(), run.options.end());
    const Outcome outside = RunProgramAs(kSecondStrangerId, kSecondStrangerId, arguments);
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(LastLine(outside.errors), run.lastLine) << outside.errors;
  }
  std::map<std::string, std::string> after;
  for (const auto& entry : fs::recursive_directory_iterator(shared)) {
    after[entry.path().string()] = entry.is_regular_file() ? ReadText(entry.path()) : "";
  }
  EXPECT_TRUE(after == before) << "the run outside the group changed the install";
  umask(previousMask);
}

// Whichever member wrote the database last, every member and root go on with it. Root
// installs release a into a folder of the group's; member A's update is cut short (the
// journal of a transaction that was rewriting the database stays, with the run's mark,
// A's files that the group may write); member B's update recovers from it and ends at the
// release. The database is then as B's run leaves it where it has to make it anew (after a
// cut that tore it): B's file that the group may write. Then A's update and root's repair
// end at the release. The members are accounts of the database that run with the groups
// it gives them: A by the group's member list, B by its primary group.
TEST_F(PatchCommandTest, AnyMembersRebuildOfTheDatabaseLeavesOneEveryMemberAndRootGoOnWith) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  constexpr uid_t kMemberA = 48651;
  constexpr uid_t kMemberB = 48652;
  constexpr gid_t kPlayers = 48650;
  const TestAccounts accounts(folder_.Path(), {{"vellmembera", kMemberA, kMemberA}, {"vellmemberb", kMemberB, kPlayers}},
                              {{"vellplayers", kPlayers, {"vellmembera"}}});
  if (!accounts.Refusal().empty()) GTEST_SKIP() << accounts.Refusal();
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  const std::string game = SharedFolder(kPlayers) + "/game";
  const std::string database = game + ".patchdb";
  ASSERT_EQ(RunProgramApart({a, game, PublicKeyDer()}).status, 0);

  const std::string journal = HotJournalOf(database);
  for (const auto& [path, bytes] : {std::pair<std::string, std::string>{database + "-journal", journal},
                                    {database + ".unsynced", ""}}) {
    WriteText(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), kMemberA, kPlayers), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  }
  const Outcome rebuilt = RunProgramAsMember(kMemberB, kPlayers, {b, game, PublicKeyDer()});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.errors;
  ExpectInstallIs(ReleaseB(), game);
  // A journal that could be played back keeps the file whose it was; one made anew by B
  // is B's.
  ASSERT_EQ(::chown(database.c_str(), kMemberB, kPlayers), 0);
  ASSERT_EQ(::chmod(database.c_str(), 0664), 0);

  const struct {
    const char* who;
    uid_t account;  // 0: root
    std::vector<std::string> options;
  } runs[] = {
      {"member A updates", kMemberA, {"--verify"}},
      {"root repairs", 0, {"--repair", "--verify"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.who);
    std::vector<std::string> arguments = {b, game, PublicKeyDer()};
    arguments.insert(arguments.end(), run.options.begin(), run.options.end());
    const Outcome outcome =
        run.account == 0 ? RunProgramApart(arguments) : RunProgramAsMember(run.account, kMemberA, arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    ExpectInstallIs(ReleaseB(), game);
    EXPECT_FALSE(fs::exists(database + ".unsynced"));
  }
}

// An account that the account database lists in the group of a shared install, but whose
// process does not hold the group (its login came before it was added), is told so and
// what gives it the group, where an account that is no member is told that it is not in
// the group. Neither changes the install.
TEST_F(PatchCommandTest, AMemberWhoseProcessLacksTheGroupIsToldToLogInAgain) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  constexpr uid_t kMember = 48661;
  constexpr uid_t kOutsider = 48662;
  constexpr gid_t kPlayers = 48660;
  const TestAccounts accounts(folder_.Path(), {{"vellnewmember", kMember, kMember}, {"velloutsider", kOutsider, kOutsider}},
                              {{"vellnewplayers", kPlayers, {"vellnewmember"}}});
  if (!accounts.Refusal().empty()) GTEST_SKIP() << accounts.Refusal();
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  const std::string game = SharedFolder(kPlayers) + "/game";
  ASSERT_EQ(RunProgramApart({a, game, PublicKeyDer()}).status, 0);

  const std::string refused = "patch failed: Cannot write the patch database " + game +
                              ".patchdb: it is root's (group vellnewplayers, mode 0664), and ";
  const struct {
    const char* who;
    uid_t account;
    std::string why;
  } runs[] = {
      {"a member whose process lacks the group", kMember,
       "this account is a member of the group vellnewplayers that may write it, but this process does not hold that "
       "group: the account's processes have it only from its next login (log in again, and start it from there)"},
      {"an account outside the group", kOutsider, "this account is not in the group vellnewplayers that may write it"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.who);
    // Its own primary group only, as a login before the membership gave it.
    const Outcome outcome = RunProgramAs(run.account, run.account, {b, game, PublicKeyDer()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LastLine(outcome.errors), refused + run.why) << outcome.errors;
    ExpectInstallIs(ReleaseA(), game);
  }
}

// In a shared install (a folder of the group's, setgid with a default access list where
// the file system keeps one, that root installed release a into), an account of the group
// keeps a folder of its own that the group may not write (0755, its files 0644). Another
// member moves it where the install's data folder stands, or where the install itself
// stands: once, before the run, or exchanging the two names in a loop during it. Neither
// root's update or repair nor the account's own writes anything into that folder, replaces
// a file of it or gives the group write on one: once moved, the run ends 1, its last line
// naming the folder, whose it is and who could have put it there. Under the loop a run may
// get through where it held the install's own folder; the account's folder stays as it was
// all the same.
TEST_F(PatchCommandTest, NoRunWritesIntoAnAccountsFolderThatAMemberMovedIntoASharedInstall) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const std::string games = folder_.Path("games");
  const std::string game = games + "/game";
  const struct {
    const char* what;
    bool installFolder;  // the install folder itself; else its data folder
    bool loop;           // the names exchanged in a loop during the run; else moved once before it
    uid_t account;       // who runs: root (0), or the account whose folder it is
    bool repair;
  } cases[] = {
      {"the data folder, root's update", false, false, 0, false},
      {"the data folder, root's repair", false, false, 0, true},
      {"the data folder, the account's update", false, false, kStrangerId, false},
      {"the data folder, the account's repair", false, false, kStrangerId, true},
      {"the install folder, root's update", true, false, 0, false},
      {"the install folder, root's repair", true, false, 0, true},
      {"the install folder, the account's update", true, false, kStrangerId, false},
      {"the install folder, the account's repair", true, false, kStrangerId, true},
      {"the data folder in a loop, root's update", false, true, 0, false},
      {"the data folder in a loop, the account's repair", false, true, kStrangerId, true},
      {"the install folder in a loop, root's repair", true, true, 0, true},
      {"the install folder in a loop, the account's update", true, true, kStrangerId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(games);
    fs::remove(game + ".patchdb");
    bool withAccessList = false;
    ASSERT_TRUE(MakeSharedFolder(games, *users, withAccessList));
    const mode_t previousMask = umask(withAccessList ? 022 : 002);
    ASSERT_EQ(RunProgramApart({a, game, PublicKeyDer()}).status, 0);
    // The account's folder, with files of the release's names and one of its own.
    const std::string mine = c.installFolder ? games + "/private" : game + "/saves";
    const std::string data = c.installFolder ? mine + "/data" : mine;
    ASSERT_EQ(RunAsAccount(kStrangerId, *users,
                           [&] {
                             int failed = 0;
                             for (const std::string& folder : {mine, data}) {
                               failed |= ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST;
                               failed |= ::chmod(folder.c_str(), 0755);
                             }
                             for (const char* name : {"part1.bin", "part2.bin", "part9.bin", "notes.txt"}) {
                               const std::string file = data + "/" + name;
                               WriteText(file, "mine");
                               failed |= ::chmod(file.c_str(), 0644);
                             }
                             return failed;
                           }),
              0);
    const Entries before = EntriesOf(mine);
    struct stat folder {};
    ASSERT_EQ(::stat(mine.c_str(), &folder), 0);
    const std::string name = c.installFolder ? game : game + "/data";

    std::vector<std::string> arguments = {b, game, PublicKeyDer()};
    if (c.repair) arguments.push_back("--repair");
    const auto RunPatch = [&] {
      return c.account == 0 ? RunProgramApart(arguments) : RunProgramAs(c.account, *users, arguments);
    };
    Outcome outcome;
    if (c.loop) {
      NameExchange member(kSecondStrangerId, *users, name, mine, true);
      ASSERT_TRUE(member.Exchange());
      outcome = RunPatch();
      EXPECT_EQ(member.Stop(), 0);
    } else {
      ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                             [&] {
                               return ::rename(name.c_str(), (name + ".moved").c_str()) == 0 &&
                                              ::rename(mine.c_str(), name.c_str()) == 0
                                          ? 0
                                          : 1;
                             }),
                0);
      outcome = RunPatch();
    }
    // First the account's folder, wherever it stands now: as the account left it.
    std::string found;
    for (const std::string& at : {name, mine}) {
      struct stat now {};
      if (::stat(at.c_str(), &now) == 0 && now.st_ino == folder.st_ino && now.st_dev == folder.st_dev) found = at;
    }
    umask(previousMask);
    ASSERT_FALSE(found.empty()) << "the account's folder is gone";
    EXPECT_TRUE(EntriesOf(found) == before) << "the run changed the account's folder";
    // Then the run's end: refused, naming the folder it met, where it met one.
    if (!c.loop) {
      EXPECT_EQ(outcome.status, 1) << outcome.errors;
      const std::string last = LastLine(outcome.errors);
      EXPECT_NE(last.find("Nothing is written into " + name), std::string::npos) << outcome.errors;
      EXPECT_NE(last.find("the members of group users could have put"), std::string::npos) << outcome.errors;
      EXPECT_EQ(outcome.output.find("Done"), std::string::npos) << outcome.output;
    }
  }
}

// Root has installed a game into a folder its group shares. A member (A) then puts a link
// where the next run names a folder: at the install's name (the install moved aside), at
// a folder above the install, at the folder of --database or of --manifest-file (of a new
// install). The link leads to a private folder (0700) of the account that runs next,
// which holds files of the names the run would write: root's, for root's repair and
// root's update, or another member's (B's), for B's repair. It is A's own link in the
// group's folder; or the runner's own, which the runner made in the group's folder (as a
// release that holds links leaves them there) and A renamed into a sticky folder of
// root's that every account may write (as /tmp is), where the runner then names it. That
// folder keeps every byte, mode and owner, and the run ends 1 before its first change
// (the new install's folder is not made), its last line naming the link.
TEST_F(PatchCommandTest, ALinkAMemberPutWhereTheRunNamesAFolderLeadsNoWriteThere) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  enum class At { kInstall, kAbove, kDatabase, kManifest };
  const struct {
    const char* what;
    At at;
    uid_t runner;  // root (0), or member B
    bool repair;
    bool runnersMovedIntoSticky = false;  // the runner's own link, moved; else A's own
  } cases[] = {
      {"at the install's name, root's repair", At::kInstall, 0, true},
      {"at the install's name, root's update", At::kInstall, 0, false},
      {"at the install's name, B's repair", At::kInstall, kSecondStrangerId, true},
      {"above the install, root's repair", At::kAbove, 0, true},
      {"above the install, root's update", At::kAbove, 0, false},
      {"above the install, B's repair", At::kAbove, kSecondStrangerId, true},
      {"at the database's folder, root's repair", At::kDatabase, 0, true},
      {"at the database's folder, root's update", At::kDatabase, 0, false},
      {"at the database's folder, B's repair", At::kDatabase, kSecondStrangerId, true},
      {"at the manifest's folder, root's repair", At::kManifest, 0, true},
      {"root's link moved into a sticky folder, at the install's name, root's repair", At::kInstall, 0, true, true},
      {"root's link moved into a sticky folder, above the install, root's repair", At::kAbove, 0, true, true},
      {"root's link moved into a sticky folder, at the database's folder, root's repair", At::kDatabase, 0, true,
       true},
      {"B's link moved into a sticky folder, at the install's name, B's repair", At::kInstall, kSecondStrangerId,
       true, true},
      {"B's link moved into a sticky folder, above the install, B's repair", At::kAbove, kSecondStrangerId, true,
       true},
      {"B's link moved into a sticky folder, at the database's folder, B's update", At::kDatabase,
       kSecondStrangerId, false, true},
  };
  // Root's, and every account's to write, as /tmp is.
  const std::string sticky = folder_.Path("tmp");
  ASSERT_TRUE(fs::create_directory(sticky));
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string games = folder_.Path("games" + std::to_string(index));
    const std::string mine = folder_.Path("private" + std::to_string(index++));
    std::optional<ScopedUmask> mask;
    const std::string game = RootsGameInASharedFolder(games, *users, a, mask);
    if (HasFailure()) return;
    // The runner's private folder, with files of the names a run writes.
    for (const std::string& folder : {mine, mine + "/game1"}) {
      ASSERT_TRUE(fs::create_directory(folder));
      ASSERT_EQ(::chown(folder.c_str(), c.runner, c.runner), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    for (const char* name : {"readme.txt", "game1/readme.txt", "game1.patchdb", "game1.manifest"}) {
      const std::string file = mine + "/" + name;
      WriteText(file, "the runner's own " + std::string(name));
      ASSERT_EQ(::chown(file.c_str(), c.runner, c.runner), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    std::string link = games + (c.at == At::kInstall    ? "/game1"
                                : c.at == At::kAbove    ? "/sub"
                                : c.at == At::kDatabase ? "/dbs"
                                                        : "/meta");
    if (c.runnersMovedIntoSticky) {
      const std::string made = games + "/links";
      ASSERT_EQ(RunAsAccount(c.runner, *users, [&] { return ::symlink(mine.c_str(), made.c_str()) == 0 ? 0 : 1; }), 0);
      link = sticky + "/stage" + std::to_string(index);
      ASSERT_EQ(RunAsAccount(kStrangerId, *users, [&] { return ::rename(made.c_str(), link.c_str()) == 0 ? 0 : 1; }),
                0);
      // The sticky bit is the folder's, and others than the runner may write it.
      struct stat folder {};
      ASSERT_EQ(::stat(sticky.c_str(), &folder), 0);
      ASSERT_NE(folder.st_mode & S_ISVTX, 0u);
    } else {
      ASSERT_EQ(RunAsAccount(kStrangerId, *users,
                             [&] {
                               if (c.at == At::kInstall && ::rename(game.c_str(), (game + ".old").c_str()) != 0) {
                                 return 1;
                               }
                               return ::symlink(mine.c_str(), link.c_str()) == 0 ? 0 : 1;
                             }),
                0);
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(link.c_str(), &planted), 0);
    ASSERT_EQ(planted.st_uid, c.runnersMovedIntoSticky ? c.runner : kStrangerId);
    const Entries before = EntriesOf(mine);

    // Past the install's name, a new install whose folder is missing: nothing is made for it.
    const std::string later = games + "/later";
    const std::string install = c.at == At::kInstall ? (c.runnersMovedIntoSticky ? link : game)
                                : c.at == At::kAbove ? link + "/game1"
                                                     : later + "/game1";
    std::vector<std::string> arguments = {b, install, PublicKeyDer()};
    if (c.at == At::kDatabase) arguments.insert(arguments.end(), {"--database", link + "/game1.patchdb"});
    if (c.at == At::kManifest) arguments.insert(arguments.end(), {"--manifest-file", link + "/game1.manifest"});
    if (c.repair) arguments.push_back("--repair");
    const Outcome outcome = c.runner == 0 ? RunProgramApart(arguments) : RunProgramAs(c.runner, *users, arguments);
    EXPECT_TRUE(EntriesOf(mine) == before) << "the run changed the folder the link leads to";
    EXPECT_FALSE(fs::exists(later));
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_EQ(outcome.output.find("Done"), std::string::npos) << outcome.output;
    const std::string last = LastLine(outcome.errors);
    EXPECT_NE(last.find(link + " is a link of "), std::string::npos) << outcome.errors;
    EXPECT_NE(last.find(mine), std::string::npos) << outcome.errors;
  }
}

// In a folder its group shares, where root has installed a game, member B moves member
// A's own folder (0755, with files of the names a run writes beside its database and its
// manifest) to where root's next run names the folder of --database or of
// --manifest-file. Any member could have put it there, and only A may write it: root's run
// writes nothing into it, and ends 1 before its first change, its last line naming it.
TEST_F(PatchCommandTest, AFolderAMemberPutWhereTheDatabaseOrManifestGoesGetsNothing) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  for (const char* option : {"--database", "--manifest-file"}) {
    SCOPED_TRACE(option);
    const std::string games = folder_.Path(std::string("games") + option);
    std::optional<ScopedUmask> mask;
    const std::string game = RootsGameInASharedFolder(games, *users, a, mask);
    if (HasFailure()) return;
    const std::string theirs = games + "/A's";
    const std::string moved = games + "/meta";
    ASSERT_EQ(RunAsAccount(kStrangerId, *users,
                           [&] {
                             int failed = ::mkdir(theirs.c_str(), 0755) != 0 || ::chmod(theirs.c_str(), 0755) != 0;
                             for (const char* name : {"game1.patchdb", "game1.manifest"}) {
                               WriteText(theirs + "/" + name, "A's own");
                               failed |= ::chmod((theirs + "/" + name).c_str(), 0644);
                             }
                             return failed;
                           }),
              0);
    ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                           [&] { return ::rename(theirs.c_str(), moved.c_str()) == 0 ? 0 : 1; }),
              0);
    // Another member than A could have put it there, and may not write it.
    ASSERT_NE(RunAsAccount(kSecondStrangerId, *users, [&] { return ::access(moved.c_str(), W_OK) == 0 ? 0 : 1; }), 0);
    const Entries before = EntriesOf(moved);

    const std::string file = moved + (std::string(option) == "--database" ? "/game1.patchdb" : "/game1.manifest");
    const Outcome outcome = RunProgramApart({b, game, PublicKeyDer(), option, file});
    EXPECT_TRUE(EntriesOf(moved) == before) << "the run wrote into A's folder";
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_EQ(outcome.output.find("Done"), std::string::npos) << outcome.output;
    EXPECT_TRUE(LastLine(outcome.errors).starts_with("patch failed: Nothing is written into " + moved))
        << outcome.errors;
  }
}

// In a folder its group shares, a folder the group may not write (2755, as one made under
// the umask 022 without a default access list is): root's, or a member's own. Any other
// member could have renamed it there from anywhere, so no run writes into it, not even
// where it is empty and the running account's own. A run that names it for the install,
// the database or the manifest (or a folder still to be made below it for the database)
// ends 1 and leaves it, and the folder that holds it, as it found them; so too the
// running account's own folder that holds the install of the runs that name it for the
// database or the manifest.
TEST_F(PatchCommandTest, ARefusedRunLeavesItsFoldersAsItFoundThem) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  enum class For { kInstall, kDatabase, kManifest, kDatabaseBelow };
  const struct {
    const char* what;
    uid_t runner;  // root (0), or the member whose folder it is
    For named;
  } cases[] = {
      {"root's folder, for the install", 0, For::kInstall},
      {"root's folder, for the database", 0, For::kDatabase},
      {"root's folder, for the manifest", 0, For::kManifest},
      {"root's folder, for a folder of the database's still to be made", 0, For::kDatabaseBelow},
      {"a member's own folder, for the install", kStrangerId, For::kInstall},
      {"a member's own folder, for the database", kStrangerId, For::kDatabase},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string games = folder_.Path("games" + std::to_string(index));
    const std::string own = folder_.Path("own" + std::to_string(index++));
    bool withAccessList = false;
    ASSERT_TRUE(MakeSharedFolder(games, *users, withAccessList));
    const ScopedUmask mask(withAccessList ? 022 : 002);
    const std::string sub = games + "/sub";
    const gid_t group = c.runner == 0 ? 0 : *users;
    ASSERT_EQ(RunAsAccount(c.runner, group,
                           [&] {
                             return ::mkdir(own.c_str(), 0755) == 0 && ::chmod(own.c_str(), 0755) == 0 &&
                                            ::mkdir(sub.c_str(), 0755) == 0 && ::chmod(sub.c_str(), 02755) == 0
                                        ? 0
                                        : 1;
                           }),
              0);
    // Another member could have put it there, and may not write it.
    ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                           [&] { return ::access(games.c_str(), W_OK) == 0 && ::access(sub.c_str(), W_OK) != 0 ? 0 : 1; }),
              0);
    const std::string install = (c.named == For::kInstall ? sub : own) + "/game";
    std::vector<std::string> arguments = {a, install, PublicKeyDer()};
    if (c.named == For::kDatabase) arguments.insert(arguments.end(), {"--database", sub + "/game.patchdb"});
    if (c.named == For::kManifest) arguments.insert(arguments.end(), {"--manifest-file", sub + "/game.manifest"});
    if (c.named == For::kDatabaseBelow) arguments.insert(arguments.end(), {"--database", sub + "/dbs/game.patchdb"});
    const Entries before = EntriesOf(games);
    const Entries ownBefore = EntriesOf(own);
    const Outcome outcome = c.runner == 0 ? RunProgramApart(arguments) : RunProgramAs(c.runner, *users, arguments);
    EXPECT_TRUE(EntriesOf(games) == before) << "the refused run wrote into the group's folder";
    EXPECT_TRUE(EntriesOf(own) == ownBefore) << "the refused run wrote into the account's own folder";
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_EQ(outcome.output.find("Done"), std::string::npos) << outcome.output;
  }
}

// Member A installed release a into a folder of the group's; then a folder of the install
// that the write rule refuses to the next run stands in it: root's 2755 folder, for root's
// run, or A's own folder closed to the group (2755), for member B's run; at the top of the
// install or below it. The update to a release that writes a file before that folder
// (bin/app) and one in it (data/deep/table.bin) ends 1 before its first change: the
// install, its database and the copy of its manifest kept beside it are as it found them,
// file by file.
TEST_F(PatchCommandTest, AFolderTheWriteRuleRefusesStopsTheRunBeforeItsFirstChange) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  Files c = ReleaseA();
  std::mt19937_64 random(3);
  c["bin/app"].replace(0, 4 << 10, RandomBytes(random, 4 << 10));
  c["data/deep/table.bin"] = RandomBytes(random, 20 << 10);
  c["readme.txt"] = "Release c\n";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string urlC = Publish("c", c, key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const struct {
    const char* what;
    uid_t runner;        // root (0), or member B
    const char* folder;  // the refused folder, in the install
  } cases[] = {
      {"root's folder at the top, root's run", 0, "data"},
      {"root's folder below the top, root's run", 0, "data/deep"},
      {"A's closed folder at the top, B's run", kSecondStrangerId, "data"},
      {"A's closed folder below the top, B's run", kSecondStrangerId, "data/deep"},
  };
  int index = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string games = folder_.Path("games" + std::to_string(index++));
    bool withAccessList = false;
    ASSERT_TRUE(MakeSharedFolder(games, *users, withAccessList));
    const ScopedUmask mask(withAccessList ? 022 : 002);
    const std::string game = games + "/game";
    const Outcome installed = RunProgramAs(kStrangerId, *users, {a, game, PublicKeyDer()});
    ASSERT_EQ(installed.status, 0) << installed.errors;
    const std::string refused = game + "/" + k.folder;
    if (k.runner == 0) {
      ASSERT_EQ(::chown(refused.c_str(), 0, *users), 0);
      ASSERT_EQ(::chmod(refused.c_str(), 02755), 0);
    } else {
      ASSERT_EQ(RunAsAccount(kStrangerId, *users, [&] { return ::chmod(refused.c_str(), 02755); }), 0);
    }
    // Whether the case applies: another member could have put the folder where it stands
    // (it may write the folder that holds it), and may not write it.
    ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                           [&] {
                             return ::access(fs::path(refused).parent_path().c_str(), W_OK) == 0 &&
                                            ::access(refused.c_str(), W_OK) != 0
                                        ? 0
                                        : 1;
                           }),
              0);
    const Entries before = EntriesOf(games);

    const std::vector<std::string> arguments = {urlC, game, PublicKeyDer()};
    const Outcome outcome = k.runner == 0 ? RunProgramApart(arguments) : RunProgramAs(k.runner, *users, arguments);
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_TRUE(EntriesOf(games) == before) << "the refused run changed the install, its database or its manifest";
    EXPECT_NE(LastLine(outcome.errors).find(refused), std::string::npos) << outcome.errors;
  }
}

// The folders a run makes itself are its own, whoever could have put a folder at their
// names: in a folder its group shares (without a default access list), root's run under
// the umask 022 makes a folder the group may not write for the install, or for the
// database, and writes there; the run ends 0 with the install the release.
TEST_F(PatchCommandTest, AFolderTheRunMadeInAGroupsFolderIsItsOwn) {
  const std::optional<gid_t> users = SharedGroup();
  if (!users || !CanActAsOtherAccounts()) GTEST_SKIP() << "a group's folder needs root and the group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const ScopedUmask mask(022);
  for (const bool forTheInstall : {true, false}) {
    SCOPED_TRACE(forTheInstall ? "for the install" : "for the database");
    const std::string games = folder_.Path(forTheInstall ? "games-install" : "games-database");
    ASSERT_TRUE(fs::create_directory(games));
    ASSERT_EQ(::chown(games.c_str(), 0, *users), 0);
    ASSERT_EQ(::chmod(games.c_str(), 02775), 0);
    const std::string made = games + "/new";
    const std::string install = forTheInstall ? made + "/game" : folder_.Path("own-game");
    std::vector<std::string> arguments = {a, install, PublicKeyDer()};
    if (!forTheInstall) arguments.insert(arguments.end(), {"--database", made + "/game.patchdb"});
    const Outcome outcome = RunProgramApart(arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    ExpectInstallIs(ReleaseA(), install);
    // The case: the folder the run made is one the group may not write.
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 020, 0u) << std::oct << info.st_mode;
  }
}

// Calls `hook` right after each folder the program makes in this process, before it opens
// it (Platform::SetFolderMadeHookForTesting), while it lives.
class FolderMadeHook {
 public:
  explicit FolderMadeHook(std::function<void(int folder, const std::string& name)> hook) {
    Platform::SetFolderMadeHookForTesting(std::move(hook));
  }
  ~FolderMadeHook() { Platform::SetFolderMadeHookForTesting({}); }
  FolderMadeHook(const FolderMadeHook&) = delete;
  FolderMadeHook& operator=(const FolderMadeHook&) = delete;
};

// In a folder its group shares, root's empty folder "rx" that the group may not write (2755)
// stands beside the name where root's run (umask 022) makes a folder. A member exchanges
// the two names (which any member may) at the moment that matters: right after the run
// made its folder and before it opened it, for a folder on the way to the install or for
// the install folder itself; or once the run holds the folder it made, while it makes a
// folder for the database inside. The folder the run then finds at the name is root's,
// which any member could have put there and none may write: the run is no longer fooled
// into taking it for its own, writes nothing into it and ends 1 before it writes anything
// (the database and the manifest, in a folder of root's alone, are not made). Where the
// run held the folder it made, it takes that folder away again, wherever the member put
// it in the group's folder, with the folder it made inside it.
TEST_F(PatchCommandTest, AFolderExchangedForTheOneTheRunMadeIsNotItsOwn) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const struct {
    const char* what;
    std::string install;   // below the group's folder
    std::string database;  // below the group's folder; empty: in root's own folder
    const char* exchangedAt;  // the name made when the member exchanges the names
    bool takenAway;           // the run held the folder it made: it is taken away
  } cases[] = {
      {"a folder on the way to the install", "tgt/game", "", "tgt", false},
      {"the install folder", "tgt", "", "tgt", false},
      {"a folder the run holds, while it makes the database's inside", "tgt/game", "tgt/dbs/game.patchdb", "dbs",
       true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string games = folder_.Path("swapped" + std::to_string(index));
    const std::string own = folder_.Path("rootonly" + std::to_string(index++));
    bool withAccessList = false;
    ASSERT_TRUE(MakeSharedFolder(games, *users, withAccessList));
    const ScopedUmask mask(022);
    ASSERT_TRUE(fs::create_directory(own));
    ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
    const std::string rx = games + "/rx";
    ASSERT_TRUE(fs::create_directory(rx));
    ASSERT_EQ(::chmod(rx.c_str(), 02755), 0);
    struct stat roots {};
    ASSERT_EQ(::stat(rx.c_str(), &roots), 0);
    // The case: any member may exchange the names, and may not write root's folder.
    ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                           [&] { return ::access(games.c_str(), W_OK) == 0 && ::access(rx.c_str(), W_OK) != 0 ? 0 : 1; }),
              0);
    const std::string install = games + "/" + c.install;
    std::vector<std::string> arguments = {a, install, PublicKeyDer()};
    arguments.insert(arguments.end(), {"--database", c.database.empty() ? own + "/game.patchdb" : games + "/" +
                                                                                                  c.database});
    if (c.database.empty()) arguments.insert(arguments.end(), {"--manifest-file", own + "/game.manifest"});
    bool exchanged = false;
    int status = -1;
    {
      const FolderMadeHook hook([&](int, const std::string& name) {
        if (exchanged || name != c.exchangedAt) return;
        exchanged = ::renameat2(AT_FDCWD, rx.c_str(), AT_FDCWD, (games + "/tgt").c_str(), RENAME_EXCHANGE) == 0;
      });
      status = Launcher::RunPatchCommand(arguments);
    }
    ASSERT_TRUE(exchanged) << "the names were not exchanged";
    EXPECT_EQ(status, 1);
    // Root's folder, now at the name: as it was.
    struct stat atName {};
    ASSERT_EQ(::stat((games + "/tgt").c_str(), &atName), 0);
    ASSERT_EQ(atName.st_ino, roots.st_ino);
    EXPECT_TRUE(fs::is_empty(games + "/tgt")) << "the run wrote into root's folder";
    EXPECT_TRUE(fs::is_empty(own)) << "the refused run wrote its database or manifest";
    if (c.takenAway) {
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(games)) left.push_back(entry.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"tgt"}) << "the refused run left a folder it made";
    }
  }
}

// A run refused by the write rule says, in its last line, which of its folders the refusal
// concerns (the install folder, the folder it is made in, or that of the patch database or
// of the local manifest, with the option that names it), names the folder refused as the
// system knows it (where the user named a link of root's that leads there, the folder it
// leads to), and what settles it: giving the others write on that folder, or naming
// another folder for what goes there (or, for the install folder itself, removing it).
TEST_F(PatchCommandTest, ARefusalSaysWhichFolderItConcernsAndWhatSettlesIt) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const std::string games = folder_.Path("games");
  bool withAccessList = false;
  ASSERT_TRUE(MakeSharedFolder(games, *users, withAccessList));
  const ScopedUmask mask(022);
  const std::string r1 = fs::canonical(games).string() + "/r1";
  ASSERT_TRUE(fs::create_directory(r1));
  ASSERT_EQ(::chmod(r1.c_str(), 02755), 0);
  // Root's own folder, with root's link to the group's folder r1.
  const std::string own = fs::canonical(folder_.Path()).string() + "/own";
  ASSERT_TRUE(fs::create_directory(own));
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  fs::create_directory_symlink(r1, own + "/l1");
  // The case: any member could have put r1 there, and may not write it.
  ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                         [&] { return ::access(games.c_str(), W_OK) == 0 && ::access(r1.c_str(), W_OK) != 0 ? 0 : 1; }),
            0);
  const std::string game = own + "/game";
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::string install;
    std::vector<std::string> said;  // each in the last line
  } cases[] = {
      {"the install folder", {}, r1,
       {"Nothing is written into " + r1 + ": it is root's", "it is the install folder: give them write on it, or remove it"}},
      {"a folder above the install", {}, r1 + "/new/deeper/game",
       {"Nothing is written into " + r1 + ": it is root's",
        "the install folder " + r1 + "/new/deeper/game goes there: give them write on it, or name an install folder "
        "elsewhere"}},
      {"the database's folder", {"--database", r1 + "/game.patchdb"}, game,
       {"Nothing is written into " + r1 + ": it is root's",
        "the patch database " + r1 + "/game.patchdb goes there (--database): give them write on it, or name a folder "
        "elsewhere for it with --database"}},
      {"a folder above the database's", {"--database", r1 + "/dbs/game.patchdb"}, game,
       {"Nothing is written into " + r1 + ": it is root's", "goes there (--database): give them write on it"}},
      {"the manifest's folder", {"--manifest-file", r1 + "/game.manifest"}, game,
       {"Nothing is written into " + r1 + ": it is root's",
        "the local manifest " + r1 + "/game.manifest goes there (--manifest-file): give them write on it, or name a "
        "folder elsewhere for it with --manifest-file"}},
      {"the database's folder through root's link", {"--database", own + "/l1/game.patchdb"}, game,
       {"Nothing is written into " + own + "/l1: it leads to " + r1 + ", which is root's",
        "(--database): give them write on " + r1 + ", or name a folder elsewhere for it with --database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = {a, c.install, PublicKeyDer()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Entries before = EntriesOf(games);
    const Outcome outcome = RunProgramApart(arguments);
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_TRUE(EntriesOf(games) == before) << "the refused run wrote into the group's folder";
    const std::string last = LastLine(outcome.errors);
    for (const std::string& said : c.said) EXPECT_NE(last.find(said), std::string::npos) << said << "\n" << last;
    fs::remove_all(game);
    for (const char* beside : {".patchdb", ".manifest"}) fs::remove(game + beside);
  }
}

// A link that only the account that runs, or root, could have put where it stands leads
// the run as the user named it: root's own in a folder only root may write (sticky or
// not), and a member's own in its own folder, each at the install's name. The run ends 0
// and the install it leads to is the release.
TEST_F(PatchCommandTest, ALinkOnlyTheRunningAccountOrRootCouldHavePutLeadsToTheInstall) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const struct {
    const char* what;
    uid_t runner;
    mode_t folderMode;  // of the folder that holds the link, the runner's
  } cases[] = {
      {"root's link in a folder only root may write", 0, 0700},
      {"root's link in a sticky folder only root may write", 0, 01755},
      {"a member's link in its own folder", kSecondStrangerId, 0755},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string games = folder_.Path("games" + std::to_string(index));
    const std::string own = folder_.Path("own" + std::to_string(index++));
    std::optional<ScopedUmask> mask;
    const std::string game = RootsGameInASharedFolder(games, *users, a, mask);
    if (HasFailure()) return;
    ASSERT_TRUE(fs::create_directory(own));
    ASSERT_EQ(::chown(own.c_str(), c.runner, c.runner), 0);
    ASSERT_EQ(::chmod(own.c_str(), c.folderMode), 0);
    // No member but the runner may write it, as the system answers a member.
    ASSERT_NE(RunAsAccount(kStrangerId, *users, [&] { return ::access(own.c_str(), W_OK) == 0 ? 0 : 1; }), 0);
    const std::string link = own + "/game";
    ASSERT_EQ(RunAsAccount(c.runner, c.runner, [&] { return ::symlink(game.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
    struct stat planted {};
    ASSERT_EQ(::lstat(link.c_str(), &planted), 0);
    ASSERT_EQ(planted.st_uid, c.runner);

    const std::vector<std::string> arguments = {b,           link, PublicKeyDer(), "--database", game + ".patchdb",
                                                "--manifest-file", game + ".manifest"};
    const Outcome outcome = c.runner == 0 ? RunProgramApart(arguments) : RunProgramAs(c.runner, *users, arguments);
    ExpectInstallIs(ReleaseB(), game);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
  }
}

// Member A installed release a into a folder of the group's, then keeps a folder there
// that no other account may read (0700, with a file of its own): one the release does not
// list, or a folder of the release that A closed. Nobody's run changes it, and it locks
// nobody out:
// - one the release does not list is left: member B's update and repair, and root's
//   repair, bring the rest to release b and end 0, naming it last as left; B's
//   verification names it as a folder it could not read;
// - one of the release: B's update and repair stop before they change anything, their
//   last line naming the folder; B's verification names the folder it could not read,
//   never the files in it as missing; root, who may read it, ends the rest at release b
//   and leaves the folder as the write rule has it (its last line names it).
TEST_F(PatchCommandTest, AMembersFolderTheOthersCannotReadLocksNobodyOut) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const struct {
    const char* what;
    bool ofTheRelease;  // A closes data/deep; else A makes "mine", which the release does not list
    uid_t runner;       // member B, or root (0)
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {"an extra folder, B's update", false, kSecondStrangerId, {}, 0},
      {"an extra folder, B's repair", false, kSecondStrangerId, {"--repair"}, 0},
      {"an extra folder, B's verification", false, kSecondStrangerId, {"--skip-update", "--verify"}, 1},
      {"an extra folder, root's repair", false, 0, {"--repair"}, 0},
      {"a folder of the release, B's update", true, kSecondStrangerId, {}, 1},
      {"a folder of the release, B's repair", true, kSecondStrangerId, {"--repair"}, 1},
      {"a folder of the release, B's verification", true, kSecondStrangerId, {"--skip-update", "--verify"}, 1},
      {"a folder of the release, root's repair", true, 0, {"--repair"}, 1},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string games = folder_.Path("games" + std::to_string(index++));
    bool withAccessList = false;
    ASSERT_TRUE(MakeSharedFolder(games, *users, withAccessList));
    const ScopedUmask mask(withAccessList ? 022 : 002);
    const std::string game = games + "/game";
    const Outcome installed = RunProgramAs(kStrangerId, *users, {a, game, PublicKeyDer()});
    ASSERT_EQ(installed.status, 0) << installed.errors;
    const std::string closed = c.ofTheRelease ? game + "/data/deep" : game + "/mine";
    ASSERT_EQ(RunAsAccount(kStrangerId, *users,
                           [&] {
                             if (!c.ofTheRelease && ::mkdir(closed.c_str(), 0700) != 0) return 1;
                             WriteText(closed + "/notes.txt", "A's own");
                             return ::chmod(closed.c_str(), 0700);
                           }),
              0);
    // Whether the case applies: B may not read the folder.
    ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                           [&] { return ::opendir(closed.c_str()) == nullptr && errno == EACCES ? 0 : 1; }),
              0);
    const Entries closedBefore = EntriesOf(closed);
    // The install, its database and all else in the group's folder but the copy of the
    // release's manifest, which a run fetches as it sets out.
    const auto FolderState = [&] {
      Entries entries = EntriesOf(games);
      entries.erase("game.manifest");
      return entries;
    };
    const Entries installBefore = FolderState();
    const bool verifies = std::find(c.options.begin(), c.options.end(), "--verify") != c.options.end();

    std::vector<std::string> arguments = {verifies ? a : b, game, PublicKeyDer()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Outcome outcome = c.runner == 0 ? RunProgramApart(arguments) : RunProgramAs(c.runner, *users, arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.output << outcome.errors;
    EXPECT_TRUE(EntriesOf(closed) == closedBefore) << "the run changed A's folder";
    EXPECT_EQ(outcome.errors.find("Error listing"), std::string::npos) << outcome.errors;
    const std::string last = LastLine(outcome.errors);
    const std::string relative = closed.substr(game.size() + 1);
    if (verifies) {
      // Named as what it is: a folder this account could not read; what it holds is not
      // said to be missing.
      const std::string named = c.ofTheRelease ? "verification: could not be read: "
                                               : "verification: folder not in the release, which this account may "
                                                 "not read: ";
      EXPECT_NE(outcome.errors.find(named + relative + "/"), std::string::npos) << outcome.errors;
      EXPECT_EQ(outcome.errors.find("missing: " + relative), std::string::npos) << outcome.errors;
      EXPECT_EQ(outcome.output.find("Verified"), std::string::npos) << outcome.output;
      EXPECT_TRUE(FolderState() == installBefore) << "the verification changed the install";
    } else if (c.status == 0) {
      // The rest is the release; the folder is the last line's, as left.
      Files expected = ReleaseB();
      expected[relative + "/notes.txt"] = "A's own";
      ExpectInstallIs(expected, game);
      EXPECT_NE(last.find(relative), std::string::npos) << outcome.errors;
    } else {
      EXPECT_NE(last.find(closed), std::string::npos) << outcome.errors;
      EXPECT_EQ(outcome.output.find("Done"), std::string::npos) << outcome.output;
      if (c.runner == 0) {
        Files expected = ReleaseB();
        expected[relative + "/notes.txt"] = "A's own";
        ExpectInstallIs(expected, game);
      } else {
        EXPECT_TRUE(FolderState() == installBefore) << "the member's run changed the install";
      }
    }
  }
}

// A verification names each difference in one line and counts the lines it printed, also
// where member A keeps folders that member B may not read in the group's install: one the
// release does not list ("mine"), one below a folder the release does not list
// ("ext/priv"), and a folder of the release that A closed. So too where the database is
// not believed after a run cut short (its mark beside it), and the files are read. A run
// whose verification fails ends with the count, after the line about what it left.
TEST_F(PatchCommandTest, AVerificationCountsEachLineItPrintsAndEndsWithTheCount) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const struct {
    const char* what;
    std::vector<std::string> made;  // folders A makes, the last one closed (0700, with a file)
    bool unsettled;                 // a run cut short left its mark beside the database
    bool update;                    // B's run updates to release b before it verifies
  } cases[] = {
      {"a folder the release does not list", {"mine"}, false, false},
      {"a folder the release does not list, the files read", {"mine"}, true, false},
      {"in a folder the release does not list", {"ext", "ext/priv"}, false, false},
      {"in a folder the release does not list, the files read", {"ext", "ext/priv"}, true, false},
      {"a folder of the release", {"data/deep"}, false, false},
      {"a folder of the release, the files read", {"data/deep"}, true, false},
      {"a folder the release does not list, after an update", {"mine"}, false, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string games = folder_.Path("verified" + std::to_string(index++));
    bool withAccessList = false;
    ASSERT_TRUE(MakeSharedFolder(games, *users, withAccessList));
    const ScopedUmask mask(withAccessList ? 022 : 002);
    const std::string game = games + "/game";
    const Outcome installed = RunProgramAs(kStrangerId, *users, {a, game, PublicKeyDer()});
    ASSERT_EQ(installed.status, 0) << installed.errors;
    const std::string closed = game + "/" + c.made.back();
    ASSERT_EQ(RunAsAccount(kStrangerId, *users,
                           [&] {
                             for (const std::string& folder : c.made) {
                               if (::mkdir((game + "/" + folder).c_str(), 0775) != 0 && errno != EEXIST) return 1;
                             }
                             WriteText(closed + "/notes.txt", "A's own");
                             return ::chmod(closed.c_str(), 0700);
                           }),
              0);
    // Whether the case applies: B may not read the folder.
    ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                           [&] { return ::opendir(closed.c_str()) == nullptr && errno == EACCES ? 0 : 1; }),
              0);
    if (c.unsettled) WriteText(game + ".patchdb.unsynced", "");

    std::vector<std::string> arguments = {c.update ? b : a, game, PublicKeyDer(), "--verify"};
    if (!c.update) arguments.push_back("--skip-update");
    const Outcome outcome = RunProgramAs(kSecondStrangerId, *users, arguments);
    EXPECT_EQ(outcome.status, 1) << outcome.output << outcome.errors;
    std::vector<std::string> findings;
    std::istringstream errors(outcome.errors);
    for (std::string line; std::getline(errors, line);) {
      if (line.starts_with("verification: ")) findings.push_back(line);
    }
    ASSERT_FALSE(findings.empty()) << outcome.errors;
    const std::string count = findings.back();
    findings.pop_back();
    EXPECT_EQ(count, "verification: " + std::to_string(findings.size()) +
                         " differences between the install and the release")
        << outcome.errors;
    EXPECT_EQ(LastLine(outcome.errors), count) << outcome.errors;
    const std::string relative = closed.substr(game.size() + 1) + "/";
    EXPECT_EQ(std::count_if(findings.begin(), findings.end(),
                            [&](const std::string& line) { return line.find(relative) != std::string::npos; }),
              1)
        << outcome.errors;
  }
}

// Names that member A puts in the group's folder hold a line break, a terminal's erasure
// and a carriage return, followed by a forged summary: the text of a link at the name
// root's repair is given, and a folder that member B may not read, in B's update and
// verification. Each line of the run stays one line that shows the name escaped: no line
// on standard error is the forged one, none holds a control, and the run's own last line
// is the last.
TEST_F(PatchCommandTest, ANameWithLineBreaksAndTerminalControlsSplitsNoLine) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const std::string forged = "\n\033[2K\rDone in 0.1 s: forged";
  const struct {
    const char* what;
    bool link;  // a link at the name root names; else a folder B may not read
    uid_t runner;
    std::vector<std::string> options;
    int status;
    const char* last;  // how the last line begins
  } cases[] = {
      {"a link's text, root's repair", true, 0, {"--repair"}, 1, "patch failed: "},
      {"a folder's name, B's update", false, kSecondStrangerId, {}, 0, "patch: left "},
      {"a folder's name, B's verification", false, kSecondStrangerId, {"--verify"}, 1, "verification: "},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string games = folder_.Path("named" + std::to_string(index++));
    std::optional<ScopedUmask> mask;
    const std::string game = RootsGameInASharedFolder(games, *users, a, mask);
    if (HasFailure()) return;
    std::string install = game;
    if (c.link) {
      install = games + "/evil";
      const std::string text = folder_.Path("x") + forged;
      ASSERT_EQ(RunAsAccount(kStrangerId, *users, [&] { return ::symlink(text.c_str(), install.c_str()) == 0 ? 0 : 1; }),
                0);
    } else {
      const std::string closed = game + "/m" + forged;
      ASSERT_EQ(RunAsAccount(kStrangerId, *users, [&] { return ::mkdir(closed.c_str(), 0700) == 0 ? 0 : 1; }), 0);
      // Whether the case applies: B may not read the folder.
      ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                             [&] { return ::opendir(closed.c_str()) == nullptr && errno == EACCES ? 0 : 1; }),
                0);
    }
    std::vector<std::string> arguments = {b, install, PublicKeyDer()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Outcome outcome = c.runner == 0 ? RunProgramApart(arguments) : RunProgramAs(c.runner, *users, arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.output << outcome.errors;
    EXPECT_EQ(outcome.errors.find_first_of("\r\033"), std::string::npos) << outcome.errors;
    std::istringstream errors(outcome.errors);
    for (std::string line; std::getline(errors, line);) {
      EXPECT_FALSE(line.starts_with("Done")) << outcome.errors;
    }
    const std::string last = LastLine(outcome.errors);
    EXPECT_TRUE(last.starts_with(c.last)) << outcome.errors;
    const std::string shown = "\\n\\x1b[2K\\rDone in 0.1 s: forged";
    EXPECT_NE((c.last == std::string("verification: ") ? outcome.errors : last).find(shown), std::string::npos)
        << outcome.errors;
  }
}

// The names a run's line of what it left gives: those between the parentheses after
// "does not list in <install> (", each once; none where it names nothing left there.
std::set<std::string> NamedAsLeft(const std::string& line, const std::string& install) {
  std::set<std::string> named;
  const std::string start = "does not list in " + install + " (";
  const size_t at = line.find(start);
  if (at == std::string::npos) return named;
  const size_t end = line.find("): ", at);
  const std::string list = line.substr(at + start.size(), end - at - start.size());
  for (size_t from = 0; from <= list.size();) {
    size_t comma = list.find(", ", from);
    if (comma == std::string::npos) comma = list.size();
    named.insert(list.substr(from, comma - from));
    from = comma + 2;
  }
  return named;
}

// In a game installed into a folder of the group's, member A keeps a folder of its own that
// the release does not list, with a file in it that the rest of the group could not have
// removed (A's folder is of mode 0700, 0300, 2760 or 0710; or 0700 in a folder of the
// group's that A made). Root's repair leaves the file and every folder that holds it,
// whoever installed the game (and so whoever's the database is): it reports no failure to
// remove any of those folders, ends 0, and its line of what it left names each of them.
TEST_F(PatchCommandTest, AFolderThatHoldsWhatARepairLeftIsLeftAndNamedWhoeverWroteTheDatabase) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const struct {
    const char* what;
    uid_t installer;     // whose the database is: member A's, or root's (0)
    const char* parent;  // a folder of the group's that A makes first; empty: none
    mode_t mode;         // of A's folder "mine" in it
  } cases[] = {
      {"0700, A's database", kStrangerId, "", 0700},
      {"0300, A's database", kStrangerId, "", 0300},
      {"2760, A's database", kStrangerId, "", 02760},
      {"0710, A's database", kStrangerId, "", 0710},
      {"0700 in a folder of the group's, A's database", kStrangerId, "ext", 0700},
      {"0700, root's database", 0, "", 0700},
      {"0700 in a folder of the group's, root's database", 0, "ext", 0700},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string games = folder_.Path("games" + std::to_string(index++));
    bool withAccessList = false;
    ASSERT_TRUE(MakeSharedFolder(games, *users, withAccessList));
    const ScopedUmask mask(withAccessList ? 022 : 002);
    const std::string game = games + "/game";
    const std::vector<std::string> install = {a, game, PublicKeyDer()};
    const Outcome installed = c.installer == 0 ? RunProgramApart(install) : RunProgramAs(c.installer, *users, install);
    ASSERT_EQ(installed.status, 0) << installed.errors;
    const std::string parent = std::string(c.parent).empty() ? game : game + "/" + c.parent;
    const std::string mine = parent + "/mine";
    ASSERT_EQ(RunAsAccount(kStrangerId, *users,
                           [&] {
                             if (parent != game && ::mkdir(parent.c_str(), 0777) != 0) return 1;
                             if (::mkdir(mine.c_str(), 0700) != 0) return 1;
                             WriteText(mine + "/q", "A's own");
                             return ::chmod(mine.c_str(), c.mode);
                           }),
              0);
    // Whether the case applies: another member may not remove the file.
    ASSERT_EQ(RunAsAccount(kSecondStrangerId, *users,
                           [&] { return ::unlink((mine + "/q").c_str()) != 0 ? 0 : 1; }),
              0);
    const Entries before = EntriesOf(game);

    const Outcome outcome = RunProgramApart({a, game, PublicKeyDer(), "--repair"});
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_TRUE(EntriesOf(game) == before) << "the repair changed the install";
    EXPECT_EQ(outcome.errors.find("Error removing"), std::string::npos) << outcome.errors;
    const std::string relative = mine.substr(game.size() + 1);
    std::set<std::string> left = {relative + "/q", relative + "/"};
    if (parent != game) left.insert(std::string(c.parent) + "/");
    EXPECT_EQ(NamedAsLeft(LastLine(outcome.errors), game), left) << outcome.errors;
  }
}

// A run that fails ends its standard error with the failure's line, which names what is
// wrong and why: an install folder that is a file, a parent folder this user may not
// write, a manifest of another key, arguments the command cannot use, a database whose
// folder is a file, an install folder or a database's folder past a chain of more links
// than the system follows (41, which the system itself refuses: too many links).
TEST_F(PatchCommandTest, AFailuresLastLineSaysWhatIsWrongWithWhatItNames) {
  const std::string good = Publish("a", ReleaseA(), key_.get());
  EvpPkeyPtr otherKey = GenerateKey(KeyKind::kRsa2048);
  const std::string otherSigned = Publish("other", ReleaseB(), otherKey.get());
  // Release a's manifest with a byte of its body changed, and cut short by 100 bytes.
  const std::string manifestPath = good.substr(good.find("/a/") + 2);
  const std::string signedBytes = ReadText(server_->DocumentRoot() + "/a" + manifestPath);
  std::string changedBytes = signedBytes;
  changedBytes[40] ^= 0x20;
  server_->WriteFile("changed" + manifestPath, changedBytes);
  server_->WriteFile("cut" + manifestPath, signedBytes.substr(0, signedBytes.size() - 100));
  const std::string changed = server_->HttpUrl("/changed" + manifestPath);
  const std::string cut = FileUrl(server_->HttpUrl("/cut" + manifestPath));
  WriteText(folder_.Path("a-file"), "not a folder");
  fs::create_symlink(folder_.Path("a-file"), folder_.Path("link-to-a-file"));
  // chain0 -> ... -> chain40 -> the folder "end": 41 links, in a folder only root may write.
  const std::string links = folder_.Path("links");
  fs::create_directories(links + "/end");
  ASSERT_EQ(::chmod(links.c_str(), 0755), 0);
  fs::create_directory_symlink(links + "/end", links + "/chain40");
  for (int link = 39; link >= 0; --link) {
    fs::create_directory_symlink(links + "/chain" + std::to_string(link + 1), links + "/chain" + std::to_string(link));
  }
  const std::string chain = links + "/chain0";
  ASSERT_EQ(::access(chain.c_str(), F_OK), -1);
  ASSERT_EQ(errno, ELOOP) << "the system follows the chain";
  ASSERT_EQ(::access((links + "/chain1").c_str(), F_OK), 0) << "the system follows no chain of 40 links";
  // A folder only its owner (root) may write in, for the stranger's install.
  fs::create_directories(folder_.Path("theirs"));
  fs::permissions(folder_.Path("theirs"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
  const std::string theirs = folder_.Path("theirs/install");
  const bool strangers = CanActAsOtherAccounts() && OpenToEveryAccount(folder_.Path());
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool asStranger;
    int64_t status;
    std::string lastLine;
  };
  const std::vector<Case> cases = {
      {"an install folder that is a file", {good, folder_.Path("a-file"), PublicKeyDer()}, false, 2,
       "patch: the install folder " + folder_.Path("a-file") + " is not a folder"},
      {"a link to a file as the install folder", {good, folder_.Path("link-to-a-file"), PublicKeyDer()}, false, 2,
       "patch: the install folder " + folder_.Path("link-to-a-file") + " is not a folder"},
      {"a new install folder in a folder the user may not write", {good, theirs, PublicKeyDer()}, true, 1,
       "patch failed: Cannot make or replace the patch database " + theirs + ".patchdb: its folder " +
           folder_.Path("theirs") + " is root's (group root, mode 0755), and only root may write it"},
      {"a manifest signed with another key", {otherSigned, Install(), PublicKeyDer()}, false, 1,
       "patch failed: Error reading the manifest " + otherSigned +
           ": Invalid 256-byte digital signature: the manifest was signed with another key than the public key"},
      {"a manifest whose bytes were changed", {changed, Install(), PublicKeyDer()}, false, 1,
       "patch failed: Error reading the manifest " + changed +
           ": The manifest is damaged: bytes of it were changed after it was signed"},
      {"a manifest file cut short", {cut, Install(), PublicKeyDer()}, false, 1,
       "patch failed: Error reading the manifest " + cut +
           ": Invalid 156-byte digital signature: the 2048-bit public key's signatures are 256 bytes, so the manifest "
           "was cut short"},
      {"an unknown option", {good, Install(), PublicKeyDer(), "--bogus"}, false, 2, "patch: unknown option --bogus"},
      {"a key file that is missing", {good, Install(), folder_.Path("missing.der")}, false, 2,
       "patch: Cannot read the public key file " + folder_.Path("missing.der")},
      {"a database below a file",
       {good, Install(), PublicKeyDer(), "--database", folder_.Path("a-file") + "/x.patchdb"}, false, 1,
       "patch failed: Cannot open the folder " + folder_.Path("a-file") + ": it is a file, not a folder"},
      {"an install folder at a chain of 41 links", {good, chain, PublicKeyDer()}, false, 2,
       "patch: the install folder " + chain + " cannot be reached: it is a link that leads through too many links"},
      {"an install folder below a chain of 41 links", {good, chain + "/game", PublicKeyDer()}, false, 2,
       "patch: the install folder " + chain + "/game cannot be reached: " + chain +
           " is a link that leads through too many links"},
      {"a database below a chain of 41 links",
       {good, Install(), PublicKeyDer(), "--database", chain + "/x.patchdb"}, false, 1,
       "patch failed: Cannot open the folder " + chain + ": it is a link that leads through too many links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asStranger && !strangers) {
      std::printf("skipped \"%s\": this process cannot act as another account\n", c.what);
      continue;
    }
    const Outcome outcome = RunProgramApart(c.arguments, c.asStranger);
    EXPECT_EQ(outcome.status, c.status) << outcome.errors;
    EXPECT_TRUE(LastLine(outcome.errors).starts_with(c.lastLine)) << outcome.errors;
  }
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_EQ(ReadText(folder_.Path("a-file")), "not a folder");
  EXPECT_TRUE(fs::is_empty(links + "/end"));
}

// A ".." in a path the user names is the folder above the one the path has reached, as
// the system takes it: after a link, above the folder the link leads to (here root's own
// link, in root's own folder, to a folder one level down elsewhere), not the one that
// holds the link. The install, its database and its manifest go where the system's own
// resolution of the named paths ends; nothing goes where the text alone would lead. A
// ".." after a folder that is not there reaches nothing for the system either: that run
// ends 2 and makes nothing.
TEST_F(PatchCommandTest, AnUpStepAfterALinkIsTheFolderAboveWhereTheLinkLeads) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string own = folder_.Path("own");
  const std::string elsewhere = folder_.Path("elsewhere");
  fs::create_directories(own);
  fs::create_directories(elsewhere + "/below");
  fs::create_directories(elsewhere + "/dbs");
  fs::create_directory_symlink(elsewhere + "/below", own + "/link");
  const std::string install = own + "/link/../game";
  const std::string database = own + "/link/../dbs/game.patchdb";
  // Where the system takes them.
  ASSERT_EQ(fs::canonical(own + "/link/..").string(), fs::canonical(elsewhere).string());

  const Outcome outcome = RunProgramApart({a, install, PublicKeyDer(), "--database", database});
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  ExpectInstallIs(ReleaseA(), elsewhere + "/game");
  EXPECT_TRUE(fs::is_regular_file(elsewhere + "/dbs/game.patchdb"));
  EXPECT_TRUE(fs::is_regular_file(elsewhere + "/game.manifest"));
  EXPECT_FALSE(fs::exists(own + "/game"));
  EXPECT_FALSE(fs::exists(own + "/dbs"));
  EXPECT_FALSE(fs::exists(own + "/game.manifest"));

  const Outcome missing = RunProgramApart({a, own + "/missing/../other", PublicKeyDer()});
  EXPECT_EQ(missing.status, 2) << missing.errors;
  EXPECT_TRUE(LastLine(missing.errors).starts_with("patch: the install folder " + own + "/missing/../other cannot be reached"))
      << missing.errors;
  EXPECT_FALSE(fs::exists(own + "/missing"));
  EXPECT_FALSE(fs::exists(own + "/other"));
  EXPECT_FALSE(fs::exists(own + "/other.patchdb"));
}

// A release read from files shows its progress as the bytes come, as one fetched over
// http does: the bar passes through the percentages between the start and the end, and
// ends at 100 % with every byte it meant to fetch, also from a server that ignores
// ranges (whose whole bundles bring chunks no range was asked for).
TEST_F(PatchCommandTest, AnInstallShowsItsProgressAsItGoesAndToItsEnd) {
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"from files", FileUrl(Publish("a", ReleaseA(), key_.get()))},
      {"from a server that ignores ranges", Publish("none/a", ReleaseA(), key_.get())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveInstall();
    const Outcome outcome = RunProgramApart({c.url, Install(), PublicKeyDer()});
    ASSERT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
    ExpectInstallIs(ReleaseA());
    std::vector<double> shown;
    std::string last;
    std::istringstream lines(outcome.output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("update ")) continue;
      shown.push_back(std::strtod(line.substr(line.find(']') + 1).c_str(), nullptr));
      last = line;
    }
    ASSERT_FALSE(shown.empty()) << outcome.output;
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](double percent) { return percent > 0 && percent < 100; }))
        << outcome.output;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << outcome.output;
    // With the bytes so far of those to come, all of them at the end.
    EXPECT_NE(outcome.output.find(" KiB fetched\n"), std::string::npos) << outcome.output;
    const std::regex end(R"(\] 100\.0%  ([0-9.]+ [KM]iB) of ([0-9.]+ [KM]iB) fetched)");
    std::smatch bytes;
    ASSERT_TRUE(std::regex_search(last, bytes, end)) << outcome.output;
    EXPECT_EQ(bytes[1], bytes[2]) << last;
  }
}

// A seed bundle folder that is not there gives the run nothing: one line on the standard
// error says so, and the run goes on without it.
TEST_F(PatchCommandTest, ASeedBundleFolderThatIsNotThereIsNamed) {
  const std::string a = FileUrl(Publish("a", ReleaseA(), key_.get()));
  fs::create_directories(folder_.Path("seeds"));
  const struct {
    std::string folder;
    bool named;
  } cases[] = {{folder_.Path("no-seeds"), true}, {folder_.Path("seeds"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    RemoveInstall();
    const Outcome outcome = RunProgramApart({a, Install(), PublicKeyDer(), "--seed-bundles", c.folder});
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    ExpectInstallIs(ReleaseA());
    const std::string line = "patch: the seed bundle folder " + c.folder +
                             " does not exist or cannot be looked at; no chunks are read from it\n";
    EXPECT_EQ(outcome.errors.find(line) != std::string::npos, c.named) << outcome.errors;
  }
}

// A release on another file system (a stick, an image, a build share) is the user's
// input as any other is: read from there by a path or a file:// URL, or as seed bundles,
// it installs as from the disk that holds the install (here a tmpfs mounted beside it).
TEST_F(PatchCommandTest, AReleaseOnAnotherFileSystemInstallsFromThere) {
  const std::string media = folder_.Path("media");
  const Testing::SharedMemoryDisk disk(media, "16m");
  if (!disk.Mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root and mount rights)";
  const Release release = BuildRelease(ReleaseA(), key_.get());
  const std::string manifest = WriteRelease(media, release);
  // The manifest alone on the install's disk: its bundles are read only from the seeds.
  fs::create_directories(folder_.Path("alone"));
  const std::string alone = WriteRelease(folder_.Path("alone"), release);
  fs::remove_all(folder_.Path("alone/bundles"));
  const struct {
    const char* what;
    std::vector<std::string> arguments;
  } cases[] = {
      {"a path", {manifest, Install(), PublicKeyDer()}},
      {"a file:// URL", {"file://" + manifest, Install(), PublicKeyDer()}},
      {"seed bundles", {alone, Install(), PublicKeyDer(), "--seed-bundles", media + "/bundles"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveInstall();
    const Outcome outcome = RunProgramApart(c.arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
    ExpectInstallIs(ReleaseA());
  }
}

// An install whose disk fills (a tmpfs of 256 KiB, the release 436 KiB; the database and
// the manifest copy elsewhere) ends with a last line that names the full disk as the
// install flows do: the install folder, the space free on its disk as the system tells it
// once the run is over, the space the release needs, and the error met.
TEST_F(PatchCommandTest, AFullDiskIsNamedWithItsFolderAndTheSpaceFreeAndNeeded) {
  const std::string small = folder_.Path("small");
  const Testing::SharedMemoryDisk disk(small, "256k");
  if (!disk.Mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root and mount rights)";
  const std::string install = small + "/install";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const Outcome outcome = RunProgramApart(
      {a, install, PublicKeyDer(), "--database", Database(), "--manifest-file", folder_.Path("a.manifest")});
  EXPECT_EQ(outcome.status, 1) << outcome.output << outcome.errors;
  uint64_t needed = 0;
  for (const auto& [path, bytes] : ReleaseA()) needed += bytes.size();
  struct statvfs system {};
  ASSERT_EQ(::statvfs(small.c_str(), &system), 0);
  const uint64_t free = uint64_t{system.f_bavail} * system.f_frsize;
  ASSERT_LT(needed, uint64_t{1} << 20) << "both figures are shown in KiB";
  const std::string last = LastLine(outcome.errors);
  EXPECT_TRUE(last.starts_with("patch failed: there is not enough disk space. Folder: " + install + "; free: " +
                               std::to_string(free >> 10) + " KiB, needed: " + std::to_string(needed >> 10) +
                               " KiB; the error met: "))
      << outcome.errors;
  EXPECT_FALSE(last.ends_with("; the error met: ")) << last;
}

// An install whose file system can make no more files (a tmpfs of 16 MiB that holds only
// eight, the release twelve; the database and the manifest copy elsewhere) ends with a
// last line that names that cause and the folder a file could not be made in, not the
// space, which the disk has: the inodes, all in use, and what settles it.
TEST_F(PatchCommandTest, AFileSystemThatCanMakeNoMoreFilesIsNamedSo) {
  const std::string small = folder_.Path("few");
  const Testing::SharedMemoryDisk disk(small, "16m", 8);
  if (!disk.Mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root and mount rights)";
  const std::string install = small + "/install";
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const Outcome outcome = RunProgramApart(
      {a, install, PublicKeyDer(), "--database", Database(), "--manifest-file", folder_.Path("a.manifest")});
  EXPECT_EQ(outcome.status, 1) << outcome.output << outcome.errors;
  struct statvfs system {};
  ASSERT_EQ(::statvfs(small.c_str(), &system), 0);
  ASSERT_EQ(system.f_ffree, 0u) << "the file system can still make files";
  ASSERT_GT(system.f_bavail, 0u);
  const std::string last = LastLine(outcome.errors);
  EXPECT_TRUE(last.starts_with("patch failed: no more files can be made in " + install)) << outcome.errors;
  EXPECT_NE(last.find(": its file system has no free inodes (all " + std::to_string(system.f_files) +
                      " are in use), whatever space it has free; removing files from that file system, or "
                      "installing on one with free inodes, settles it; the error met: No more files can be made: "
                      "the install " +
                      install + " is partly updated"),
            std::string::npos)
      << last;
  EXPECT_EQ(last.find("not enough disk space"), std::string::npos) << last;
}

// A server that refuses every connection and one whose name is unknown are retried until
// no download has got anywhere for five minutes: as soon as the retries begin, the
// standard error names the server, why it fails and how long the run keeps trying. (The
// test ends the run there.)
TEST_F(PatchCommandTest, ARunWhoseServerFailsSaysWhyAndHowLongItKeepsTrying) {
  // A port held bound and never listened on refuses every connection, and no other test's
  // server can take it meanwhile.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused = std::to_string(ntohs(address.sin_port));
  struct Close {
    int socket;
    ~Close() { ::close(socket); }
  } close{held};
  const std::string manifest = "/releases/00000000000000a1.manifest";
  const struct {
    const char* what;
    std::string url;
    std::string line;  // how the line begins
  } cases[] = {
      {"a refused port", "http://127.0.0.1:" + refused + manifest,
       "Cannot download from 127.0.0.1:" + refused + ": HTTP request failed with error code 7: "},
      {"an unknown host", "http://no-such-host.invalid" + manifest,
       "Cannot download from no-such-host.invalid:80: Error resolving no-such-host.invalid: "},
  };
  const std::regex told(R"(; retrying for up to (\d+) s\n)");
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string errors = folder_.Path("retrying-" + std::to_string(++run) + ".txt");
    ChildProcess patch;
    ASSERT_EQ(patch.Start({VELL_LAUNCHER_EXECUTABLE, "patch", c.url, Install(), PublicKeyDer()},
                          folder_.Path("retrying-output.txt"), errors),
              0);
    // The line comes with the first failed attempt; the bound only keeps a broken run from
    // holding the test for its five minutes.
    std::string text;
    for (int wait = 0; wait < 600 && text.find(c.line) == std::string::npos && !patch.Exited(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      patch.Poll();
      text = ReadText(errors);
    }
    patch.Kill();
    text = ReadText(errors);
    const size_t at = text.find(c.line);
    ASSERT_NE(at, std::string::npos) << text;
    std::smatch seconds;
    const std::string rest = text.substr(at);
    ASSERT_TRUE(std::regex_search(rest, seconds, told)) << rest;
    EXPECT_LE(std::stoi(seconds[1]), 300);
    EXPECT_EQ(rest.find('\n'), static_cast<size_t>(seconds.position(0) + seconds.length(0) - 1))
        << "one line: " << rest;
  }
}

// What no retry mends ends the run at its first attempt, with one last line that names
// the server or the file and why: https to a port that speaks plain http, a server whose
// certificate does not verify (nginx's, issued by a test authority nobody trusts), a
// bundle read from file:// that is shorter than the release says, or that is a link
// (not followed). No attempt is made twice, and no retry is announced.
TEST_F(PatchCommandTest, FailuresNoRetryMendsEndTheRunAtOnceNamingWhatFailed) {
  ScriptedHttpServer plain([](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Reply reply;
    reply.bytes = ScriptedHttpServer::Response(400, {"Connection: close"}, "<html>Bad Request</html>");
    reply.after = ScriptedHttpServer::Reply::After::kClose;
    return reply;
  });
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string plainHost = "127.0.0.1:" + std::to_string(plain.Port());
  const std::string https = server_->HttpsUrl("/");
  const std::string httpsHost = https.substr(https.find("//") + 2, https.size() - https.find("//") - 3);
  // A copy of release a whose bundles are all cut short.
  const std::string cut = FileUrl(Publish("cut", ReleaseA(), key_.get()));
  const std::string bundles = server_->DocumentRoot() + "/cut/bundles";
  for (const fs::directory_entry& bundle : fs::directory_iterator(bundles)) {
    fs::resize_file(bundle.path(), fs::file_size(bundle.path()) / 2);
  }
  // And one whose bundles are links to an 18-byte file outside the release.
  const std::string linked = FileUrl(Publish("linked", ReleaseA(), key_.get()));
  const std::string linkedBundles = server_->DocumentRoot() + "/linked/bundles";
  const std::string outside = folder_.Path("eighteen-bytes");
  WriteText(outside, "eighteen bytes ...");
  for (const fs::directory_entry& bundle : fs::directory_iterator(linkedBundles)) {
    fs::remove(bundle.path());
    fs::create_symlink(outside, bundle.path());
  }
  const std::string manifestPath = a.substr(a.find("/a/"));
  const struct {
    const char* what;
    std::string url;
    std::string attempt;   // how the line of each failed attempt begins
    std::string lastLine;  // how the last line begins, and what it ends with
    std::string lastWords;
    // Each request's line is its own (a line seen twice is a retry); a link is refused
    // before any byte is asked, so two requests of one bundle fail alike.
    bool linePerRequest = true;
  } cases[] = {
      {"https to a port that speaks plain http", "https://" + plainHost + manifestPath, "Error making ",
       "patch failed: Cannot download " + manifestPath + " from " + plainHost + ": the server ",
       "does not answer in TLS (does that port speak plain http?)"},
      {"a certificate that does not verify", server_->HttpsUrl(manifestPath), "Error making ",
       "patch failed: Cannot download " + manifestPath + " from " + httpsHost + ": the server ",
       "presented a certificate that does not verify against the certificate authorities this program trusts"},
      {"a file:// bundle cut short", cut, "Error reading the local file " + bundles + "/",
       "patch failed: Error performing update: ", "the file is shorter than the release says it is (cut short or damaged)"},
      {"a file:// bundle that is a link", linked, "Error reading the local file " + linkedBundles + "/",
       "patch failed: Error performing update: ",
       ": it is a symbolic link to " + outside + ", and a link is not followed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveInstall();
    const Outcome outcome = RunProgramApart({c.url, Install(), PublicKeyDer()});
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    const std::string last = LastLine(outcome.errors);
    EXPECT_TRUE(last.starts_with(c.lastLine)) << outcome.errors;
    EXPECT_TRUE(last.ends_with(c.lastWords)) << last;
    EXPECT_EQ(outcome.errors.find("retrying"), std::string::npos) << outcome.errors;
    // Every attempt failed once: its line is there, and never twice.
    std::set<std::string> attempts;
    std::istringstream lines(outcome.errors);
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(c.attempt)) continue;
      ++count;
      attempts.insert(line);
    }
    EXPECT_GE(count, 1u) << outcome.errors;
    if (c.linePerRequest) {
      EXPECT_EQ(count, attempts.size()) << outcome.errors;
    }
  }
}

// A download that fails ends the run with one short line that says what could not be
// downloaded, from which server and why, first: not the request's figures nor what each
// layer was doing, and the cause told once. For a manifest and for a bundle: a path the
// server does not have (404), one it refuses (403), and a bundle the server holds cut
// short, whose answer to a range request lacks the bytes asked for.
TEST_F(PatchCommandTest, ADownloadThatFailsEndsTheRunWithWhatFromWhereAndWhy) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string manifest = a.substr(a.find("/a/") + 2);  // "/manifests/<ID>.manifest"
  Publish("forbidden", ReleaseA(), key_.get());
  const std::string noBundles = Publish("no-bundles", ReleaseA(), key_.get());
  fs::remove_all(server_->DocumentRoot() + "/no-bundles/bundles");
  const std::string cut = Publish("cut", ReleaseA(), key_.get());
  for (const fs::directory_entry& bundle : fs::directory_iterator(server_->DocumentRoot() + "/cut/bundles")) {
    fs::resize_file(bundle.path(), 1000);
  }
  const std::string http = server_->HttpUrl("/");
  const std::string host = http.substr(http.find("//") + 2, http.size() - http.find("//") - 3);
  const struct {
    const char* what;
    std::string url;
    std::string begins;  // how the last line begins
    std::string why;     // and how it ends
  } cases[] = {
      {"a manifest the server does not have", server_->HttpUrl("/missing" + manifest),
       "patch failed: Cannot download /missing" + manifest + " from " + host + ": ",
       "the server answered HTTP 404 (Not Found)"},
      {"a manifest the server refuses", server_->HttpUrl("/forbidden" + manifest),
       "patch failed: Cannot download /forbidden" + manifest + " from " + host + ": ",
       "the server answered HTTP 403 (Forbidden)"},
      {"a bundle the server does not have", noBundles,
       "patch failed: Cannot download /no-bundles/bundles/", "the server answered HTTP 404 (Not Found)"},
      {"a bundle the server holds cut short", cut, "patch failed: Cannot download /cut/bundles/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveInstall();
    const Outcome outcome = RunProgramApart({c.url, Install(), PublicKeyDer()});
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    const std::string last = LastLine(outcome.errors);
    EXPECT_TRUE(last.starts_with(c.begins)) << outcome.errors;
    EXPECT_TRUE(last.ends_with(c.why)) << last;
    // One line of its own: the server, once, after the file; none of the request's figures.
    EXPECT_TRUE(last.find(".bundle from " + host + ": ") != std::string::npos ||
                last.find(".manifest from " + host + ": ") != std::string::npos)
        << last;
    EXPECT_EQ(last.find(host), last.rfind(host)) << last;
    for (const char* figure : {"Error", "-byte", "with ID", "retries", "connection"}) {
      EXPECT_EQ(last.find(figure), std::string::npos) << figure << ": " << last;
    }
  }
}

// A manifest the release key signed whose header bytes were changed since is named as a
// damaged manifest, whatever the changed header then says (another format, other sizes, a
// signature of another length, no signature): not as what that header tells. One that is
// whole but of another release than its file name is named so. A manifest cut short, or
// signed with another key, is neither.
TEST_F(PatchCommandTest, AManifestDamagedInItsHeaderOrOfAnotherReleaseIsNamedSo) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  EvpPkeyPtr otherKey = GenerateKey(KeyKind::kRsa2048);
  const std::string otherSigned = Publish("other-key", ReleaseA(), otherKey.get());
  const std::string manifest = a.substr(a.find("/a/") + 2);  // "/manifests/<ID>.manifest"
  const std::string bytes = ReadText(server_->DocumentRoot() + "/a" + manifest);
  const auto serve = [&](const std::string& name, const std::string& content) {
    server_->WriteFile(name + manifest, content);
    return server_->HttpUrl("/" + name + manifest);
  };
  const auto changed = [&](size_t at) {
    std::string damaged = bytes;
    damaged[at] ^= 0x01;
    return damaged;
  };
  const std::string releaseA = manifest.substr(manifest.rfind('/') + 1, 16);
  const std::string releaseB = b.substr(b.rfind('/') + 1, 16);
  const std::string damaged = "The manifest is damaged: bytes of it were changed after it was signed";
  const struct {
    const char* what;
    std::string url;
    std::string says;  // what the last line says after "patch failed: "
    bool isDamage;
  } cases[] = {
      {"its mark", serve("mark", changed(0)), damaged, true},
      {"its format version", serve("version", changed(4)), damaged, true},
      {"its flag for a signature", serve("flag", changed(7)), damaged, true},
      {"its body's offset", serve("offset", changed(8)), damaged, true},
      {"its body's size", serve("size", changed(12)), damaged, true},
      {"its ID", serve("id", changed(16)), damaged, true},
      {"a manifest of another release", serve("another", ReadText(server_->DocumentRoot() + b.substr(b.find("/b/")))),
       "The manifest " + server_->HttpUrl("/another" + manifest) + " is that of another release: release " +
           releaseB + ", not release " + releaseA + ", which its file name names",
       false},
      {"a manifest cut short", serve("cut", bytes.substr(0, bytes.size() - 100)), "", false},
      {"a manifest of another key", otherSigned, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveInstall();
    const Outcome outcome = RunProgramApart({c.url, Install(), PublicKeyDer()});
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    const std::string last = LastLine(outcome.errors);
    if (c.isDamage) {
      EXPECT_TRUE(last.starts_with("patch failed: Error reading the manifest " + c.url + ": " + c.says)) << last;
    } else if (!c.says.empty()) {
      EXPECT_EQ(last, "patch failed: " + c.says);
    } else {
      EXPECT_EQ(last.find("damaged"), std::string::npos) << last;
      EXPECT_NE(last.find("digital signature"), std::string::npos) << last;
    }
    EXPECT_FALSE(fs::exists(Install() + "/readme.txt"));
  }
}

// A server whose certificate comes from an authority the system trusts, but is for other
// names than the one the server was reached by, or has expired, is named for that: not as
// a certificate that does not verify, which sends its reader to the trusted authorities.
// The runs trust only the test servers' authorities (their bundle mounted over the
// system's, in a mount namespace of their own); a server whose certificate is sound is
// reached through them.
TEST_F(PatchCommandTest, ACertificateForAnotherNameOrPastItsDateIsNamedSo) {
  NginxServer::Options forAnotherName;
  forAnotherName.certificateAddresses = {};
  forAnotherName.certificateNames = {"other.example"};
  NginxServer::Options expired;
  expired.certificateValidFrom = -3 * 24 * 3600;
  expired.certificateValidTo = -24 * 3600;
  auto otherServer = NginxServer::Start(forAnotherName);
  ASSERT_FALSE(otherServer.Failed()) << otherServer.GetFailure().GetMessage();
  auto expiredServer = NginxServer::Start(expired);
  ASSERT_FALSE(expiredServer.Failed()) << expiredServer.GetFailure().GetMessage();
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string manifest = a.substr(a.find("/a/"));
  PublishRelease(*otherServer.GetValue(), "a", ReleaseA(), key_.get());
  PublishRelease(*expiredServer.GetValue(), "a", ReleaseA(), key_.get());
  const std::string authorities = folder_.Path("authorities.pem");
  WriteText(authorities, ReadText(server_->CaFile()) + ReadText(otherServer.GetValue()->CaFile()) +
                             ReadText(expiredServer.GetValue()->CaFile()));
  const auto hostOf = [](const NginxServer& server) {
    return "127.0.0.1:" + std::to_string(server.HttpsPort());
  };
  const struct {
    const char* what;
    std::string url;
    std::string line;  // how the last line begins; empty: the run succeeds
    std::regex ends;
  } cases[] = {
      {"a sound certificate", server_->HttpsUrl(manifest), "", std::regex("")},
      {"a certificate for another name", otherServer.GetValue()->HttpsUrl(manifest),
       "patch failed: Cannot download " + manifest + " from " + hostOf(*otherServer.GetValue()) +
           ": the server presented a certificate that is not for the name it was reached by (127.0.0.1)",
       std::regex("\\(127\\.0\\.0\\.1\\)$")},
      {"a certificate that expired", expiredServer.GetValue()->HttpsUrl(manifest),
       "patch failed: Cannot download " + manifest + " from " + hostOf(*expiredServer.GetValue()) +
           ": the server presented a certificate that expired ",
       std::regex("expired \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC$")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveInstall();
    std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                        "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt || exit 77; "
                                        "exec \"$@\"",
                                        authorities};
    for (const std::string& argument : PatchCommand({c.url, Install(), PublicKeyDer()})) command.push_back(argument);
    const Outcome outcome = RunApart(command);
    if (outcome.status == 77) GTEST_SKIP() << "the runs cannot have mounts of their own here: " << outcome.errors;
    if (c.line.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.errors;
      continue;
    }
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    const std::string last = LastLine(outcome.errors);
    EXPECT_TRUE(last.starts_with(c.line)) << outcome.errors;
    EXPECT_TRUE(std::regex_search(last, c.ends)) << last;
  }
}

// Two runs on one install: while one holds it (paused in the middle of its manifest
// download), a second fails at once naming the install and touches nothing; the first
// then finishes as if alone.
TEST_F(PatchCommandTest, ASecondRunOnTheSameInstallFailsAtOnceAndTouchesNothing) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string pause = folder_.Path("pause");
  WriteText(pause, "");
  const std::string firstOutput = folder_.Path("first.txt");
  ChildProcess first;
  ASSERT_EQ(first.Start({kDriver, "pause=" + pause, a, Install(), PublicKeyDer()}, firstOutput), 0);
  for (int i = 0; i < 3000 && !fs::exists(pause + ".paused"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pause + ".paused")) << ReadText(firstOutput);

  // The second ends while the first still holds the install: it did not wait for it.
  const Outcome second = Run({a, Install(), PublicKeyDer()});
  first.Poll();
  EXPECT_FALSE(first.Exited()) << ReadText(firstOutput);
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("Another patch run is working on the install " + Install()), std::string::npos)
      << second.output;
  EXPECT_FALSE(fs::exists(Database()));
  EXPECT_FALSE(fs::exists(Install() + ".manifest"));
  EXPECT_FALSE(fs::exists(Install() + "/readme.txt"));

  fs::remove(pause);
  const Outcome finished = Finish(first, firstOutput);
  ASSERT_EQ(finished.status, 0) << finished.output;
  ExpectInstallIs(ReleaseA());
  ExpectDatabaseIntact();
  EXPECT_FALSE(fs::exists(Database() + ".lock"));
}

// Output that nobody takes (a pipe left full) holds up only the display: the run goes
// on to the end, and its last words come out once the pipe is read.
TEST_F(PatchCommandTest, AStandardOutputThatTakesNothingHoldsUpNoPartOfTheRun) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string pipePath = folder_.Path("output-pipe");
  ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
  const int reader = open(pipePath.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETPIPE_SZ, 4096);
  const int filler = open(pipePath.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '.');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);

  ChildProcess child;
  ASSERT_EQ(child.Start(Command(0, {a, Install(), PublicKeyDer()}), pipePath), 0);
  bool installed = false;
  for (int i = 0; i < 3000 && !installed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    installed = fs::exists(Install() + "/readme.txt") && ReadText(Install() + "/readme.txt") == "Release a\n" &&
                !fs::exists(Database() + ".lock");
  }
  EXPECT_TRUE(installed) << "the run ended while its output waited";

  std::string output;
  char buffer[65536];
  for (int i = 0; i < 3000; ++i) {
    const ssize_t got = read(reader, buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      break;  // every writer is gone
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  close(reader);
  ASSERT_TRUE(child.WaitFor(kRunTimeoutMs));
  EXPECT_EQ(child.ExitStatus(), 0) << output.substr(output.find_first_not_of('.'));
  EXPECT_NE(output.find("Done in "), std::string::npos);
  ExpectInstallIs(ReleaseA());
}

TEST_F(PatchCommandTest, UpdateKilledAtRandomPointsEndsAsTheRelease) {
  const std::string a = Publish("a", ReleaseA(), key_.get());
  const std::string b = Publish("b", ReleaseB(), key_.get());
  const auto installA = [this, &a] {
    RemoveInstall();
    const Outcome outcome = Run({a, Install(), PublicKeyDer()});
    ASSERT_EQ(outcome.status, 0) << outcome.output;
  };
  KillThenFinish(installA, {b, Install(), PublicKeyDer()}, ReleaseB());
}

TEST_F(PatchCommandTest, RepairKilledAtRandomPointsEndsAsTheRelease) {
  const std::string b = Publish("b", ReleaseB(), key_.get());
  // Damage of every kind: a truncated file, changed bytes, a deleted file, a stray file.
  const auto installDamagedB = [this, &b] {
    RemoveInstall();
    const Outcome outcome = Run({b, Install(), PublicKeyDer()});
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    fs::resize_file(Install() + "/bin/app", 10000);
    {
      std::fstream file(Install() + "/data/part2.bin", std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(5000);
      file << "damaged";
    }
    fs::remove(Install() + "/data/deep/table.bin");
    WriteText(Install() + "/data/stray.bin", "not in the release");
  };
  KillThenFinish(installDamagedB, {b, Install(), PublicKeyDer(), "--repair"}, ReleaseB());
}

}  // namespace
}  // namespace Vell::Testing
