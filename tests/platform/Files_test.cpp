// Files written whole: the old file or the new one, with the access asked for, nothing left over.
#include "platform/Files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "tests/support/ScratchDir.h"

namespace qv {
namespace {

std::vector<std::string> Names(const std::string& Folder) {
  std::vector<std::string> names;
  DIR* d = opendir(Folder.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  if (d) closedir(d);
  return names;
}

mode_t Mode(const std::string& Path) {
  struct stat st {};
  stat(Path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FilesTest, AWholeFileReplacesTheOldOneWithTheAccessAskedFor) {
  test::TScratchDir dir;
  const std::string path = dir.File("token");
  dir.Write("token", std::string(5000, 'o'));  // longer than the new one: no tail may stay
  chmod(path.c_str(), 0644);
  std::ifstream reader(path, std::ios::binary);  // someone reading it meanwhile
  WriteWholeFile(path, "new", TFileAccess::OwnerOnly);
  EXPECT_EQ(dir.Read("token"), "new");
  // The reader still has the whole old file: the new one took its place, it was not cut.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), std::string(5000, 'o'));
  EXPECT_EQ(Mode(path), 0600u);
  WriteWholeFile(path, "public", TFileAccess::Public);
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"token"});  // no temporary left

  std::string bytes, why;
  ASSERT_TRUE(ReadWholeFile(path, bytes, &why)) << why;
  EXPECT_EQ(bytes, "public");
  EXPECT_FALSE(ReadWholeFile(dir.File("missing"), bytes, &why));
  EXPECT_EQ(why, "No such file or directory");
  EXPECT_FALSE(ReadWholeFile(dir.Path(), bytes, &why));  // a folder is no file
  EXPECT_TRUE(PathExists(dir.Path()));
  EXPECT_FALSE(PathExists(dir.File("missing")));
}

TEST(FilesTest, AFileThatCannotBeWrittenLeavesTheOldOneAndNothingElse) {
  test::TScratchDir dir;
  dir.Write("keep", "old");
  // A folder where the file should go: the new bytes cannot take its place.
  mkdir(dir.File("taken").c_str(), 0700);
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
