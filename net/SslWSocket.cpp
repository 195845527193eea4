// TCustomSslWSocket: TLS over the socket's own send and receive calls, on memory buffers.
#include "net/SslWSocket.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/Exceptions.h"
#include "net/WSocketResolve.h"
#include "platform/SystemCertificates.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

// Ciphertext per read from the handle: a few records, so that a busy connection costs few
// system calls per byte. The engine's input is a ring of this size that the socket reads into
// directly; the engine takes all of it before it asks for more, so each read has the whole ring.
constexpr size_t kNetChunk = 64 * 1024;

std::shared_ptr<TSslContext> Fail(SSL_CTX* Ctx, const std::string& What) {
  const std::string why = What + ": " + SslLastErrorText();
  SSL_CTX_free(Ctx);
  throw ESocketException(why);
}

}  // namespace

std::string SslLastErrorText() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    // The reason alone reads well in a reply to a mail client; the full code is for experts.
    char buf[256];
    const char* reason = ERR_reason_error_string(e);
    if (!reason) {
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// --- contexts ---

std::shared_ptr<TSslContext> TSslContext::Client(const std::string& CaFile, bool Verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw ESocketException("TLS: " + SslLastErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Unverified, the chain and the name are still checked and the result kept for the caller.
  SSL_CTX_set_verify(ctx, Verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    return Fail(ctx, "TLS: the system's certificates");
  // Where OpenSSL cannot find them itself (Windows keeps them in a store of its own).
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : SystemRootCertificates()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  if (!CaFile.empty() && SSL_CTX_load_verify_locations(ctx, CaFile.c_str(), nullptr) != 1)
    return Fail(ctx, "TLS: CA file " + CaFile);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Sessions are kept here per server (NewSession), not in OpenSSL's cache keyed by session ID.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TSslContext::NewSession);
  return std::shared_ptr<TSslContext>(new TSslContext(ctx, false));
}

std::shared_ptr<TSslContext> TSslContext::Server(const std::string& CertFile,
                                                 const std::string& KeyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw ESocketException("TLS: " + SslLastErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, CertFile.c_str()) != 1)
    return Fail(ctx, "TLS: certificate " + CertFile);
  if (SSL_CTX_use_PrivateKey_file(ctx, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail(ctx, "TLS: key " + KeyFile);
  if (SSL_CTX_check_private_key(ctx) != 1) return Fail(ctx, "TLS: key " + KeyFile);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Clients resume with tickets (the keys live as long as the context), so the server keeps no
  // session state of its own; one ticket per handshake serves a client that polls.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 1);
  return std::shared_ptr<TSslContext>(new TSslContext(ctx, true));
}

namespace {
// The context's object, found from the engine's context in the session callback.
int ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
// The server (host:port) a client engine speaks to.
int KeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
// Servers remembered by one context at most; past it the oldest entries go first.
constexpr size_t kMostSessions = 1024;
}  // namespace

TSslContext::TSslContext(SSL_CTX* Ctx, bool Server) : FCtx(Ctx), FServer(Server) {
  SSL_CTX_set_ex_data(FCtx, ContextIndex(), this);
}

TSslContext::~TSslContext() {
  for (auto& [key, session] : FSessions) SSL_SESSION_free(session);
  SSL_CTX_free(FCtx);
}

SSL_SESSION* TSslContext::CachedSession(const std::string& Key) const {
  const auto it = FSessions.find(Key);
  if (it == FSessions.end() || !SSL_SESSION_is_resumable(it->second)) return nullptr;
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

int TSslContext::NewSession(SSL* Ssl, SSL_SESSION* Session) {
  auto* self = static_cast<TSslContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(Ssl), ContextIndex()));
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(Ssl, KeyIndex()));
  if (!self || !key || key->empty()) return 0;
  auto [it, added] = self->FSessions.try_emplace(*key, Session);
  if (!added) {
    SSL_SESSION_free(it->second);
    it->second = Session;
  } else if (self->FSessions.size() > kMostSessions) {
    auto victim = self->FSessions.begin() == it ? std::next(it) : self->FSessions.begin();
    SSL_SESSION_free(victim->second);
    self->FSessions.erase(victim);
  }
  return 1;  // the reference is the cache's now
}

// --- the socket ---

TCustomSslWSocket::TCustomSslWSocket(TComponent* AOwner) : TCustomSocksWSocket(AOwner) {}

TCustomSslWSocket::~TCustomSslWSocket() { ResetSsl(); }

void TCustomSslWSocket::ResetSsl() {
  // A session that ended without a TLS error stays resumable even when the peer closed first
  // (a POP3 server after QUIT) and no close_notify went out: OpenSSL would otherwise mark it
  // spent, and the next connection to that server would pay a full handshake.
  if (!FEngine) return;  // never spoke TLS
  if (FEngine->Ssl && FSslState == ssOn)
    SSL_set_shutdown(FEngine->Ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  if (FEngine->Ssl) SSL_free(FEngine->Ssl);  // frees the engine's ends of both buffers with it
  BIO_free(FEngine->NetFeed);
  FEngine->Ssl = nullptr;
  FEngine->NetIn = FEngine->NetOut = FEngine->NetFeed = nullptr;
  FEngine->Context.reset();
  FSslState = ssOff;
  FEngine->CipherOut.clear();
  FEngine->RedeliverPosted = false;
  FEngine->HandshakeEventPending = false;
  FEngine->PlainLeft = 0;
}

void TCustomSslWSocket::StartTls(const std::shared_ptr<TSslContext>& Context,
                                 const std::string& HostName) {
  if (FState != wsConnected || FType != kSockStream || !Context) {
    ReportError("StartTls needs a connected stream socket");
    return;
  }
  if (FEngine && FEngine->Ssl) {
    ReportError("TLS is already on");
    return;
  }
  if (!FEngine) FEngine = std::make_unique<TEngine>();
  FEngine->ErrorText.clear();
  FEngine->Context = Context;
  FEngine->Ssl = SSL_new(Context->Handle());
  BIO* in = nullptr;
  BIO* feed = nullptr;
  BIO* out = BIO_new(BIO_s_mem());
  if (!FEngine->Ssl || !out || BIO_new_bio_pair(&in, 1, &feed, kNetChunk) != 1) {
    BIO_free(out);
    SSL_free(FEngine->Ssl);
    FEngine->Ssl = nullptr;
    FailSsl(SslLastErrorText());
    return;
  }
  FEngine->NetIn = in;
  FEngine->NetFeed = feed;
  FEngine->NetOut = out;
  // What is queued now was written before TLS: it goes out as it is, ahead of the handshake.
  FEngine->PlainLeft = SendQueueSize();
  SSL_set_bio(FEngine->Ssl, FEngine->NetIn, FEngine->NetOut);
  if (Context->IsServer()) {
    SSL_set_accept_state(FEngine->Ssl);
  } else {
    SSL_set_connect_state(FEngine->Ssl);
    // The last session with this server is offered for resumption; new ones replace it.
    FEngine->SessionKey = (HostName.empty() ? PeerAddr() : HostName) + ":" + Port();
    SSL_set_ex_data(FEngine->Ssl, KeyIndex(), &FEngine->SessionKey);
    if (SSL_SESSION* session = Context->CachedSession(FEngine->SessionKey)) {
      SSL_set_session(FEngine->Ssl, session);
      SSL_SESSION_free(session);
    }
    if (!HostName.empty()) {
      bool ok;
      if (WSocketIsDottedAddr(HostName)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FEngine->Ssl), HostName.c_str()) == 1;
      } else {
        ok = SSL_set_tlsext_host_name(FEngine->Ssl, HostName.c_str()) == 1 &&
             SSL_set1_host(FEngine->Ssl, HostName.c_str()) == 1;
      }
      if (!ok) {
        FailSsl(SslLastErrorText());
        return;
      }
    }
  }
  FSslState = ssHandshake;
  DriveHandshake();
}

std::string TCustomSslWSocket::PeerCertificateCheck() const {
  if (FSslState != ssOn || !FEngine->Ssl) return std::string();
  const long verify = SSL_get_verify_result(FEngine->Ssl);
  return verify == X509_V_OK ? std::string() : X509_verify_cert_error_string(verify);
}

std::string TCustomSslWSocket::PeerFingerprint() const {
  if (FSslState != ssOn || !FEngine->Ssl) return std::string();
  X509* cert = SSL_get0_peer_certificate(FEngine->Ssl);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return std::string();
  static const char* const kHex = "0123456789ABCDEF";
  std::string text = "SHA256:";
  for (unsigned int i = 0; i < len; ++i) {
    if (i) text += ':';
    text += kHex[md[i] >> 4];
    text += kHex[md[i] & 15];
  }
  return text;
}

std::string TCustomSslWSocket::SslDescription() const {
  if (FSslState != ssOn || !FEngine->Ssl) return std::string();
  return std::string(SSL_get_version(FEngine->Ssl)) + " " + SSL_get_cipher_name(FEngine->Ssl);
}

bool TCustomSslWSocket::SslResumed() const {
  return FSslState == ssOn && FEngine->Ssl && SSL_session_reused(FEngine->Ssl) == 1;
}

const std::string& TCustomSslWSocket::SslErrorText() const {
  static const std::string kNone;
  return FEngine ? FEngine->ErrorText : kNone;
}

void TCustomSslWSocket::FailSsl(const std::string& Why) {
  FEngine->ErrorText = Why;
  FSslState = ssFailed;
  // The event comes from the loop: the failure may be met inside a read or a send call.
  PostMessage(FWindowHandle, WM_TLS_HANDSHAKE_DONE, FEpoch, WSAECONNABORTED);
}

void TCustomSslWSocket::DriveHandshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(FEngine->Ssl);
  if (r == 1) {
    FSslState = ssOn;
    FlushCipher();
    // Data that came with the last handshake flight is offered after the event.
    FEngine->HandshakeEventPending = true;
    PostMessage(FWindowHandle, WM_TLS_HANDSHAKE_DONE, FEpoch, 0);
    return;
  }
  const int e = SSL_get_error(FEngine->Ssl, r);
  FlushCipher();  // our part of the flight, also an alert that tells the peer why
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
  std::string why = SslLastErrorText();
  const long verify = SSL_get_verify_result(FEngine->Ssl);
  if (verify != X509_V_OK)
    why = std::string("certificate check failed: ") + X509_verify_cert_error_string(verify);
  FailSsl(why);
}

bool TCustomSslWSocket::SendCipher(const char* Data, size_t Len, size_t& Sent) {
  Sent = 0;
  while (Sent < Len) {
    if (FHSocket == INVALID_SOCKET) return false;
    const int n = TCustomSocksWSocket::SendCall(Data + Sent, static_cast<int>(Len - Sent));
    if (n <= 0) return false;  // would block (the write report comes) or broken (seen later)
    Sent += static_cast<size_t>(n);
  }
  return true;
}

bool TCustomSslWSocket::FlushCipher() {
  if (!FEngine) return true;
  char* data = nullptr;
  const long produced = FEngine->NetOut ? BIO_get_mem_data(FEngine->NetOut, &data) : 0;
  // Plain bytes queued before StartTls leave first; until they have, ciphertext waits.
  bool flushed = FEngine->PlainLeft == 0;
  size_t sent = 0;
  if (flushed && !FEngine->CipherOut.empty()) {
    flushed = SendCipher(FEngine->CipherOut.data(), FEngine->CipherOut.size(), sent);
    FEngine->CipherOut.erase(0, sent);
  }
  if (produced > 0) {
    // Straight from the engine's buffer when nothing waits before it; only what the network
    // refuses is kept.
    sent = 0;
    if (flushed) flushed = SendCipher(data, static_cast<size_t>(produced), sent);
    FEngine->CipherOut.append(data + sent, static_cast<size_t>(produced) - sent);
    (void)BIO_reset(FEngine->NetOut);
  }
  return flushed && FEngine->CipherOut.empty();
}

// While plain bytes from before StartTls are queued, the queue goes first; its last send call
// flushes the ciphertext behind them.
bool TCustomSslWSocket::FlushTransport() {
  return !FEngine || FEngine->PlainLeft > 0 || FlushCipher();
}

void TCustomSslWSocket::RearmRead() {
  TCustomSocksWSocket::RearmRead();
  if (FSslState == ssOn && EngineHolds()) PostRedeliver();
}

bool TCustomSslWSocket::EngineHolds() const {
  return SSL_pending(FEngine->Ssl) > 0 || BIO_ctrl_pending(FEngine->NetIn) > 0;
}

int TCustomSslWSocket::FeedFromNetwork() {
  char* room = nullptr;
  const ossl_ssize_t space = BIO_nwrite0(FEngine->NetFeed, &room);
  if (space <= 0) {  // the engine has not taken what came before: the kernel keeps the rest
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  const int r = TCustomSocksWSocket::RawReceive(room, static_cast<int>(space), 0);
  if (r > 0) BIO_nwrite(FEngine->NetFeed, &room, r);
  // A read that did not fill the room has taken all the kernel had.
  FEngine->NetDrained = r < space;
  return r;
}

int TCustomSslWSocket::RawReceive(void* Buffer, int BufferSize, int Flags) {
  if (FSslState == ssOff) return TCustomSocksWSocket::RawReceive(Buffer, BufferSize, Flags);
  if (FSslState == ssFailed || !FEngine->Ssl) {
    WSASetLastError(WSAECONNABORTED);
    return -1;
  }
  for (;;) {
    if (FSslState == ssHandshake) {
      const int r = FeedFromNetwork();
      if (r == 0) {
        FailSsl("the peer closed the connection during the TLS handshake");
        return 0;
      }
      if (r < 0) return -1;
      DriveHandshake();
      if (FSslState != ssOn) {
        WSASetLastError(FSslState == ssFailed ? WSAECONNABORTED : WSAEWOULDBLOCK);
        return -1;
      }
      continue;
    }
    if (FEngine->HandshakeEventPending) {
      WSASetLastError(WSAEWOULDBLOCK);
      return -1;
    }
    if (BufferSize <= 0) return 0;
    ERR_clear_error();
    int n = SSL_read(FEngine->Ssl, Buffer, BufferSize);
    if (n > 0) {
      // A record holds at most 16 KiB: fill the reader's buffer from what the engine already
      // has, so that a large reader costs one call (and the relay one send) per buffer.
      char* out = static_cast<char*>(Buffer);
      while (n < BufferSize && EngineHolds()) {
        const int more = SSL_read(FEngine->Ssl, out + n, BufferSize - n);
        if (more <= 0) {
          ERR_clear_error();  // whatever stopped it is met again by the next read
          break;
        }
        n += more;
      }
      FlushCipher();  // a key update or a ticket may want an answer
      if (EngineHolds()) {
        PostRedeliver();
      } else if (FEngine->NetDrained) {
        ReleaseRecordBuffers();
      }
      return n;
    }
    const int e = SSL_get_error(FEngine->Ssl, n);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify: the peer's end of the stream
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      FailSsl(SslLastErrorText());
      WSASetLastError(WSAECONNABORTED);
      return -1;
    }
    FlushCipher();
    const int r = FeedFromNetwork();
    if (r <= 0) return r;  // the end of the stream, or nothing yet (its last error set)
  }
}

int TCustomSslWSocket::RcvdCount() {
  if (FSslState == ssOff) return TCustomSocksWSocket::RcvdCount();
  const int network = TCustomSocksWSocket::RcvdCount();
  if (network < 0) return network;
  // Plain bytes are never more than the ciphertext that carries them.
  return network + (FEngine->Ssl ? SSL_pending(FEngine->Ssl) : 0) +
         static_cast<int>(FEngine->NetIn ? BIO_ctrl_pending(FEngine->NetIn) : 0);
}

int TCustomSslWSocket::SendCall(const void* Data, int Len) {
  if (FSslState == ssOff) return TCustomSocksWSocket::SendCall(Data, Len);
  if (FEngine->PlainLeft > 0) {
    // The plain bytes that were queued when TLS started; the handshake follows them.
    const int n = TCustomSocksWSocket::SendCall(
        Data, static_cast<int>(std::min<int64_t>(Len, FEngine->PlainLeft)));
    if (n > 0 && (FEngine->PlainLeft -= n) == 0) FlushCipher();
    return n;
  }
  // Plain bytes wait in the queue until the handshake is through and the ciphertext before
  // them has left.
  if (FSslState != ssOn || !FlushCipher()) {
    WSASetLastError(FSslState == ssFailed ? WSAECONNABORTED : WSAEWOULDBLOCK);
    return -1;
  }
  ERR_clear_error();
  const int n = SSL_write(FEngine->Ssl, Data, Len);
  if (n <= 0) {
    FailSsl(SslLastErrorText());
    WSASetLastError(WSAECONNABORTED);
    return -1;
  }
  FlushCipher();  // what the network refuses waits in the engine's CipherOut; the plain bytes are
                  // taken
  ReleaseRecordBuffers();
  return n;
}

void TCustomSslWSocket::ReleaseRecordBuffers() {
  // An idle session keeps no record buffers (about 34 KiB; OpenSSL keeps any still in use).
  // Released once a burst is over, not after every record as OpenSSL's own release mode does:
  // that cost a TLS relay a third more CPU per byte.
  SSL_free_buffers(FEngine->Ssl);
}

void TCustomSslWSocket::Close() {
  if (FSslState == ssOn && FHSocket != INVALID_SOCKET && FEngine->Ssl) {
    SSL_shutdown(FEngine->Ssl);
    FlushCipher();  // best effort: a close does not wait for the network
  }
  TCustomSocksWSocket::Close();
}

void TCustomSslWSocket::Resume() {
  TCustomSocksWSocket::Resume();
  if (FSslState == ssOn && EngineHolds()) PostRedeliver();
}

void TCustomSslWSocket::InternalClose(bool bShut, uint16_t Error, TCloseKind Kind) {
  TCustomSocksWSocket::InternalClose(bShut, Error, Kind);
  if (FHSocket == INVALID_SOCKET) ResetSsl();
}

void TCustomSslWSocket::Dup(TSocket NewHSocket) {
  ResetSsl();
  TCustomSocksWSocket::Dup(NewHSocket);
}

void TCustomSslWSocket::PostRedeliver() {
  if (FEngine->RedeliverPosted) return;
  FEngine->RedeliverPosted = true;
  PostMessage(FWindowHandle, WM_TLS_REDELIVER, FEpoch, 0);
}

void TCustomSslWSocket::WndProc(TMessage& MsgRec) {
  switch (MsgRec.Msg) {
    case WM_TLS_REDELIVER:
      if (FEngine) FEngine->RedeliverPosted = false;
      // A paused socket is offered its bytes again when it resumes.
      if (SameConnection(MsgRec.WParam) && FHSocket != INVALID_SOCKET && FSslState == ssOn &&
          !FPaused)
        ASyncReceive(0, ComponentOptions);
      return;
    case WM_TLS_HANDSHAKE_DONE: {
      if (!LastConnection(MsgRec.WParam)) return;
      const uint16_t error = static_cast<uint16_t>(MsgRec.LParam);
      if (FEngine) FEngine->HandshakeEventPending = false;
      const uint64_t epoch = FEpoch;
      Fire("OnSslHandshakeDone", OnSslHandshakeDone, this, error);
      if (error != 0) {
        if (FState != wsClosed) Close();
        // And the usual report, last, since without OnError it raises.
        FLastError = WSAECONNABORTED;
        ReportError("TLS: " + SslErrorText());
        return;
      }
      if (!SameConnection(epoch) || FSslState != ssOn) return;
      TryToSend();      // plain bytes that waited for the handshake
      PostRedeliver();  // and those that came with it (or wait in the kernel unread)
      return;
    }
    default:
      TCustomSocksWSocket::WndProc(MsgRec);
  }
}

}  // namespace qv
