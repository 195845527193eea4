// Public header (included through WSocket.h). TCustomSslWSocket: TLS (OpenSSL 3) over the
// non-blocking socket, in place and on demand. Until StartTls nothing changes. From StartTls on,
// the bytes on the wire are TLS records: the receive calls return decrypted bytes, Send queues
// plain text that is encrypted as it leaves the queue, OnSslHandshakeDone reports the end of
// the handshake (Error 0, or the failure with SslErrorText, which then also goes through the
// usual error report: OnError, or ESocketException "TLS: <reason>") and Close sends close_notify.
//
// The TLS engine works on memory buffers: what arrives is read from the handle straight into
// the engine's input ring, what it produces is sent through the same send call as plain bytes,
// so readiness reports, the send queue and the line layer above work unchanged. Ciphertext the
// network refused waits in FCipherOut and goes first at the next send or write report; while it
// waits the queue's plain bytes stay queued. Plain text that the engine holds beyond what a
// reader took is offered again through a posted message, since no read report will come for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/SocksWSocket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct ssl_session_st SSL_SESSION;

namespace qv {

constexpr UINT WM_TLS_REDELIVER = WM_USER + 21;
constexpr UINT WM_TLS_HANDSHAKE_DONE = WM_USER + 22;

enum TSslState : uint8_t { ssOff, ssHandshake, ssOn, ssFailed };

// An OpenSSL context: the client's (the system's certificate store, plus an optional CA file;
// peers are verified) or the server's (a certificate chain and its key). Shared by the sockets
// that use it.
class TSslContext {
 public:
  // Raises ESocketException with OpenSSL's text when a file cannot be used. Without Verify the
  // handshake goes on whatever the certificate, and the caller judges it (PeerCertificateCheck,
  // PeerFingerprint) before it sends anything that matters.
  static std::shared_ptr<TSslContext> Client(const std::string& CaFile = "", bool Verify = true);
  static std::shared_ptr<TSslContext> Server(const std::string& CertFile,
                                             const std::string& KeyFile);
  ~TSslContext();
  TSslContext(const TSslContext&) = delete;
  TSslContext& operator=(const TSslContext&) = delete;
  SSL_CTX* Handle() const { return FCtx; }
  bool IsServer() const { return FServer; }

  // A client context keeps the last session each server (host:port) gave it, so that the next
  // connection there resumes it (a TLS 1.3 ticket, a TLS 1.2 session ID) instead of paying a
  // full handshake. Returned with a reference the caller gives to SSL_set_session or frees.
  SSL_SESSION* CachedSession(const std::string& Key) const;

 private:
  TSslContext(SSL_CTX* Ctx, bool Server);
  static int NewSession(SSL* Ssl, SSL_SESSION* Session);
  SSL_CTX* FCtx;
  bool FServer;
  std::map<std::string, SSL_SESSION*> FSessions;
};

// OpenSSL's text for the last error of this thread (and its queue emptied).
std::string SslLastErrorText();

using TSslHandshakeEvent = std::function<void(TObject* Sender, uint16_t Error)>;

class TCustomSslWSocket : public TCustomSocksWSocket {
 public:
  explicit TCustomSslWSocket(TComponent* AOwner);
  ~TCustomSslWSocket() override;

  TSslHandshakeEvent OnSslHandshakeDone;

  // Starts TLS on the connected stream: as a client (HostName is checked against the peer's
  // certificate and sent as the server name; a dotted address is checked as an address) or as
  // a server. Bytes still queued (an "+OK Begin TLS" the network has not taken yet) leave in
  // plain text before the handshake. Failures are reported through OnSslHandshakeDone
  // (WSAECONNABORTED, SslErrorText) and close the socket.
  virtual void StartTls(const std::shared_ptr<TSslContext>& Context,
                        const std::string& HostName = "");
  TSslState SslState() const { return FSslState; }
  // Why the handshake or the session failed, in OpenSSL's words (certificate checks included).
  const std::string& SslErrorText() const;
  // Once on: why the peer's certificate does not verify (chain, name, dates), "" when it does.
  std::string PeerCertificateCheck() const;
  // Once on: the SHA-256 of the peer's certificate, "SHA256:AB:CD:...".
  std::string PeerFingerprint() const;
  // The protocol and cipher of the session ("TLSv1.3 TLS_AES_256_GCM_SHA384"), once on.
  std::string SslDescription() const;
  // The handshake resumed an earlier session (no certificate exchanged, no key agreement
  // from scratch in TLS 1.2).
  bool SslResumed() const;

  int RcvdCount() override;
  void Close() override;
  // Plain bytes the engine already holds get no read report: a resumed socket is offered them.
  void Resume() override;
  void Dup(TSocket NewHSocket) override;

 protected:
  void WndProc(TMessage& MsgRec) override;
  int RawReceive(void* Buffer, int BufferSize, int Flags) override;
  int SendCall(const void* Data, int Len) override;
  bool FlushTransport() override;
  void RearmRead() override;
  void InternalClose(bool bShut, uint16_t Error, TCloseKind Kind = ckLocal) override;

 private:
  // Sends what the engine produced (and what waited before it); false while some waits.
  bool FlushCipher();
  // Sends Data until done or refused; Sent tells how much left. False when refused.
  bool SendCipher(const char* Data, size_t Len, size_t& Sent);
  // Feeds what the handle has to the engine; the plain-receive result (0 at the peer's end,
  // -1 with the last error set when nothing is there).
  int FeedFromNetwork();
  // The engine has plain text, or ciphertext not yet looked at, that no read report will announce.
  bool EngineHolds() const;
  void DriveHandshake();
  void FailSsl(const std::string& Why);
  void ReleaseRecordBuffers();
  void PostRedeliver();
  void ResetSsl();

  // The engine and what goes with it, made by the first StartTls and kept for the socket's
  // life (its error text outlives a failed session): most sockets of a gateway never speak TLS
  // and carry one pointer for all of it.
  struct TEngine {
    std::shared_ptr<TSslContext> Context;
    std::string SessionKey;  // host:port of a client engine, for its session cache
    SSL* Ssl = nullptr;
    BIO* NetIn = nullptr;    // ciphertext from the network, read by the engine
    BIO* NetFeed = nullptr;  // the network's end of NetIn: the socket reads straight into it
    BIO* NetOut = nullptr;   // ciphertext from the engine, for the network
    std::string CipherOut;
    std::string ErrorText;
    bool RedeliverPosted = false;
    // The handshake is through but its event has not run: plain bytes wait for it, so that a
    // reader never gets data before it was told the session is protected.
    bool HandshakeEventPending = false;
    bool NetDrained = false;  // the last read of the network took all the kernel had
    // Queued plain bytes that were written before StartTls and still go out unencrypted.
    int64_t PlainLeft = 0;
  };
  std::unique_ptr<TEngine> FEngine;
  TSslState FSslState = ssOff;
};

}  // namespace qv
