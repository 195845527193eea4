/*
 * Holds the English and Chinese wording for every TSay value in a table indexed by the value
 * itself, and renders a TWords in one language by filling its {N} placeholders with its parts.
 * Parts are TWords too and are rendered recursively in the same language, so a message can nest
 * another message or carry verbatim text such as a host name. Compile-time checks tie the table to
 * the enum, so a TSay added without its row, or in the wrong order, stops the build.
 */
#include "gateway/Words.h"

#include <cstddef>

namespace qv {

namespace {

// One row of the table: the value it belongs to and its two forms, both with {N} placeholders.
struct TEntry {
  TSay Say;
  const char* English;
  const char* Chinese;
};

// {N} is the Nth part. The English is what the clients' error lines and the console's log have
// always said; the Chinese is the window's.
constexpr TEntry kWords[] = {
    {TSay::Verbatim, "", ""},
    {TSay::NoLoginWithin, "no login within {0} s", "{0} 秒内没有登录"},
    {TSay::IdleFor, "nothing either way for {0} s", "{0} 秒内双方都没有数据"},
    {TSay::ClientNotAllowed, "connections from {0} are not allowed", "不允许来自 {0} 的连接"},
    {TSay::TooManySessions, "too many sessions from {0} (at most {1})",
     "来自 {0} 的会话过多（最多 {1} 个）"},
    {TSay::SlowedDown, "attempts from {0} are slowed down: {1} failed within a minute",
     "来自 {0} 的尝试被放慢：一分钟内失败 {1} 次"},
    {TSay::GatewayBrake,
     "failed attempts from all addresses together reached {0} a second: attempts take turns "
     "until they stop",
     "所有地址的失败尝试合计达到每秒 {0} 次：在它们停止之前，尝试依次排队"},
    {TSay::ClientTls, "TLS with the client: {0}", "与客户端的 TLS：{0}"},
    {TSay::TooManyEarlyLines, "too many lines before the mail server answered",
     "邮件服务器回答之前客户端发来的行过多"},
    {TSay::GatewayFailing, "too many failed attempts on this gateway; try again in a minute",
     "本代理的失败尝试过多，请一分钟后再试"},
    {TSay::CommandTooLong, "command too long: at most {0} bytes", "命令过长：最多 {0} 字节"},
    {TSay::ControlCharacter, "control character in the command", "命令中有控制字符"},
    {TSay::NoMailServerInUser, "no mail server in the user name: log in as user{0}mailhost[:port]",
     "用户名中没有邮件服务器：请以 user{0}mailhost[:port] 登录"},
    {TSay::NoMailServerInHelo, "no mail server: say HELO yourname{0}mailhost[:port]",
     "没有邮件服务器：请用 HELO yourname{0}mailhost[:port]"},
    {TSay::NoUserName, "no user name before {0}", "{0} 前面没有用户名"},
    {TSay::NoClientName, "no client name before {0}", "{0} 前面没有客户端名"},
    {TSay::NoBracketEnd, "no ']' after the IPv6 address", "IPv6 地址后面缺少 ']'"},
    {TSay::NotIpv6, "not an IPv6 address in brackets:{0}", "方括号中不是 IPv6 地址{0}"},
    {TSay::TextAfterIpv6, "text after the IPv6 address", "IPv6 地址后面有多余的文字"},
    {TSay::Ipv6InBrackets, "an IPv6 address goes in brackets: [{0}]",
     "IPv6 地址要写在方括号中：[{0}]"},
    {TSay::NotAHost, "not a host name or address:{0}", "不是主机名或地址{0}"},
    {TSay::NotAHostNumeric,
     "not a host name or address:{0} (an IPv4 address is four numbers from 0 to 255 without "
     "leading zeros)",
     "不是主机名或地址{0}（IPv4 地址是四个 0 到 255 的数，不带前导零）"},
    {TSay::NoPort, "no port after ':'", "':' 后面没有端口"},
    {TSay::PortNotNumber, "port{0} is not a number", "端口{0}不是数字"},
    {TSay::PortOutOfRange, "port out of range:{0} (1 to 65535)", "端口超出范围{0}（1 到 65535）"},
    {TSay::NoMailServer, "no mail server", "没有邮件服务器"},
    {TSay::NotAHostName, "not a host name or address: '{0}'", "不是主机名或地址：'{0}'"},
    {TSay::UnknownPort, "unknown port '{0}'", "未知的端口 '{0}'"},
    {TSay::NameServerSilent, "no answer from the name server for {0}",
     "域名服务器没有回答 {0} 的查询"},
    {TSay::HostNotFound, "host not found: {0}", "找不到主机 {0}"},
    {TSay::ConnectionRefused, "connection refused by {0}", "{0} 拒绝连接"},
    {TSay::NetworkUnreachable, "network unreachable: {0}", "网络不可达：{0}"},
    {TSay::HostUnreachable, "host unreachable: {0}", "主机不可达：{0}"},
    {TSay::ConnectTimedOut, "timed out connecting to {0}", "连接 {0} 超时"},
    {TSay::CannotConnect, "cannot connect to {0}: {1}", "无法连接 {0}：{1}"},
    {TSay::CannotConnectAgain, "cannot connect again to {0}", "无法再次连接 {0}"},
    {TSay::DestNotAllowed, "destination {0} is not allowed", "不允许的目标 {0}"},
    {TSay::DestIsGateway, "destination {0} is this gateway itself", "目标 {0} 就是本代理自己"},
    {TSay::DestIsThisMachine,
     "destination {0} is this machine, which only its own programs may reach",
     "目标 {0} 是本机，只有本机的程序可以连接"},
    {TSay::NoConnectionWithin, "no connection to {0} within {1} s", "{1} 秒内没有连上 {0}"},
    {TSay::NoGreetingWithin,
     "no greeting from {0} within {1} s; a port that speaks TLS from the first byte must be among "
     "the implicit TLS ports",
     "{0} 在 {1} 秒内没有问候；一开始就用 TLS 的端口必须列在隐式 TLS 端口中"},
    {TSay::NoAnswerWithin, "no answer from {0} within {1} s", "{0} 在 {1} 秒内没有回答"},
    {TSay::ClosedBeforeLogin, "{0} closed the connection before the login",
     "{0} 在登录前关闭了连接"},
    {TSay::TlsWith, "TLS with {0}: {1}", "与 {0} 的 TLS：{1}"},
    {TSay::TlsServerClosed, "TLS with {0}: the server closed the connection",
     "与 {0} 的 TLS：服务器关闭了连接"},
    {TSay::NoGreetingNoTls, "no greeting from {0} within {1} s, and no TLS either: {2}",
     "{0} 在 {1} 秒内没有问候，也没有 TLS：{2}"},
    {TSay::CertChanged,
     "the certificate of {0} has changed: pinned {1}, now {2}; if the change is expected, remove "
     "line {3} of {4}",
     "{0} 的证书变了：记住的是 {1}，现在是 {2}；如果这个变化是预期的，请删除 {4} 的第 {3} 行"},
    {TSay::TrustedPinnedIn, "trusted on first use: {0} ({1}) {2}, pinned in {3}",
     "首次使用即信任：{0}（{1}）{2}，已记在 {3}"},
    {TSay::TrustedForNow,
     "trusted on first use: {0} ({1}) {2}, pinned until the gateway stops ({3})",
     "首次使用即信任：{0}（{1}）{2}，记到代理停止为止（{3}）"},
    {TSay::ImplicitTlsNotedIn, "{0} speaks TLS from its first byte: noted in {1}",
     "{0} 一开始就用 TLS：已记在 {1}"},
    {TSay::ImplicitTlsForNow,
     "{0} speaks TLS from its first byte: remembered until the gateway stops ({1})",
     "{0} 一开始就用 TLS：记到代理停止为止（{1}）"},
    {TSay::CannotNoteTls, "cannot note that {0} speaks TLS: {1}", "无法记下 {0} 使用 TLS：{1}"},
    {TSay::OffersNoTls, "the mail server {0} offers no TLS", "邮件服务器 {0} 不提供 TLS"},
    {TSay::NoClearLogin,
     "the mail server {0} offers no TLS, and passwords go in clear only to servers on this "
     "machine's own networks or those named by --allow-plain-dest ([tls] allowplain)",
     "邮件服务器 {0} 不提供 "
     "TLS，而密码只以明文发给本机所在网络中的服务器，或设置中允许明文的服务器"},
    {TSay::TlsTakenAway,
     "the mail server {0} no longer offers TLS, which it did before: someone on the way may have "
     "taken it away, so the login is not sent without it; if the server really stopped offering "
     "TLS, remove line {1} of {2}",
     "邮件服务器 {0} 以前提供 TLS，现在不提供了：可能有人在途中把它去掉了，所以没有 TLS "
     "就不发送登录；如果服务器确实不再提供 TLS，请删除 {2} 的第 {1} 行"},
    {TSay::LoginRefusedByServer, "the mail server refused the login: {0}",
     "邮件服务器拒绝登录：{0}"},
    {TSay::ProviderRefused,
     "the provider refused the account {0} ({1}); authorise it again: quorvel-gateway "
     "--authorize {0}",
     "提供者拒绝了账户 {0}（{1}）；请在设置中重新授权"},
    {TSay::TokenRefused, "the mail server refused the access token of {0}: {1}",
     "邮件服务器拒绝了账户 {0} 的访问令牌：{1}"},
    {TSay::ForeignAccountUse, "{0} is the user of the OAuth account {1}, which logs in only at {2}",
     "{0} 是 OAuth 账户 {1} 的用户，该账户只在 {2} 登录"},
    {TSay::NotAuthorised, "the account {0} is not authorised yet (quorvel-gateway --authorize {0})",
     "账户 {0} 还没有授权（请在设置中授权）"},
    {TSay::TokenFileDamaged, "the token file of {0} is damaged; authorise the account again",
     "账户 {0} 的令牌文件已损坏；请重新授权"},
    {TSay::WrongAccountPassword, "wrong password for the account {0}", "账户 {0} 的密码错误"},
    {TSay::PortNeedsRights, "port {0} needs administrator rights; using {1}",
     "端口 {0} 需要管理员权限；改用 {1}"},
    {TSay::ListenerRunning, "{0} gateway listening on port {1}", "{0}代理在端口 {1} 运行"},
};

// Checks that row i holds TSay value i, which Render relies on when it indexes kWords by the
// value.
constexpr bool InOrder() {
  for (size_t i = 0; i < sizeof kWords / sizeof kWords[0]; ++i)
    if (static_cast<size_t>(kWords[i].Say) != i) return false;
  return true;
}
// Together with the count check below, this catches a missing, extra or misplaced row, because a
// row inserted in the middle shifts every later Say away from its index.
static_assert(InOrder(), "one entry for every TSay, in its order");
// The enumerators carry no explicit values and start at zero, so the last one plus one is their
// count; a value added after ListenerRunning must also replace it here.
static_assert(sizeof kWords / sizeof kWords[0] == static_cast<size_t>(TSay::ListenerRunning) + 1,
              "one entry for every TSay");

// Reads the form one byte at a time; the Chinese forms are UTF-8, whose multibyte sequences never
// contain the ASCII bytes '{' or '}', so they are copied through unchanged.
std::string Render(const TWords& W, bool InChinese) {
  // Verbatim carries its own text and has no placeholders; its table row is empty.
  if (W.Say == TSay::Verbatim) return W.Text;
  const TEntry& e = kWords[static_cast<size_t>(W.Say)];
  const std::string form = InChinese ? e.Chinese : e.English;
  std::string out;
  for (size_t i = 0; i < form.size(); ++i) {
    // Only a single character between the braces makes a placeholder, so {0} to {9} can be used;
    // "{10}" is copied as plain text.
    if (form[i] == '{' && i + 2 < form.size() && form[i + 2] == '}') {
      const size_t n = static_cast<size_t>(form[i + 1] - '0');
      // A number with no matching part renders as nothing: "{1}" with only one part disappears,
      // and the text around it remains.
      if (n < W.Parts.size()) out += Render(W.Parts[n], InChinese);
      // Skips the digit and the closing brace; the loop's increment then moves past the brace.
      i += 2;
    } else {
      out += form[i];
    }
  }
  return out;
}

}  // namespace

// Both languages share one renderer and differ only in which column of the row they read.
std::string English(const TWords& W) { return Render(W, false); }
std::string Chinese(const TWords& W) { return Render(W, true); }

}  // namespace qv
