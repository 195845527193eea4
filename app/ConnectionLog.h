// The connection log of the control application without its window: the lines of the log
// memo, its kinds of line, the trimming past 600 lines, and the log file beside the
// executable (GBK, CR LF; any of CR LF, CR and LF when read). Lines are UTF-8 here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gateway/SessionReport.h"

namespace qv {

class TConnectionLog {
 public:
  // The date and time as the log shows them (the user's short date and long time).
  using TClock = std::function<std::string()>;
  explicit TConnectionLog(TClock Clock) : FClock(std::move(Clock)) {}

  const std::vector<std::string>& Lines() const { return FLines; }

  // An accepted client: its line, then the trimming (more than 600 lines lose the 300 oldest).
  void AddClient(const std::string& PeerAddr);
  // A relay session's end: client, user, mail server, TLS, bytes each way, duration and how it
  // ended (with the reason it was given); it trims as a client line does.
  void AddSessionEnd(const TSessionReport& Report);
  // Something the gateway tells its user (a certificate trusted on first use); trims too.
  void AddNotice(const TWords& Text);
  // Start and Stop: their lines never trim.
  void AddStarted();
  void AddStopped();
  void Clear() { FLines.clear(); }

  // Replaces the lines by the file's; a missing file leaves the log empty. A file that exists
  // but cannot be read raises Exception "Cannot open file <path>".
  void Load(const std::string& Path);
  // Writes every line, replacing the file. Failure: Exception "Cannot create file <path>".
  void Save(const std::string& Path) const;

  static constexpr size_t kMostLines = 600;
  static constexpr size_t kTrimmed = 300;

 private:
  void Add(const std::string& Text);
  void AddAndTrim(const std::string& Text);
  TClock FClock;
  std::vector<std::string> FLines;
};

}  // namespace qv
