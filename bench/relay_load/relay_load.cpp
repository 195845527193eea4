// relay_load: a POP3 load client cheap enough not to be the bottleneck, for comparing a mail
// server reached directly, through the gateway and through a plain TCP relay.
//
//   relay_load retr     HOST PORT USER PASS MSG          one RETR; prints bytes and seconds
//                                                         (over TLS also the mean size of the
//                                                         records that carried it)
//   relay_load multi    HOST PORT USER PASS COUNT        RETR 1..COUNT in one session
//   relay_load sessions HOST PORT USER PASS CLIENTS SECS  full sessions in a loop per client;
//                                                         prints sessions/s, p50 and p99 in ms
//   relay_load idle     HOST PORT USER PASS COUNT         logs COUNT sessions in and holds them
//                                                         until its standard input closes
//   relay_load greet    HOST PORT USER PASS COUNT         the same with COUNT clients that only
//                                                         read the greeting
//   relay_load first    HOST PORT USER PASS COUNT         COUNT sessions one after another:
//                                                         prints the median and the slowest time
//                                                         to the greeting and to the reply to PASS
//                                                         in ms
//
// With QV_LOAD_TLS=1 every connection speaks TLS from the first byte (POP3S), without checking
// the certificate: a benchmark measures the cost of the protocol, not of trust. With also
// QV_LOAD_RESUME=1 each connection offers the last session its thread got (a client that polls),
// and sessions mode prints, last, the share of handshakes that were resumed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point From) {
  return std::chrono::duration<double>(Clock::now() - From).count();
}

// Records received after the handshake and the bytes they carried: what a TLS cost is
// compared with depends on the size of the records the server chose.
std::atomic<size_t> gRecords{0}, gRecordBytes{0};

void CountRecord(int WriteP, int, int ContentType, const void* Buf, size_t Len, SSL* Ssl, void*) {
  if (WriteP || ContentType != SSL3_RT_HEADER || Len < 5 || !SSL_is_init_finished(Ssl)) return;
  const auto* h = static_cast<const unsigned char*>(Buf);
  if (h[0] != SSL3_RT_APPLICATION_DATA) return;
  // TLS 1.3 adds the inner content type and a 16-byte tag to the plain text.
  const size_t overhead = SSL_version(Ssl) >= TLS1_3_VERSION ? 17 : 24;
  const size_t length = (static_cast<size_t>(h[3]) << 8) | h[4];
  ++gRecords;
  gRecordBytes += length > overhead ? length - overhead : 0;
}

SSL_CTX* TlsContext() {
  static SSL_CTX* ctx = [] {
    const char* on = std::getenv("QV_LOAD_TLS");
    if (!on || std::strcmp(on, "1") != 0) return static_cast<SSL_CTX*>(nullptr);
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_msg_callback(c, CountRecord);
    return c;
  }();
  return ctx;
}

bool Resuming() {
  static const bool on = [] {
    const char* v = std::getenv("QV_LOAD_RESUME");
    return v && std::strcmp(v, "1") == 0;
  }();
  return on;
}
std::atomic<long> gResumed{0};
// The last session of this thread, offered by its next connection.
thread_local SSL_SESSION* tLastSession = nullptr;

class TConn {
 public:
  TConn(const std::string& Host, int Port) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, Host.c_str(), &a.sin_addr);
    int on = 1;
    setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A server that stops answering fails the session instead of hanging the run.
    timeval limit{20, 0};
    setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
    if (SSL_CTX* ctx = TlsContext()) {
      FSsl = SSL_new(ctx);
      SSL_set_fd(FSsl, FFd);
      if (Resuming() && tLastSession) SSL_set_session(FSsl, tLastSession);
      if (SSL_connect(FSsl) != 1) throw std::runtime_error("TLS handshake failed");
      if (SSL_session_reused(FSsl)) ++gResumed;
    }
  }
  ~TConn() {
    if (FSsl && Resuming()) {
      // Taken at the end: a TLS 1.3 ticket arrives after the handshake, with the first reply.
      if (SSL_SESSION* s = SSL_get1_session(FSsl)) {
        if (tLastSession) SSL_SESSION_free(tLastSession);
        tLastSession = s;
      }
    }
    if (FSsl) {
      SSL_shutdown(FSsl);  // close_notify, as a client that logs out sends: the session stays good
      SSL_free(FSsl);
    }
    close(FFd);
  }
  void Send(const std::string& S) {
    size_t off = 0;
    while (off < S.size()) {
      ssize_t r = FSsl ? SSL_write(FSsl, S.data() + off, static_cast<int>(S.size() - off))
                       : send(FFd, S.data() + off, S.size() - off, MSG_NOSIGNAL);
      if (r <= 0) throw std::runtime_error("send failed");
      off += static_cast<size_t>(r);
    }
  }
  // One reply line, CR LF included.
  std::string Line() {
    for (;;) {
      const size_t end = FBuf.find("\r\n", FPos);
      if (end != std::string::npos) {
        std::string line = FBuf.substr(FPos, end + 2 - FPos);
        FPos = end + 2;
        return line;
      }
      Fill();
    }
  }
  // A multi-line reply after its status line, up to the terminating ".": returns its size.
  size_t Body() {
    size_t n = 0;
    for (;;) {
      const size_t end = FBuf.find("\r\n.\r\n", FPos > 2 ? FPos - 2 : 0);
      if (end != std::string::npos) {
        n += end + 2 - FPos;
        FPos = end + 5;
        return n;
      }
      // Keep the last bytes, which may begin the terminator; count and drop the rest.
      if (FBuf.size() - FPos > 8) {
        const size_t keep = 4;
        n += FBuf.size() - keep - FPos;
        FPos = FBuf.size() - keep;
      }
      Fill();
    }
  }
  void Expect(const char* What) {
    const std::string l = Line();
    if (l.compare(0, 3, "+OK") != 0) throw std::runtime_error(std::string(What) + ": " + l);
  }

 private:
  void Fill() {
    if (FPos > 0 && FPos == FBuf.size()) {
      FBuf.clear();
      FPos = 0;
    } else if (FPos > (1u << 20)) {
      FBuf.erase(0, FPos);
      FPos = 0;
    }
    char tmp[1 << 16];
    ssize_t r = FSsl ? SSL_read(FSsl, tmp, sizeof tmp) : recv(FFd, tmp, sizeof tmp, 0);
    if (r <= 0) throw std::runtime_error("connection closed");
    FBuf.append(tmp, static_cast<size_t>(r));
  }
  int FFd;
  SSL* FSsl = nullptr;
  std::string FBuf;
  size_t FPos = 0;
};

void Login(TConn& C, const std::string& User, const std::string& Pass) {
  C.Expect("greeting");
  C.Send("USER " + User + "\r\n");
  C.Expect("USER");
  C.Send("PASS " + Pass + "\r\n");
  C.Expect("PASS");
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 7) {
    std::fprintf(stderr, "usage: relay_load MODE HOST PORT USER PASS N [SECS]\n");
    return 2;
  }
  const std::string mode = Argv[1], host = Argv[2], user = Argv[4], pass = Argv[5];
  const int port = std::atoi(Argv[3]);
  const int n = std::atoi(Argv[6]);
  try {
    if (mode == "retr" || mode == "multi") {
      TConn c(host, port);
      Login(c, user, pass);
      const auto start = Clock::now();
      gRecords = 0;
      gRecordBytes = 0;
      size_t bytes = 0;
      const int first = mode == "retr" ? n : 1, last = n;
      for (int m = first; m <= last; ++m) {
        c.Send("RETR " + std::to_string(m) + "\r\n");
        c.Expect("RETR");
        bytes += c.Body();
      }
      const double secs = Seconds(start);
      c.Send("QUIT\r\n");
      c.Expect("QUIT");
      if (TlsContext() && gRecords > 0)
        std::printf("%zu %.6f %zu\n", bytes, secs, gRecordBytes / gRecords);
      else
        std::printf("%zu %.6f\n", bytes, secs);
    } else if (mode == "sessions") {
      const double duration = Argc > 7 ? std::atof(Argv[7]) : 5.0;
      std::vector<double> latencies;
      std::mutex lock;
      std::atomic<long> failures{0};
      const auto start = Clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < n; ++t) {
        threads.emplace_back([&] {
          std::vector<double> mine;
          while (Seconds(start) < duration) {
            const auto s = Clock::now();
            try {
              TConn c(host, port);
              Login(c, user, pass);
              c.Send("STAT\r\n");
              c.Expect("STAT");
              c.Send("QUIT\r\n");
              c.Expect("QUIT");
              mine.push_back(Seconds(s) * 1000.0);
            } catch (std::exception&) {
              ++failures;
            }
          }
          std::lock_guard<std::mutex> g(lock);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
      }
      for (auto& t : threads) t.join();
      const double secs = Seconds(start);
      std::sort(latencies.begin(), latencies.end());
      auto pct = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1,
                                                      static_cast<size_t>(p * latencies.size()))];
      };
      std::printf("%.1f %.3f %.3f %ld %.2f\n", latencies.size() / secs, pct(0.50), pct(0.99),
                  failures.load(),
                  latencies.empty() ? 0.0 : static_cast<double>(gResumed) / latencies.size());
    } else if (mode == "idle" || mode == "greet") {
      std::vector<std::unique_ptr<TConn>> held;
      for (int i = 0; i < n; ++i) {
        held.push_back(std::make_unique<TConn>(host, port));
        if (mode == "idle")
          Login(*held.back(), user, pass);
        else
          held.back()->Expect("greeting");
      }
      std::printf("%d\n", n);
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);  // held until told
    } else if (mode == "first") {
      std::vector<double> greeted, loggedIn;
      for (int i = 0; i < n; ++i) {
        const auto s = Clock::now();
        TConn c(host, port);
        c.Expect("greeting");
        greeted.push_back(Seconds(s) * 1000.0);
        c.Send("USER " + user + "\r\n");
        c.Expect("USER");
        c.Send("PASS " + pass + "\r\n");
        c.Expect("PASS");
        loggedIn.push_back(Seconds(s) * 1000.0);
        c.Send("QUIT\r\n");
        c.Expect("QUIT");
      }
      std::sort(greeted.begin(), greeted.end());
      std::sort(loggedIn.begin(), loggedIn.end());
      std::printf("%.3f %.3f %.3f %.3f\n", greeted[greeted.size() / 2], greeted.back(),
                  loggedIn[loggedIn.size() / 2], loggedIn.back());
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  } catch (std::exception& E) {
    std::fprintf(stderr, "relay_load: %s\n", E.what());
    return 1;
  }
  return 0;
}
