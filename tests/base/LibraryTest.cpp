/*
 * Loads shared libraries by name and by path, and checks the exports found and the error codes
 * left behind on failure. The codes come through GetLastError, so each is copied to a local before
 * a further call could replace it. The failing cases start from a Library that already holds a
 * module.
 */
#include "base/platform/Library.h"

#include <gtest/gtest.h>

#include "base/platform/ErrorText.h"
#include "tests/base/ScratchFolder.h"

namespace Vell {
namespace {

TEST(Library, LoadsALibraryAndFindsItsExports) {
  Library library;
  ASSERT_TRUE(library.Load("libm.so.6"));
  EXPECT_TRUE(library.IsLoaded());
  auto cosine = reinterpret_cast<double (*)(double)>(library.GetProc("cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

  EXPECT_EQ(library.GetProc("NoSuchExportAnywhere"), nullptr);
  uint32_t missingExport = GetLastError();
  EXPECT_EQ(missingExport, Win32Error::ProcedureNotFound);

  library.Free();
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(library.GetProc("cos"), nullptr);
  library.Free();  // nothing held: nothing happens
}

TEST(Library, ReportsWhyALibraryDidNotLoad) {
  Testing::ScratchFolder folder;
  // The file exists but holds plain text, which must be told apart from a missing file:
  // BadExeFormat, not ModuleNotFound.
  std::string notALibrary = folder / "text.so";
  Testing::WriteWholeFile(notALibrary, "this is no shared library\n");
  struct Case {
    std::string path;
    uint32_t error;
  };
  const Case cases[] = {
      {folder / "missing.so", Win32Error::ModuleNotFound},
      {"libNoSuchLibraryAnywhere.so", Win32Error::ModuleNotFound},
      {"", Win32Error::ModuleNotFound},
      {notALibrary, Win32Error::BadExeFormat},
      {"libm.so.6\xFF", Win32Error::NoUnicodeTranslation},
  };
  for (const Case& c : cases) {
    Library library;
    // Without this load, the IsLoaded() check below would pass even if a failed load kept the old
    // module.
    ASSERT_TRUE(library.Load("libm.so.6"));
    // A failed load still lets go of the module held before.
    EXPECT_FALSE(library.Load(c.path.c_str())) << c.path;
    uint32_t error = GetLastError();
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_FALSE(library.IsLoaded());
  }
}

}  // namespace
}  // namespace Vell
