#!/usr/bin/python3
"""scripts/check-shared-folders.py on small planted trees: every path-based removal or
rename planted in launcher/, products/ or agent/ is named with its file and line, however
the name is reached (qualified, through a namespace alias, imported by `using`, found by
its argument's type), the descriptor-based ways and what only looks like such a call
(comments, texts, the algorithms std::remove and std::remove_if, a member named remove)
pass, other folders are not checked, and the allow-list passes one call of one file only
with its reason and never outlives it; and this repository passes it."""

import os
import subprocess
import sys
import unittest

import planted_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-shared-folders.py")
ALLOW_LIST = "scripts/shared-folders-allowed.txt"

# The ways the layers above base/ remove and rename in shared folders, and code that only
# looks like a path-based removal.
CLEAN = {
    "launcher/Update.cpp": """#include "base/DirectoryRemoval.h"
// Once FileSystem::DeleteFile(path) and RemoveDirectoryTree({updateRoot}) stood here.
/* fileSystem.Delete(seal); ::unlink(path); */
void Clean(const std::string& updateRoot, const std::string& dataRoot) {
  (void)RemoveDirectoryTreesBeneath({{updateRoot, dataRoot, false}});
  Log::Write("Error deleting \\"%s\\": DeleteFile(path) failed", path.c_str());
  const char* raw = R"(fs::remove(path); rename(a, b))";
  names.erase(std::remove(names.begin(), names.end(), "x"), names.end());
  names.erase(remove(names.begin(), names.end(), "y"), names.end());
  names.erase(std::remove(std::execution::seq, names.begin(), names.end(), "z"), names.end());
  names.erase(std::remove_if(names.begin(), names.end(), IsEmpty), names.end());
  (void)operations.remove(aside);
  tree->remove(key);
  path.remove_filename();
  (void)std::filesystem::path(folder).remove_filename();
  int big = 1'000'000; (void)big; char quote = '"'; (void)quote;
}
""",
    "products/Shortcuts.cpp": """void Remove(const std::string& folder, const std::string& name) {
  Platform::OpenedFile at = Platform::FileTree(folder).OpenRoot();
  Platform::OpenedFile sub = Platform::FileTree::OpenFolderIn(at.descriptor, "Vell Games");
  (void)Platform::FileTree::RemoveIn(sub.descriptor, name);
  (void)RemoveFolderTree(roots, folder);
}
""",
    "agent/Job.cpp": """void Clear(const std::string& path) {
  std::string aside;
  Platform::OpenedFile folder = Platform::FileTree().OpenParent(path, name);
  (void)Platform::MoveAsideIn(folder.descriptor, name, aside);
  (void)Platform::FileTree::RemoveFileIn(folder.descriptor, name);
  (void)Platform::FileTree::RemoveListedIn(folder.descriptor, name, &identity);
}
""",
    # The file layer itself, the patcher, tests and tools are not checked.
    "base/platform/FileFunctions.cpp": "bool DeleteFile(const char* path) { return ::unlink(path) == 0; }\n",
    "patching/engine/Run.cpp": "void Drop() { fileSystem.Delete(path); }\n",
    "tests/launcher/UpdateTest.cpp": "void Plant() { std::filesystem::remove_all(folder); }\n",
    ALLOW_LIST: "# <file>: <call>: <reason>\n\n",
}


def run(files):
    return planted_tree.run(SCRIPT, files)


class CheckSharedFolders(unittest.TestCase):
    def test_the_descriptor_forms_pass(self):
        self.assertEqual(run(CLEAN), (0, ""))

    def test_each_planted_path_based_removal_or_rename_is_named_with_its_file_and_line(self):
        # (the planted statement, the call as the report names it)
        calls = [
            ("FileSystem::DeleteFile(installRoot.c_str());", "DeleteFile"),
            ("DeleteFileA(seal.c_str());", "DeleteFileA"),
            ("FileSystem::MoveFile(update.c_str(), old.c_str(), 0);", "MoveFile"),
            ("FileSystem::MoveFileA(update.c_str(), old.c_str(), 0);", "MoveFileA"),
            # A member call is named with what it is called on.
            ("(void)fileSystem.Delete(updateRoot);", "fileSystem.Delete"),
            ("fileSystem->Delete (metadataFolder);", "fileSystem.Delete"),
            ("(void)fileSystem.Rename(newPath, executable);", "fileSystem.Rename"),
            ("tree.Rename(from, to);", "tree.Rename"),
            ("(void)tree.Remove(updateRoot);", "tree.Remove"),
            ("files->Remove(seal);", "files.Remove"),
            ("(void)Platform::FileTree(root).Remove(path);", "FileTree.Remove"),
            ("(void)trees[0].Remove(path);", "trees.Remove"),
            ("(void)(*tree).Remove(path);", ".Remove"),
            ("(void)RemoveDirectoryTree({productFolder});", "RemoveDirectoryTree"),
            ("(void)RemoveDirectoryTreeQuiet({clientFolder, metadataFolder});", "RemoveDirectoryTreeQuiet"),
            ("std::filesystem::remove_all(logFolder);", "std::filesystem::remove_all"),
            ("fs::remove(lockFile);", "std::filesystem::remove"),
            ("std::filesystem::rename(a, b);", "std::filesystem::rename"),
            # The file system's remove with its error code is no algorithm.
            ("std::filesystem::remove(lockFile, error);", "std::filesystem::remove"),
            ("fs::remove(lockFile, error);", "std::filesystem::remove"),
            ("std::experimental::filesystem::remove_all(logFolder);", "std::filesystem::remove_all"),
            ("namespace stdfs = std::filesystem; stdfs::remove_all(logFolder);", "std::filesystem::remove_all"),
            ("constexpr auto wipe = &std::filesystem::remove_all;", "std::filesystem::remove_all"),
            # Imported by `using`, or found by the type of its argument.
            ("using std::filesystem::remove_all; remove_all(logFolder);", "std::filesystem::remove_all"),
            ("using fs::remove; remove(lockFile, error);", "std::filesystem::remove"),
            ("using namespace std::filesystem; remove(lockFile);", "std::filesystem::remove"),
            ("using namespace std::filesystem; rename(from, to);", "std::filesystem::rename"),
            ("remove_all(std::filesystem::path(logFolder));", "std::filesystem::remove_all"),
            ("remove(std::filesystem::path(lockFile), error);", "std::filesystem::remove"),
            ("Platform::MoveAside(seal, aside);", "MoveAside"),
            ("(void)Platform::MoveAsideUnlessRegularFile(lockPath, aside);", "MoveAsideUnlessRegularFile"),
            ("::unlink(seal.c_str());", "unlink"),
            ("unlinkat(folder, name, 0);", "unlinkat"),
            ("::rmdir(updateRoot.c_str());", "rmdir"),
            ("std::remove(journal.c_str());", "remove"),
            ("remove(journal.c_str());", "remove"),
            ("::rename(from.c_str(), to.c_str());", "rename"),
            ("renameat(folder, from, folder, to);", "renameat"),
        ]
        for folder in ("launcher", "products", "agent"):
            with self.subTest(folder=folder):
                # One file a call, so that each is named on its own.
                planted = {f"{folder}/Planted{i}.cpp": f"void Clean() {{\n  {statement}\n}}\n"
                           for i, (statement, _) in enumerate(calls)}
                code, output = run({**CLEAN, **planted})
                self.assertEqual(code, 1, output)
                lines = output.splitlines()
                self.assertEqual(lines[-1], f"check-shared-folders: {len(calls)} problem(s)", output)
                for i, (statement, call) in enumerate(calls):
                    named = [line for line in lines if line.startswith(f"{folder}/Planted{i}.cpp:")]
                    self.assertEqual(len(named), 1, statement + "\n" + output)
                    self.assertTrue(named[0].startswith(f"{folder}/Planted{i}.cpp:2: {call} "), named[0])

    def test_the_allow_list_passes_one_call_of_one_file_only_with_its_reason(self):
        own = {"launcher/StartUp.cpp": "void Reset() {\n  (void)RemoveDirectoryTreeQuiet({userDataRoot});\n}\n"}
        entry = "launcher/StartUp.cpp: RemoveDirectoryTreeQuiet: the account's own user-data folder\n"
        cases = [
            # (allow-list, planted files, the expected report without the count)
            (entry, own, []),
            (entry, {**own, "launcher/StartUp.h": "inline void Drop() { (void)RemoveDirectoryTreeQuiet({x}); }\n"},
             ["launcher/StartUp.h:1: RemoveDirectoryTreeQuiet "]),
            (entry, {"launcher/StartUp.cpp": own["launcher/StartUp.cpp"].replace("}\n", "  ::unlink(p);\n}\n")},
             ["launcher/StartUp.cpp:3: unlink "]),
            ("launcher/StartUp.cpp: RemoveDirectoryTreeQuiet:\n", own,
             [f"{ALLOW_LIST}:1: an entry is", "launcher/StartUp.cpp:2: RemoveDirectoryTreeQuiet "]),
            ("\n" + entry, {}, [f"{ALLOW_LIST}:2: launcher/StartUp.cpp makes no RemoveDirectoryTreeQuiet call"]),
            # A call named with its namespace.
            ("agent/Cache.cpp: std::filesystem::remove_all: the agent's own cache below its private folder\n",
             {"agent/Cache.cpp": "void Drop() {\n  std::filesystem::remove_all(cache);\n}\n"}, []),
            # A member call passes only on the object the entry names.
            ("products/Settings.cpp: document.Remove: a key of a settings document in memory\n",
             {"products/Settings.cpp": "void Save() {\n  document.Remove(key);\n  (void)files.Remove(path);\n}\n"},
             ["products/Settings.cpp:3: files.Remove "]),
        ]
        for allowed, planted, expected in cases:
            with self.subTest(allowed=allowed, planted=sorted(planted)):
                code, output = run({**CLEAN, **planted, ALLOW_LIST: allowed})
                lines = output.splitlines()
                self.assertEqual(code, 1 if expected else 0, output)
                self.assertEqual(len(lines), len(expected) + (1 if expected else 0), output)
                for line, start in zip(sorted(lines[:-1]), sorted(expected)):
                    self.assertTrue(line.startswith(start), output)

    def test_the_repository_itself_passes(self):
        result = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
