// Files written whole: the old file or the new one, with the access asked for, nothing left over.
#include "platform/Files.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "tests/support/ScratchDir.h"

namespace qv {
namespace {

std::vector<std::string> Names(const std::string& Folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Folder))
    names.push_back(e.path().filename().string());
  return names;
}

// The access a file was given: its mode on Linux; on Windows whether its access list keeps the
// other users out (a public file has what its folder gives, which varies).
void ExpectAccess(const std::string& Path, TFileAccess Access) {
#ifdef _WIN32
  if (Access == TFileAccess::OwnerOnly) {
    EXPECT_FALSE(ReadableByOthers(Path));
  }
#else
  struct stat st {};
  stat(Path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, Access == TFileAccess::OwnerOnly ? 0600u : 0644u);
  EXPECT_EQ(ReadableByOthers(Path), Access == TFileAccess::Public);
#endif
}

TEST(FilesTest, AWholeFileReplacesTheOldOneWithTheAccessAskedFor) {
  test::TScratchDir dir;
  const std::string path = dir.File("token");
  dir.Write("token", std::string(5000, 'o'));  // longer than the new one: no tail may stay
#ifndef _WIN32
  chmod(path.c_str(), 0644);
#endif
  std::ifstream reader(path, std::ios::binary);  // someone reading it meanwhile
#ifdef _WIN32
  // Windows lets no file take the place of one that a program holds open without leave to
  // delete it (as the C library's readers do): the write fails whole and the old file stays.
  EXPECT_THROW(WriteWholeFile(path, "new", TFileAccess::OwnerOnly), Exception);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), std::string(5000, 'o'));
  reader.close();
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"token"});
  WriteWholeFile(path, "new", TFileAccess::OwnerOnly);
  EXPECT_EQ(dir.Read("token"), "new");
#else
  WriteWholeFile(path, "new", TFileAccess::OwnerOnly);
  EXPECT_EQ(dir.Read("token"), "new");
  // The reader still has the whole old file: the new one took its place, it was not cut.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), std::string(5000, 'o'));
#endif
  ExpectAccess(path, TFileAccess::OwnerOnly);
  WriteWholeFile(path, "public", TFileAccess::Public);
  ExpectAccess(path, TFileAccess::Public);
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"token"});  // no temporary left

  std::string bytes, why;
  ASSERT_TRUE(ReadWholeFile(path, bytes, &why)) << why;
  EXPECT_EQ(bytes, "public");
  EXPECT_FALSE(ReadWholeFile(dir.File("missing"), bytes, &why));
#ifdef _WIN32
  EXPECT_FALSE(why.empty());  // the system's words (Wine's differ from Windows')
#else
  EXPECT_EQ(why, "No such file or directory");
#endif
  EXPECT_FALSE(ReadWholeFile(dir.Path(), bytes, &why));  // a folder is no file
  EXPECT_TRUE(PathExists(dir.Path()));
  EXPECT_FALSE(PathExists(dir.File("missing")));
}

TEST(FilesTest, AFileThatCannotBeWrittenLeavesTheOldOneAndNothingElse) {
  test::TScratchDir dir;
  dir.Write("keep", "old");
  // A folder where the file should go: the new bytes cannot take its place.
  std::filesystem::create_directory(dir.File("taken"));
  try {
    WriteWholeFile(dir.File("taken"), "new", TFileAccess::Public);
    FAIL() << "written over a folder";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Cannot create file " + dir.File("taken"));
  }
  EXPECT_THROW(WriteWholeFile(dir.File("no/such/folder"), "x", TFileAccess::Public), Exception);
  std::vector<std::string> left = Names(dir.Path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "taken"}));
  EXPECT_EQ(dir.Read("keep"), "old");
}

}  // namespace
}  // namespace qv
