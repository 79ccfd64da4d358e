// Certificate renewal over the connection, when a server offers `cert_renewal` in HELLO_ACK.
//
// The agent looks at its certificate when the server greets it and whenever it reads a frame
// (never on a timer of its own): once the renewal point has passed, or at once on
// CERT_RENEW_NOW, a helper thread makes a new key of the same kind and a request for it, and
// the connection's thread sends that as CERT_REQUEST. The answer is checked and the new pair
// kept in the state folder (storage/renewed_pair.h); the connection then ends at the next
// moment when no transfer is under way, and the next one uses the new pair. At most one
// request is in flight; no answer within 60 s, a refused answer or a connection that ends
// first is a failure, after which the agent waits (RenewalBackoff) before it asks again; a
// CERT_RENEW_NOW does not wait. After a success the agent's own trigger waits 10 minutes, so
// that a certificate issued past its own renewal point is renewed once, not over and over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "net/conn.h"
#include "net/identity.h"
#include "protocol/frame.h"

namespace client {

class Outbox;

// The key pairs the agent may hold, in the order it prefers them.
enum class PairKind {
  kRenewed,   // the newest pair a server issued (the state folder's current one)
  kPrevious,  // the renewed pair before it
  kConfigured,
};

// "renewed", "previous renewed", "configured": as the log names them.
std::string_view PairName(PairKind kind);

// A key pair a connection attempt may use.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
  net::CertificateInfo info;  // serial empty: its certificate's dates could not be read
  PairKind kind = PairKind::kConfigured;
  bool renewed() const { return kind != PairKind::kConfigured; }
};

// When a certificate is renewed: a point between 1/2 and 2/3 of its lifetime (notBefore to
// notAfter), chosen from its serial number and the client key, so that the point stays the
// same across restarts and a batch of certificates issued at once spreads over a sixth of
// their lifetime.
net::SysTime RenewalPoint(const net::CertificateInfo& cert, std::string_view client_key);

// The wait after the `failures`th failure in a row (1 for the first): the server's
// `retry_after` seconds kept between 1 minute and 1 day, or without one (-1) 1 hour, doubled
// after each further failure up to 24 hours; then up to 20% shorter or longer by `random`
// (0 to 1: 0.8 to 1.2 times).
std::chrono::seconds RenewalBackoff(int failures, int64_t retry_after, double random);

class Renewal {
 public:
  // `outbox` is woken when a request made off the connection's thread is ready to send.
  explicit Renewal(Outbox& outbox);
  ~Renewal();
  Renewal(const Renewal&) = delete;
  Renewal& operator=(const Renewal&) = delete;

  // Which of `pairs` (the configured one, and the renewed ones the state folder holds) the next
  // connection attempt uses; returns its index. The newest renewed pair is preferred while it
  // is valid, unless the configured certificate was issued after it (its notBefore is later:
  // an administrator put a new one in place); the previous renewed pair and then the configured
  // one follow, each while it is valid. A renewed pair past its notAfter by this clock is still
  // valid while handshakes with it succeed. When the server refuses the preferred pair in two
  // attempts in a row (Refused), the others are tried in turn; the preferred one is tried again
  // after a day, or once every other pair was refused too. No pair is ever given up for good.
  size_t Choose(const std::vector<Identity>& pairs);

  // A connection attempt with `id`; `client_ca_file` is tls.client_ca_file (may be empty).
  void Attempt(const Identity& id, const std::string& temp_dir, const std::string& client_ca_file);
  // The attempt ended before the server greeted it. Only a refusal of the pair counts (an error
  // of kind kRefused: a TLS alert naming the certificate, or an ERROR in answer to HELLO); an
  // end of the stream, a reset or a timeout says nothing about the pair.
  void NotGreeted(const base::Error& err);
  // The server greeted the attempt (the pair passed a handshake).
  void Greeted();

  // The connection's HELLO_ACK offered renewal and the agent takes it up.
  void Open(std::string_view client_key);
  // The current certificate's renewal point.
  net::SysTime RenewAt() const { return point_; }
  // While the agent waits after a failure: when it asks again.
  std::optional<net::SysTime> RetryAt() const;
  const Identity& InUse() const { return id_; }
  // Whether it is time to ask, and if so starts making the request. Call after the greeting
  // and after every frame read.
  void Look();
  // Sends the request once the helper has made it; fails a request whose answer is overdue.
  // Errors are the connection's (a CERT_REQUEST that cannot be written).
  base::Status Poll(net::Conn& conn);
  // When the answer to the request in flight is overdue; nullopt with none in flight.
  net::Deadline AnswerDue() const;
  void OnResponse(const protocol::Frame& frame);
  // The server asks for a request now: one starts at once, back-off or not, unless one is
  // being made or in flight already (then nothing changes, and nothing is remembered).
  void OnRenewNow();
  // A new pair was kept: the connection should end as soon as no transfer is under way.
  bool SwitchDue() const { return switch_.has_value(); }
  // The connection ended (a request in flight has failed).
  void Close();
  // After the connection ended: the pair kept on it, to log and reconnect with at once.
  std::optional<net::CertificateInfo> TakeSwitch();

  // Tests: the wall clock and the jitter's random source (nullptr: the real ones).
  void SetClockForTesting(std::function<net::SysTime()> now);
  void SetRandomForTesting(std::function<double()> random);
  // Tests: as at the start of the process. Not while a connection runs.
  void ResetForTesting();

 private:
  void Start();
  // A failed request, and the wait before the next one.
  void Fail(std::string_view reason, int64_t retry_after = -1);
  // A failed request whose answer the agent refused: the next request says why.
  void Refuse(std::string_view reason);
  net::SysTime Now() const;
  void JoinHelper();

  std::function<net::SysTime()> now_;
  std::function<double()> random_;

  // The attempt.
  Identity id_;
  std::string temp_dir_;
  std::string client_ca_file_;

  // Which pair to use: the preferred one, how often in a row the server refused it, and,
  // while the others are tried instead, since when, which of them were refused and what the
  // log said last.
  std::string preferred_;
  int refusals_ = 0;
  struct Fallback {
    net::SysTime since{};
    std::vector<std::string> refused;  // serials
    std::string reason;                // the last refusal's text
    std::string announced;             // the serial the log last said it tries
    std::string_view announced_kind;   // and its PairName
  };
  std::optional<Fallback> fallback_;
  std::string last_greeted_;  // the serial of the pair the last attempt got a greeting with

  // The connection, while it takes up the offer.
  bool open_ = false;
  net::SysTime point_{};

  // The process's renewal.
  uint32_t next_request_ = 1;
  int failures_ = 0;
  std::optional<net::SysTime> next_try_;
  // After a successful renewal the agent's own trigger waits until then.
  std::optional<net::SysTime> settled_until_;
  std::string refused_;  // why the last answer was refused, for the next request
  struct Work {
    std::mutex mu;
    std::optional<base::Result<net::RenewalRequest>> result;
  };
  std::thread helper_;
  std::shared_ptr<Work> work_;
  std::string work_serial_;  // the certificate the helper's request renews
  std::optional<uint32_t> in_flight_;
  net::Clock::time_point answer_due_{};
  std::string new_key_pem_;
  std::optional<net::CertificateInfo> switch_;
  Outbox& outbox_;
};

}  // namespace client
