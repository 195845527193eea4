/*
 * Text handling for the gateway's exchange with a mail server before the relay begins. It finds
 * where a greeting or reply ends in the bytes received so far, reads which capabilities the server
 * lists, rewrites an SMTP EHLO reply for the client, tells servers on local networks from others,
 * and chooses the next command. A caller keeps appending received bytes and calling ReplyLength
 * until it returns nonzero, then passes that reply to NextUpstreamStep, whose Event moves the
 * session to the phase used for the next ReplyLength call. Nothing is kept between calls; the IMAP
 * tags tie each tagged answer to the command that caused it.
 */
#include "gateway/Upstream.h"

#include <cstring>
#include <vector>

#include "base/Strings.h"
#include "platform/Types.h"

namespace qv {

namespace {
const char* const kLineEnd = "\r\n";

// The tags of the gateway's own IMAP commands to a mail server before the login.
const char* const kImapCapabilityTag = "qv1";
// Distinct tags let TaggedLength skip untagged lines and find the end of exactly this command's
// answer.
const char* const kImapStartTlsTag = "qv2";

// The length up to the end of the line that begins with Tag and a blank, or 0 before it came.
size_t TaggedLength(const std::string& Received, const std::string& Tag) {
  // The blank after the tag keeps "qv1" from matching a line tagged "qv10".
  const std::string start = Tag + " ";
  for (size_t at = 0; at < Received.size();) {
    const size_t end = Received.find(kLineEnd, at);
    // A line whose CRLF has not arrived yet means the reply is incomplete and more bytes are
    // needed.
    if (end == std::string::npos) return 0;
    // Returns the length through the tagged line's CRLF: "* OK\r\nqv1 OK done\r\n" gives 6 + 13 =
    // 19.
    if (Received.compare(at, start.size(), start) == 0) return end + 2;
    at = end + 2;
  }
  return 0;
}

// The tagged status of an IMAP reply: "OK", "NO", "BAD" or "" (Tag's line).
std::string TaggedStatus(const std::string& Reply, const std::string& Tag) {
  const size_t end = TaggedLength(Reply, Tag);
  if (end == 0) return "";
  // Searches backwards from just before the tagged line's CRLF for the previous line end, so begin
  // + 2 is where the tagged line starts; with no earlier line end it starts the reply.
  const size_t begin = Reply.rfind(kLineEnd, end - 3);
  const std::string line = Reply.substr(begin == std::string::npos ? 0 : begin + 2);
  const size_t blank = line.find(' ');
  // The status is the word between the first blank and the next blank or CR: "qv2 ok begin
  // TLS\r\n" yields "OK".
  return UpperCase(line.substr(blank + 1, line.find_first_of(" \r", blank + 1) - blank - 1));
}
}  // namespace

bool ImapOffers(const std::string& Reply, const std::string& Word) {
  // "* CAPABILITY a b c" or a response code "[CAPABILITY a b c]" of a greeting or an OK.
  const std::string upper = UpperCase(Reply);
  for (const char* where : {"* CAPABILITY ", "[CAPABILITY "}) {
    for (size_t at = upper.find(where); at != std::string::npos; at = upper.find(where, at + 1)) {
      // A response code ends at ']' and a capability line at its CR; with neither present, the
      // list runs to the end of the reply.
      size_t end = upper.find_first_of(where[0] == '[' ? "]\r" : "\r", at);
      if (end == std::string::npos) end = upper.size();
      const std::string words =
          " " + upper.substr(at + std::strlen(where), end - at - std::strlen(where)) + " ";
      if (words.find(" " + UpperCase(Word) + " ") != std::string::npos) return true;
    }
  }
  return false;
}

size_t GreetingLength(const std::string& Received, TGatewayType Type) {
  size_t start = 0;
  for (;;) {
    const size_t end = Received.find(kLineEnd, start);
    if (end == std::string::npos) return 0;
    const size_t next = end + 2;
    // An SMTP line "220-..." announces another one; "220 ..." (or anything else) ends it.
    if (Type != gtSmtp || next - start < 4 + 2 || Received[start + 3] != '-') return next;
    start = next;
  }
}

size_t ReplyLength(const std::string& Received, TSessionPhase Phase, TGatewayType Type) {
  // An IMAP "+" continuation during the OAuth login carries no tag, so its single line is the
  // whole reply.
  if (Type == gtImap && Phase == spOAuthAuth && Received.rfind("+", 0) == 0)
    return GreetingLength(Received, gtImap);  // the mechanism's challenge: one line
  if (Type == gtImap)
    return TaggedLength(Received, Phase == spStls        ? kImapStartTlsTag
                                  : Phase == spOAuthAuth ? kImapAuthTag
                                                         : kImapCapabilityTag);
  // A POP3 CAPA list that began with +OK ends with a line holding only '.'; an -ERR answer falls
  // through as one line.
  if (Phase == spCapa && Received.rfind("+OK", 0) == 0) {
    const size_t end = Received.find("\r\n.\r\n");
    return end == std::string::npos ? 0 : end + 5;
  }
  // EHLO answers and every SMTP reply follow the continuation rule; anything else is one line.
  return GreetingLength(Received, Phase == spEhlo || Type == gtSmtp ? gtSmtp : gtPop3);
}

bool Offers(const std::string& Reply, const std::string& Word, bool Smtp) {
  size_t start = 0;
  while (start < Reply.size()) {
    size_t end = Reply.find(kLineEnd, start);
    if (end == std::string::npos) end = Reply.size();
    std::string line = Reply.substr(start, end - start);
    // For SMTP the first four characters ("250-" or "250 ") are dropped before comparing; a line
    // of four characters or fewer compares as empty.
    if (Smtp) line = line.size() > 4 ? line.substr(4) : std::string();
    // Only the line is upper-cased, so Word must already be upper case to match.
    if (UpperCase(Trim(line)) == Word) return true;
    // Steps over the CRLF; the last line may lack one.
    start = end + 2;
  }
  return false;
}

std::string RewriteEhloReply(const std::string& Reply, bool OfferStartTls, bool OfferPlain) {
  std::vector<std::string> lines;
  bool auth = false;
  for (size_t start = 0; start < Reply.size();) {
    size_t eol = Reply.find(kLineEnd, start);
    eol = eol == std::string::npos ? Reply.size() : eol + 2;
    std::string line = Reply.substr(start, eol - start);
    // The keyword after the code, trimmed and upper-cased, is what the checks below look at.
    const std::string text = line.size() > 4 ? UpperCase(Trim(line.substr(4))) : std::string();
    if (OfferPlain && text.rfind("AUTH ", 0) == 0) {
      auth = true;
      // Each of PLAIN and LOGIN missing from the server's AUTH line is appended to that line, so
      // "250-AUTH XOAUTH2" gains " PLAIN LOGIN".
      for (const char* mechanism : {"PLAIN", "LOGIN"})
        if ((" " + text + " ").find(std::string(" ") + mechanism + " ") == std::string::npos)
          line = Trim(line) + " " + mechanism + "\r\n";
    }
    // The server's own STARTTLS line is dropped in every case, since it concerns the gateway's
    // connection to the server.
    if (text != "STARTTLS") lines.push_back(line);
    start = eol;
  }
  // Lines are added only to a positive reply that has at least one line; an error reply passes
  // with just its own lines.
  const bool ok = Reply.rfind("250", 0) == 0 && !lines.empty();
  // Added before the last line, which stays last; the continuation marks are then set again for
  // every line.
  if (ok && OfferStartTls) lines.insert(lines.end() - 1, "250-STARTTLS\r\n");
  if (ok && OfferPlain && !auth) lines.insert(lines.end() - 1, "250-AUTH PLAIN LOGIN\r\n");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // Every line but the last says that more follow.
    if (line.size() > 3) line[3] = i + 1 < lines.size() ? '-' : ' ';
    out += line;
  }
  return out;
}

bool IsLocalServer(const std::string& Name, const std::string& Address) {
  std::string name = LowerCase(Name);
  // The trailing dot of a fully qualified name is dropped, so "nas.local." counts like
  // "nas.local".
  if (!name.empty() && name.back() == '.') name.pop_back();
  auto endsWith = [&](const char* Suffix) {
    const size_t n = std::strlen(Suffix);
    // Something must come before the suffix, so ".local" on its own does not match.
    return name.size() > n && name.compare(name.size() - n, n, Suffix) == 0;
  };
  in_addr v4;
  in6_addr v6;
  const bool nameIsAddress =
      inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
  // A single-label name such as "nas", or one ending in .local, .lan or .home.arpa, counts as
  // local by its name alone, without Address being checked.
  if (!nameIsAddress && !name.empty() &&
      (name.find('.') == std::string::npos || endsWith(".local") || endsWith(".lan") ||
       endsWith(".home.arpa")))
    return true;
  const unsigned char* b = nullptr;
  if (inet_pton(AF_INET6, Address.c_str(), &v6) == 1) {
    b = v6.s6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Only an IPv4-mapped address (::ffff:a.b.c.d) goes on to the IPv4 checks; every other IPv6
    // address is judged here.
    if (std::memcmp(b, kMapped, 12) != 0) {
      static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      return std::memcmp(b, kLoopback, 16) == 0 || (b[0] & 0xfe) == 0xfc ||  // ::1, fc00::/7
             (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);                        // fe80::/10
    }
    b += 12;  // an IPv4 address in IPv6 clothes
  } else if (inet_pton(AF_INET, Address.c_str(), &v4) == 1) {
    b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
  } else {
    return false;
  }
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

TUpstreamStep NextUpstreamStep(TSessionPhase Phase, const std::string& Reply, TGatewayType Type,
                               TMailSrvTls Mode, bool Secure, const std::string& Helo,
                               const std::string& Host) {
  TUpstreamStep step;
  switch (Phase) {
    case spGreeting:
      // With TLS off, or TLS already up, the default step relays.
      if (Mode == mtOff || Secure) return step;
      // Ask for TLS before anything of the login goes out.
      step.Action = TUpstreamStep::Send;
      if (Type == gtPop3) {
        step.Event = peAskCapa;
        step.Command = "CAPA\r\n";
      } else if (Type == gtImap) {
        step.Event = peAskCapa;
        step.Command = std::string(kImapCapabilityTag) + " CAPABILITY\r\n";
      } else {
        // The name after HELO/EHLO in the client's line is reused; without one, "localhost" is
        // sent.
        const size_t blank = Helo.find(' ');
        const std::string name =
            blank == std::string::npos ? std::string() : Trim(Helo.substr(blank + 1));
        step.Event = peAskEhlo;
        step.Command = "EHLO " + (name.empty() ? std::string("localhost") : name) + kLineEnd;
      }
      return step;
    case spCapa:
      if (Type == gtImap && TaggedStatus(Reply, kImapCapabilityTag) == "OK" &&
          ImapOffers(Reply, "STARTTLS")) {
        step.Action = TUpstreamStep::Send;
        step.Event = peUpgrade;
        step.Command = std::string(kImapStartTlsTag) + " STARTTLS\r\n";
        return step;
      }
      if (Type == gtPop3 && Reply.rfind("+OK", 0) == 0 && Offers(Reply, "STLS", false)) {
        step.Action = TUpstreamStep::Send;
        step.Event = peUpgrade;
        step.Command = "STLS\r\n";
        return step;
      }
      // No STLS or STARTTLS on offer, or a failed capability answer, leads to the refusal check
      // below.
      break;
    case spEhlo:
      if (Reply.rfind("250", 0) == 0 && Offers(Reply, "STARTTLS", true)) {
        step.Action = TUpstreamStep::Send;
        step.Event = peUpgrade;
        step.Command = "STARTTLS\r\n";
        return step;
      }
      break;
    case spStls:
    case spStarttls:
      if (Type == gtImap ? TaggedStatus(Reply, kImapStartTlsTag) == "OK"
                         : Reply.rfind(Phase == spStls ? "+OK" : "220", 0) == 0) {
        step.Action = TUpstreamStep::StartTls;
        step.Event = peHandshake;
        return step;
      }
      break;
    default:
      // Other phases relay without any TLS decision.
      return step;
  }
  // No TLS to be had from this server.
  if (Mode == mtRequire) {
    step.Action = TUpstreamStep::Refuse;
    step.Event = peFailed;
    step.Reason = TWords(TSay::OffersNoTls, {Host});
  }
  return step;
}

}  // namespace qv
