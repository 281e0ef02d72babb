/*
 * Tests starting, watching, feeding and ending child processes, mostly with small /bin/sh scripts
 * that check their own surroundings and answer through a chosen exit code. A spawn gives a result
 * that is either a failure with code and message or an owned handle, and the wait, exit code,
 * output and input calls then work on that handle or on the bare process id. Where timing matters,
 * a script waits for a file the test creates or for its input to close, so the order of events
 * does not hang on machine load. The last part swaps this process's own standard input for a pipe
 * to test bounded reads.
 */
#include "base/platform/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/CurrentProcess.h"
#include "base/platform/FileImage.h"
#include "base/platform/Folder.h"
#include "tests/base/ScratchFolder.h"

namespace Vell {
namespace {

using Testing::ScratchFolder;

TEST(BuildCommandLine, QuotesEachArgumentOrOnlySpacedOnes) {
  const std::vector<std::string> args = {"a b", "c d", "\"e\"", "", "x\\"};
  EXPECT_EQ(BuildCommandLine("prog", args, false),
            "prog \"a b\" \"c d\" \"e\" \"\" \"x\\\\\"");
  EXPECT_EQ(BuildCommandLine("prog", args, true), "prog \"a b\" \"c d\" \"e\"  x\\");
}

TEST(BuildCommandLine, QuotesThePathOnlyWhenItHoldsABlank) {
  struct Case {
    const char* path;
    std::vector<std::string> args;
    const char* expected;
  };
  // Without a path the first argument stands in as the program and is still repeated as an
  // argument; with neither, the line is empty. A lone quote character passes through unwrapped.
  const Case cases[] = {
      {"/opt/Vell Games/run", {"-v"}, "\"/opt/Vell Games/run\" \"-v\""},
      {"/opt/vell/run", {"-v"}, "/opt/vell/run \"-v\""},
      {nullptr, {"/bin/tool", "x"}, "/bin/tool \"/bin/tool\" \"x\""},
      {nullptr, {}, ""},
      {"p", {"\""}, "p \""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildCommandLine(c.path, c.args, false), c.expected);
  }
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void. A
// failed spawn has no handle to take, so it returns early with -100, a value no caller expects.
int32_t RunToEnd(const std::vector<std::string>& args, const char* dir = nullptr) {
  auto spawned = ProcessSpawn("/bin/sh", dir, args, false);
  EXPECT_TRUE(spawned.Succeeded()) << spawned.GetFailure().GetMessage();
  if (spawned.Failed()) return -100;
  auto process = spawned.TakeValue();
  EXPECT_NE(ProcessGetId(*process), 0u);
  EXPECT_EQ(ProcessWait(process.get(), 30000), kProcessEnded);
  int32_t code = -100;
  EXPECT_EQ(ProcessGetExitCode(process.get(), &code), kProcessExitCodeReady);
  return code;
}

TEST(Process, ReportsTheChildsExitCode) {
  EXPECT_EQ(RunToEnd({"-c", "exit 3"}), 3);
  EXPECT_EQ(RunToEnd({"-c", "exit 0"}), 0);
  // The shell signals itself; a death by signal is reported as 128 plus its number, here 143 for
  // SIGTERM.
  EXPECT_EQ(RunToEnd({"-c", "kill -TERM $$"}), 128 + 15);
}

TEST(Process, ArgumentsReachTheChildUnchangedAndUnparsed) {
  // Each argument is compared by the child; a shell or a re-parsed command line would
  // split, unquote or expand them.
  const std::string script =
      "[ $# -eq 5 ] && [ \"$1\" = 'a b' ] && [ \"$2\" = '' ] && [ \"$3\" = '\"e\"' ] && "
      "[ \"$4\" = 'x\\' ] && [ \"$5\" = '$(touch pwned); *' ] && exit 7; exit 1";
  ScratchFolder folder;
  // The "sh" after the script becomes $0, so the five arguments under test start at $1. The
  // scratch folder is the working directory, so an expanded "touch pwned" would leave its file
  // where the next check looks.
  EXPECT_EQ(RunToEnd({"-c", script, "sh", "a b", "", "\"e\"", "x\\", "$(touch pwned); *"},
                     folder.Path().c_str()),
            7);
  EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
}

// A detached child outlives us; a descriptor it inherited would keep, for one, a lock
// file's lock held long after we let go of it.
TEST(Process, ChildInheritsNoDescriptorBeyondTheStandardOnes) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are expected in the child, so the check means something only for a higher
  // number.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // Finding descriptor 2 shows that the /proc lookup works at all; without it, a missing /proc
  // would look the same as a descriptor that was not inherited.
  const std::string script =
      "[ -e /proc/$$/fd/" + fd + " ] && exit 1; [ -e /proc/$$/fd/2 ] && exit 6; exit 1";
  EXPECT_EQ(RunToEnd({"-c", script}), 6);
  ::close(leaked);
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  ScratchFolder folder;
  // The child's "pwd -P" prints a path with links resolved, so the expected path must be resolved
  // too, or a temporary folder reached through a link would not match.
  const std::string dir = std::filesystem::canonical(folder.Path()).string();
  EXPECT_EQ(RunToEnd({"-c", "[ \"$(pwd -P)\" = \"$1\" ] && exit 5; exit 1", "sh", dir},
                     dir.c_str()),
            5);
}

// A program started in an open folder works there, whatever the folder's old name leads to.
TEST(Process, AProgramStartedInAnOpenFolderRunsThere) {
  ScratchFolder folder;
  const std::string work = std::filesystem::canonical(folder.Path()).string() + "/work";
  const std::string moved = work + ".moved";
  std::filesystem::create_directories(work);
  const Platform::OpenedFolder held = Platform::OpenTrustedFolder(work);
  ASSERT_EQ(held.error, 0u);
  // After these two steps the open descriptor still refers to the folder now called work.moved,
  // while the name "work" leads to its parent. A child started by name would print the parent's
  // path and exit with 1.
  std::filesystem::rename(work, moved);
  std::filesystem::create_directory_symlink(folder.Path(), work);
  Platform::FileImage::Error error;
  const auto shell = Platform::FileImage::SealedCopy("/bin/sh", error);
  ASSERT_NE(shell, nullptr);
  auto spawned = ProcessSpawnImageIn(*shell, "sh", held.folder.Get(),
                                     {"-c", "[ \"$(pwd -P)\" = \"$1\" ] && exit 5; exit 1", "sh", moved});
  ASSERT_TRUE(spawned.Succeeded()) << spawned.GetFailure().GetMessage();
  ASSERT_EQ(ProcessWait(spawned.GetValue().get(), 30000), kProcessEnded);
  int32_t code = -1;
  ASSERT_EQ(ProcessGetExitCode(spawned.GetValue().get(), &code), kProcessExitCodeReady);
  EXPECT_EQ(code, 5);
}

TEST(Process, RunningChildTimesOutThenTerminatesWithCodeZero) {
  auto spawned = ProcessSpawn("/bin/sleep", nullptr, {"30"}, true);
  ASSERT_TRUE(spawned.Succeeded());
  auto process = spawned.TakeValue();
  // Starts at 99 so that the -1 seen below must have been written by the call, even though the
  // child has no exit code yet.
  int32_t code = 99;
  EXPECT_EQ(ProcessGetExitCode(process.get(), &code), kProcessStillRunning);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(ProcessWait(process.get(), 0), kProcessWaitTimedOut);
  EXPECT_EQ(ProcessWaitById(ProcessGetId(*process), 20), kProcessWaitTimedOut);

  EXPECT_TRUE(ProcessTerminate(process.get()));
  EXPECT_EQ(ProcessWait(process.get(), 30000), kProcessEnded);
  EXPECT_EQ(ProcessGetExitCode(process.get(), &code), kProcessExitCodeReady);
  // An end through ProcessTerminate reads as 0, unlike the 143 of a shell that signals itself, so
  // the code alone does not tell it from a normal success.
  EXPECT_EQ(code, 0);
}

TEST(Process, TerminateByIdEndsTheChild) {
  auto spawned = ProcessSpawn("/bin/sleep", nullptr, {"30"}, true);
  ASSERT_TRUE(spawned.Succeeded());
  auto process = spawned.TakeValue();
  EXPECT_TRUE(ProcessTerminateById(ProcessGetId(*process)));
  // Waiting by id must not use up the child's end: the wait through the handle afterwards still
  // has to report it.
  EXPECT_EQ(ProcessWaitById(ProcessGetId(*process), 30000), kProcessEnded);
  EXPECT_EQ(ProcessWait(process.get(), 30000), kProcessEnded);
}

TEST(Process, EmptyHandlesAndUnknownIdsAreReported) {
  int32_t code = 5;
  EXPECT_EQ(ProcessWait(nullptr, 0), kProcessNoHandle);
  EXPECT_EQ(ProcessGetExitCode(nullptr, &code), kProcessNoHandle);
  EXPECT_EQ(code, -1);
  ProcessHandle empty;
  EXPECT_EQ(ProcessWait(&empty, 0), kProcessNoHandle);
  EXPECT_EQ(ProcessGetId(empty), 0u);
  EXPECT_FALSE(ProcessTerminate(&empty));
  // As signed process ids, 0 and 0xFFFFFFFF (-1) are special to kill(): the caller's own group,
  // and every process it may signal. They must be refused before any signal is sent. 0x7FFFFFF0 is
  // positive but above the ids Linux hands out.
  for (uint32_t id : {0u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ProcessWaitById(id, 0), kProcessNoHandle) << id;
    EXPECT_FALSE(ProcessTerminateById(id)) << id;
  }
}

TEST(Process, ClosingTheHandleLeavesTheChildRunning) {
  ScratchFolder folder;
  const std::string go = folder / "go";
  const std::string marker = folder / "done";
  // The child waits for the test's word, so it is still running whatever the load.
  auto spawned = ProcessSpawn(
      "/bin/sh", nullptr,
      {"-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; echo > \"$2\"", "sh", go, marker},
      false);
  ASSERT_TRUE(spawned.Succeeded());
  // Read while the handle is open, since the id is the test's only way to the child after Close.
  const uint32_t id = ProcessGetId(*spawned.GetValue());
  spawned.GetValue()->Close();
  EXPECT_FALSE(spawned.GetValue()->IsOpen());
  EXPECT_EQ(ProcessWaitById(id, 0), kProcessWaitTimedOut);

  Testing::WriteWholeFile(go, "");
  // It finishes its work and, with nobody left to wait for it, is still collected rather
  // than left behind as a zombie.
  const std::string entry = "/proc/" + std::to_string(id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A zombie keeps its /proc entry until it is collected, so only the entry's disappearance proves
  // the collection. The deadline turns a child that stays into a failed check instead of a hang.
  while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Process, StartFailureCarriesTheSystemError) {
  struct Case {
    const char* path;
    std::vector<std::string> args;
    int32_t code;
  };
  // The first code is ENOENT. With neither path nor argument there is no program to start, and the
  // answer is 87, which an input over the limit gets as well.
  const Case cases[] = {
      {"/nonexistent/program", {}, 2},
      {nullptr, {}, 87},
  };
  for (const Case& c : cases) {
    auto spawned = ProcessSpawn(c.path, nullptr, c.args, false);
    ASSERT_TRUE(spawned.Failed());
    EXPECT_EQ(spawned.GetFailure().GetCode(), c.code);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(spawned.GetFailure().GetMessage()).rfind("processSpawnW failed:: ", 0),
              0u)
        << spawned.GetFailure().GetMessage();
  }
}

TEST(Process, CapturedOutputIsReadWithoutWaitingAndBounded) {
  // The child prints part of its answer, waits for its go file, then prints the rest.
  ScratchFolder scratch;
  const std::string go = scratch / "go";
  auto spawned = ProcessSpawnWithOutput(
      "/bin/sh", nullptr, {"-c", "printf 'first '; while [ ! -e \"$1\" ]; do sleep 0.01; done; printf 'second'", "sh", go});
  ASSERT_TRUE(spawned.Succeeded()) << spawned.GetFailure().GetMessage();
  auto process = spawned.TakeValue();
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (output.empty() && std::chrono::steady_clock::now() < deadline) {
    // False means the output has not ended: the child still holds it open while it waits for the
    // go file.
    EXPECT_FALSE(ProcessReadOutput(process.get(), output, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(output, "first ");
  { std::ofstream(go).put('x'); }
  ASSERT_EQ(ProcessWait(process.get(), 30000), kProcessEnded);
  // New text is appended and the bound applies to the whole string: 6 bytes are there, so 10
  // leaves room for 4 of "second". The result is true although text was cut.
  EXPECT_TRUE(ProcessReadOutput(process.get(), output, 10));  // "second" is cut to the bound
  EXPECT_EQ(output, "first seco");
  EXPECT_TRUE(ProcessReadOutput(process.get(), output, 100));  // the end stays the end

  // A child started without capture has no output to read; its output stays ours.
  auto plain = ProcessSpawn("/bin/true", nullptr, {}, false);
  ASSERT_TRUE(plain.Succeeded());
  std::string none;
  // A running child with capture gives false as well, so the result alone does not tell "no
  // capture" from "more to come".
  EXPECT_FALSE(ProcessReadOutput(plain->get(), none, 100));
  EXPECT_FALSE(ProcessReadOutput(nullptr, none, 100));
  EXPECT_TRUE(ProcessSpawnWithOutput("/nonexistent/program", nullptr, {}).Failed());
}

TEST(Process, GivenInputIsReadByTheChildWhichSeesItsEndOnlyWhenClosed) {
  ScratchFolder scratch;
  // Passed right after the script, this path arrives as $0, the file the child writes to.
  const std::string seen = (scratch.Path() / "seen").string();
  // The child reads its one line, says what it got, then waits for the end of its input.
  auto spawned = ProcessSpawnWithInput(
      "/bin/sh", nullptr, {"-c", "read -r line; printf '%s' \"$line\" > \"$0\"; cat > /dev/null; exit 7", seen},
      "token=abc\n");
  ASSERT_TRUE(spawned.Succeeded()) << spawned.GetFailure().GetMessage();
  auto process = spawned.TakeValue();
  // The count covers bytes written but not yet read, so 0 means the child took the line. The loop
  // gives up after 3000 rounds of 5 ms, at least 15 seconds.
  for (int i = 0; i < 3000 && ProcessInputPending(process.get()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ProcessInputPending(process.get()), 0) << "read by the child";
  EXPECT_EQ(ProcessWait(process.get(), 100), kProcessWaitTimedOut) << "no end of input yet";
  // This ends the child's "cat", which lets it reach "exit 7". From here on there is no pipe to
  // count, hence -1 and not 0.
  ProcessCloseInput(process.get());
  EXPECT_EQ(ProcessInputPending(process.get()), -1);
  ASSERT_EQ(ProcessWait(process.get(), 30000), kProcessEnded);
  int32_t code = -1;
  EXPECT_EQ(ProcessGetExitCode(process.get(), &code), kProcessExitCodeReady);
  EXPECT_EQ(code, 7);
  // Opened only after the child has ended, so the file is complete. "read" dropped the newline of
  // the input.
  std::ifstream file(seen);
  std::string line;
  std::getline(file, line);
  EXPECT_EQ(line, "token=abc");

  // Nothing that would have to wait for the child is accepted; no input pipe, no count.
  auto tooLong = ProcessSpawnWithInput("/bin/true", nullptr, {}, std::string(kProcessInputLimit + 1, 'x'));
  ASSERT_TRUE(tooLong.Failed());
  EXPECT_EQ(tooLong.GetFailure().GetCode(), 87);
  auto plain = ProcessSpawn("/bin/true", nullptr, {}, false);
  ASSERT_TRUE(plain.Succeeded());
  EXPECT_EQ(ProcessInputPending(plain->get()), -1);
  EXPECT_EQ(ProcessInputPending(nullptr), -1);
}

// Puts a pipe in place of this process's standard input for the life of the object.
class PipedStandardInput {
 public:
  PipedStandardInput() {
    // Keeps the real standard input for the destructor. Once the extra read end is closed,
    // descriptor 0 is the pipe's reader and ends_[1] its writer, so closing that writer gives the
    // reader an end of input.
    saved_ = dup(STDIN_FILENO);
    EXPECT_EQ(pipe(ends_), 0);
    dup2(ends_[0], STDIN_FILENO);
    close(ends_[0]);
  }
  ~PipedStandardInput() {
    CloseWriter();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // Nothing reads while this writes, so the text must fit into the pipe's buffer or the test would
  // block here.
  void Write(const std::string& text) { EXPECT_EQ(write(ends_[1], text.data(), text.size()), ssize_t(text.size())); }
  void CloseWriter() {
    if (ends_[1] >= 0) close(ends_[1]);
    // Marks the end as closed so that the destructor's call does not close a descriptor that has
    // since been given the same number.
    ends_[1] = -1;
  }

 private:
  int saved_ = -1;
  int ends_[2] = {-1, -1};
};

TEST(StandardInput, AReadStopsAtTheMarkTheEndTheCapOrTheDeadline) {
  using Platform::InputReadResult;
  std::string out;
  {
    PipedStandardInput input;
    input.Write("a=1\nb=2\n\nafter");
    EXPECT_EQ(Platform::ReadStandardInput(out, 64, 5000, "\n\n"), InputReadResult::kTerminated);
    // The mark ends at byte 9 (4 + 4 + 1). Only that much is compared, since the read may also
    // have taken in bytes of "after".
    EXPECT_EQ(out.substr(0, 9), "a=1\nb=2\n\n");
  }
  {
    PipedStandardInput input;
    input.Write("a=1\n");
    input.CloseWriter();
    EXPECT_EQ(Platform::ReadStandardInput(out, 64, 5000, "\n\n"), InputReadResult::kEnded);
    // The exact match also shows that the text left in out by the block above was replaced, not
    // added to.
    EXPECT_EQ(out, "a=1\n");
  }
  {
    PipedStandardInput input;
    input.Write(std::string(100, 'x'));
    EXPECT_EQ(Platform::ReadStandardInput(out, 64, 5000, "\n\n"), InputReadResult::kTooLong);
    EXPECT_EQ(out.size(), 64u) << "never more than the cap";
  }
  {
    PipedStandardInput input;
    input.Write("a=1\n");
    const auto start = std::chrono::steady_clock::now();
    // The writer stays open and no blank line comes, so neither the end nor the mark can stop this
    // read, only the deadline.
    EXPECT_EQ(Platform::ReadStandardInput(out, 64, 200, "\n\n"), InputReadResult::kTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
}

}  // namespace
}  // namespace Vell
