// A client's first command read without sockets: which mail server it names and what goes to
// that server in its place, or why it cannot be relayed.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/Words.h"

namespace qv {

enum TGatewayType : uint8_t { gtPop3, gtSmtp, gtImap };

// What the gateway's settings say about first commands.
struct TFirstCommandRules {
  TGatewayType Type = gtPop3;
  std::string UserIdent = "user";  // the command word, lower case
  char Delim = '#';                // character 0: no separator
  std::string DefServer;
  std::string DefPort = "pop3";
};

enum TFirstCommandVerdict : uint8_t {
  fcRelay,         // Host, Port and Upstream are set
  fcWrongCommand,  // not the command word: the plain error line, the client may try again
  fcRefused,       // the command word, but no relay can follow from it: Reason says why
};

struct TFirstCommand {
  TFirstCommandVerdict Verdict = fcWrongCommand;
  TWords Reason;         // for fcRefused: a short reason, for the client and the log
  std::string Upstream;  // the line for the mail server, line end included
  std::string Host;      // a DNS name, dotted IPv4 or IPv6 (without its brackets)
  std::string Port;      // a decimal port or the default port's text
  std::string User;      // the user (POP3) or client name (SMTP), without the host part
  bool DefaultServer = false;
};

// The longest first command, line end included: RFC 1939 for POP3, RFC 5321 for SMTP.
size_t LongestFirstCommand(TGatewayType Type);

// Line is the client's line as it came, with its CR LF (a final line at a close may lack it).
TFirstCommand ParseFirstCommand(const std::string& Line, const TFirstCommandRules& Rules);

// Field Index (from 0) of S split at Delim: delimiters never appear in a field, consecutive ones
// give empty fields, a field beyond the last one is empty.
std::string ExtractField(const std::string& S, char Delim, int Index);

// A host as a login may name it: dotted IPv4 read strictly (four decimal numbers, no leading
// zeros) or a DNS name (labels of letters, digits, '-' and '_', at most 63 each and 253 in all,
// a final dot allowed, the last label not a number: no other spelling of an address).
bool IsDnsName(const std::string& Host);
bool IsDottedQuad(const std::string& Host);
bool IsIpv6Address(const std::string& Host);

}  // namespace qv
