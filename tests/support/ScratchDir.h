// Test support: a folder of its own under the system's temporary folder for one test, removed
// with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace qv::test {

class TScratchDir {
 public:
  TScratchDir() {
#ifdef _WIN32
    // Forward slashes, as the tests join names with them; the system takes both.
    std::random_device random;
    std::filesystem::path path;
    do {
      path = std::filesystem::temp_directory_path() / ("qv-test-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path));
    FPath = path.generic_string();
#else
    char templ[] = "/tmp/qv-test-XXXXXX";
    FPath = mkdtemp(templ);
#endif
  }
  ~TScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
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
