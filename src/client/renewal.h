// Certificate renewal over the connection, when a server offers `cert_renewal` in HELLO_ACK.
//
// The agent looks at its certificate when the server greets it and whenever it reads a frame
// (never on a timer of its own): once the renewal point has passed, or at once on
// CERT_RENEW_NOW, a helper thread makes a new key of the same kind and a request for it, and
// the connection's thread sends that as CERT_REQUEST. The answer is checked and the new pair
// kept in the state folder (storage/renewed_pair.h); the connection then ends at the next
// moment when no transfer is under way, and the next one uses the new pair. At most one
// request is in flight; no answer within 60 s, a refused answer or a connection that ends
// first is a failure, after which the agent waits (RenewalBackoff) before it asks again.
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

#include "base/result.h"
#include "net/conn.h"
#include "net/identity.h"
#include "protocol/frame.h"

namespace client {

// The key pair a connection attempt uses.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
  net::CertificateInfo info;
  bool renewed = false;  // from the state folder, not the configured files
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
  Renewal();
  ~Renewal();
  Renewal(const Renewal&) = delete;
  Renewal& operator=(const Renewal&) = delete;

  // A connection attempt with `id`; `configured_valid` says whether the configured pair could
  // be used instead (its certificate within its validity).
  void Attempt(const Identity& id, bool configured_valid, const std::string& temp_dir);
  // The attempt ended before the server greeted it: in the TLS handshake (`tls_up` false) or
  // in the HELLO exchange. A renewed pair that the server refused in two attempts in a row is
  // set aside while the configured one is valid.
  void NotGreeted(const base::Error& err, bool tls_up);
  // The server greeted the attempt (the pair passed a handshake).
  void Greeted();

  // The connection's HELLO_ACK offered renewal and the agent takes it up.
  void Open(std::string_view client_key);
  // When the current certificate is renewed: its renewal point, or the end of the wait after a
  // failure when that is later.
  net::SysTime RenewAt() const;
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
  void Fail(std::string_view reason, int64_t retry_after = -1);
  net::SysTime Now() const;
  void JoinHelper();

  std::function<net::SysTime()> now_;
  std::function<double()> random_;

  // The attempt.
  Identity id_;
  bool configured_valid_ = false;
  std::string temp_dir_;
  int refusals_ = 0;  // attempts in a row whose renewed pair the server refused

  // The connection, while it takes up the offer.
  bool open_ = false;
  net::SysTime point_{};

  // The process's renewal.
  uint32_t next_request_ = 1;
  int failures_ = 0;
  std::optional<net::SysTime> next_try_;
  bool renew_now_ = false;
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
};

// The process's renewal.
Renewal& TheRenewal();

}  // namespace client
