// Public header. The gateway's settings as both programs take them: one settings file of the INI
// kind (the control application's, or one named on the command line) and the console program's
// options over it. Every setting has one definition here: its option, its section and key, what
// it allows; the file and the options are read by the same rules and tell the same words.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gateway/GatewayOptions.h"

namespace qv {

class TMailGateway;

// The port a gateway of an ordinary user listens on when none is set (POP3's own, 110, needs
// privileges): the console program's default, and the window's on its very first start.
constexpr const char* kUserPort = "1110";

// The published properties of the gateway the settings set, under the gateway's names, and
// everything else as the gateway's own options value.
struct TGatewaySettings : TGatewayOptions {
  TGatewayType Protocol = gtPop3;
  std::string Addr = "0.0.0.0";
  std::string Port = kUserPort;
  int32_t MaxClients = 50;
  std::string DefMailServer;
  std::string DefMailSrvPort;  // empty: the protocol's own service
  char DelimChar = '#';        // character 0: no separator
  // Listeners of several protocols at once (--pop3, --smtp-port, --imap): the port of each that
  // is given; with none, one listener of Protocol on Port. What belongs to one protocol (the TLS
  // port, the default mail server port) goes with the first of them: POP3, else SMTP, else IMAP.
  std::string Pop3Port, SmtpPort, ImapPort;
  bool Json = false;  // the console program's log lines as JSON
  // IdleTimeout was set: otherwise an IMAP gateway takes IMAP's own (kImapIdleTimeout).
  bool IdleTimeoutGiven = false;
};

// What reading found wrong. Errors are values that cannot be used (the console program stops on
// them); warnings are lines it does not understand and leaves alone.
struct TSettingsProblems {
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  bool Empty() const { return Errors.empty() && Warnings.empty(); }
};

// Whose keys the reader takes from the file's section [config]: the console program reads the
// port, the client limit and the address there; the control application reads that section by
// its own rules and leaves it to the window.
enum class TSettingsReader { Console, Window };

// Reads FileName into Settings (a missing file changes nothing) and adds what it found wrong,
// each with the file's name and the line.
void ReadSettingsFile(const std::string& FileName, TSettingsReader Reader,
                      TGatewaySettings& Settings, TSettingsProblems& Problems);

// One command-line option. Name is the option as written ("--port"); Value is its value, or
// nothing for an option that takes none. Returns false when no setting has that option; a bad
// value is added to Problems.
bool ApplyOption(const std::string& Name, const std::string* Value, TGatewaySettings& Settings,
                 TSettingsProblems& Problems);
// Whether the option is one of the settings' and takes a value.
bool OptionTakesValue(const std::string& Name);

// Whether Value is one the key of the settings file allows: "" when it is, else the words the
// reader would give ("[section] key takes ..., not '...'"). For editors of the file.
std::string CheckSettingValue(const std::string& Section, const std::string& Key,
                              const std::string& Value);

// What keeps the account of these [account NAME] keys from being used (empty when nothing): each
// value by its rule, then what a complete account needs once its provider filled in the rest.
std::vector<std::string> CheckAccount(
    const std::string& Name, const std::vector<std::pair<std::string, std::string>>& Fields);

// What only the whole can tell (a certificate without its key, no separator and no default
// server); added to Problems.Errors.
void CheckSettings(const TGatewaySettings& Settings, TSettingsProblems& Problems);

// The settings on the gateway: its flavour, the published properties they carry, and its
// options. The clients' certificate is the one named, or the one made for this machine
// (Exception with the reason when it cannot be made); nothing here listens yet.
void ApplySettings(const TGatewaySettings& Settings, TMailGateway& Gateway);

// The control application's settings file, which the console program reads too:
// $XDG_CONFIG_HOME/quorvelapp.ini (~/.config/quorvelapp.ini).
std::string SharedSettingsFile();

}  // namespace qv
