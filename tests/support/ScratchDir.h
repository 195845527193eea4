// Test support: a folder of its own under /tmp for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::test {

class TScratchDir {
 public:
  TScratchDir() {
    char templ[] = "/tmp/qv-test-XXXXXX";
    FPath = mkdtemp(templ);
  }
  ~TScratchDir() { std::system(("rm -rf '" + FPath + "'").c_str()); }
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;

  const std::string& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }
  void Write(const std::string& Name, const std::string& Bytes) const {
    std::ofstream(File(Name), std::ios::binary) << Bytes;
  }
  std::string Read(const std::string& Name) const {
    std::ifstream in(File(Name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string FPath;
};

}  // namespace qv::test
