#include "app/ConnectionLog.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/Exceptions.h"
#include "platform/Codepage.h"

namespace qv {

void TConnectionLog::Add(const std::string& Text) { FLines.push_back(FClock() + Text); }

void TConnectionLog::AddClient(const std::string& PeerAddr) {
  Add(" 客户端接入IP:" + PeerAddr);
  if (FLines.size() > kMostLines)
    FLines.erase(FLines.begin(), FLines.begin() + static_cast<long>(kTrimmed));
}

void TConnectionLog::AddStarted() { Add(" POP3代理运行等待relay..."); }

void TConnectionLog::AddStopped() { Add(" POP3代理服务停止运行..."); }

void TConnectionLog::Load(const std::string& Path) {
  struct stat st;
  if (stat(Path.c_str(), &st) != 0) return;  // no log yet
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw Exception("Cannot open file " + Path);
  if (S_ISDIR(st.st_mode)) throw Exception("Cannot open file " + Path);
  FLines.clear();
  const std::string all = GbkToUtf8(text.str());
  std::string line;
  for (size_t i = 0; i < all.size(); ++i) {
    const char c = all[i];
    if (c == '\r' || c == '\n') {
      FLines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) FLines.push_back(line);  // an empty last line is not a line
}

void TConnectionLog::Save(const std::string& Path) const {
  std::string text;
  for (const std::string& l : FLines) text += l + "\r\n";
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Utf8ToGbk(text);
  out.flush();
  if (!out) throw Exception("Cannot create file " + Path);
}

}  // namespace qv
