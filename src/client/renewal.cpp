#include "client/renewal.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "client/outbox.h"
#include "client/timeouts.h"
#include "protocol/messages.h"
#include "protocol/reports.h"
#include "statusfile/statusfile.h"
#include "storage/renewed_pair.h"

namespace client {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr seconds kMinRetry = std::chrono::minutes(1);
constexpr seconds kMaxRetry = hours(24);
constexpr seconds kFirstWait = hours(1);
constexpr int kRefusalsToSetAside = 2;

// A number in [0, 1) from the serial and the client key: the first 64 bits of their SHA-256.
long double Fraction(std::string_view serial_bytes, std::string_view client_key) {
  std::string input(serial_bytes);
  input += '\0';
  input += client_key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return static_cast<long double>(v) / 18446744073709551616.0L;  // 2^64
}

// How a server refuses a client certificate: in TLS 1.3 the agent's side of the handshake is
// over before the server has looked at the certificate, so the refusal (an alert, then the
// connection closed or reset) shows only when the agent writes HELLO or reads the reply. A
// reply that came (ERROR, another frame) or a server that is merely slow is no refusal.
bool IsRefusal(const base::Error& err, bool tls_up) {
  const std::string& text = err.message();
  if (!tls_up) return text.find("alert") != std::string::npos;
  return !err.Is(base::ErrorKind::kTimeout) && !text.starts_with("server rejected HELLO") &&
         !text.starts_with("unexpected frame type");
}

double DefaultRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string Utc(net::SysTime t) {
  return statusfile::FormatTime(t);
}

}  // namespace

net::SysTime RenewalPoint(const net::CertificateInfo& cert, std::string_view client_key) {
  const auto lifetime = std::chrono::duration_cast<seconds>(cert.not_after - cert.not_before);
  if (lifetime <= seconds(0)) return cert.not_before;
  const long double f = Fraction(cert.serial_bytes, client_key);
  const auto life = static_cast<long double>(lifetime.count());
  const auto offset = static_cast<int64_t>(life / 2 + life * f / 6);
  return cert.not_before + seconds(offset);
}

seconds RenewalBackoff(int failures, int64_t retry_after, double random) {
  seconds wait;
  if (retry_after >= 0) {
    wait = std::clamp(seconds(retry_after), kMinRetry, kMaxRetry);
  } else {
    wait = kFirstWait;
    for (int i = 1; i < failures && wait < kMaxRetry; ++i) wait *= 2;
    wait = std::min(wait, kMaxRetry);
  }
  const double factor = 0.8 + 0.4 * std::clamp(random, 0.0, 1.0);
  return seconds(static_cast<int64_t>(static_cast<double>(wait.count()) * factor));
}

Renewal::Renewal() = default;

Renewal::~Renewal() {
  JoinHelper();
}

void Renewal::JoinHelper() {
  if (helper_.joinable()) helper_.join();
}

net::SysTime Renewal::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

void Renewal::Attempt(const Identity& id, bool configured_valid, const std::string& temp_dir) {
  id_ = id;
  configured_valid_ = configured_valid;
  temp_dir_ = temp_dir;
}

void Renewal::NotGreeted(const base::Error& err, bool tls_up) {
  if (!id_.renewed || !IsRefusal(err, tls_up)) return;
  if (++refusals_ < kRefusalsToSetAside || !configured_valid_) return;
  refusals_ = 0;
  if (auto st = storage::SetRenewedPairAside(temp_dir_); !st) {
    base::log::Print(fmt::format("client: renewed certificate {} cannot be set aside: {}",
                                 id_.info.serial, st.error().message()));
    return;
  }
  base::log::Print(fmt::format(
      "client: renewed certificate {} refused by the server in {} handshakes in a row ({}); set "
      "aside, back to the configured certificate",
      id_.info.serial, kRefusalsToSetAside, base::text::EscapeControls(err.message())));
}

void Renewal::Greeted() {
  refusals_ = 0;
}

void Renewal::Open(std::string_view client_key) {
  open_ = true;
  point_ = RenewalPoint(id_.info, client_key);
  statusfile::CertificateInUse(id_.renewed ? "renewed" : "configured", id_.info.serial,
                               id_.info.not_before, RenewAt());
  if (Now() >= id_.info.not_after) {
    base::log::Print(
        fmt::format("client: certificate {} expired at {}: it cannot be renewed; install a new one",
                    id_.info.serial, Utc(id_.info.not_after)));
  }
}

net::SysTime Renewal::RenewAt() const {
  return next_try_ ? std::max(point_, *next_try_) : point_;
}

void Renewal::Look() {
  if (!open_ || in_flight_ || work_ || switch_) return;
  const net::SysTime now = Now();
  if (now >= id_.info.not_after) return;  // said at the greeting
  const bool due = renew_now_ || (now >= point_ && (!next_try_ || now >= *next_try_));
  if (!due) return;
  renew_now_ = false;
  work_ = std::make_shared<Work>();
  work_serial_ = id_.info.serial;
  helper_ = std::thread([work = work_, cert = id_.cert_pem, key = id_.key_pem] {
    auto made = net::MakeRenewalRequest(cert, key);
    {
      std::lock_guard<std::mutex> lock(work->mu);
      work->result = std::move(made);
    }
    TheOutbox().Wake();  // the connection's thread sends it
  });
}

base::Status Renewal::Poll(net::Conn& conn) {
  if (in_flight_ && net::Clock::now() >= answer_due_) {
    Fail(fmt::format("no answer within {}", base::FormatDuration(CurrentTimeouts().cert_answer)));
  }
  if (!open_ || !work_) return base::Ok();
  std::optional<base::Result<net::RenewalRequest>> made;
  {
    std::lock_guard<std::mutex> lock(work_->mu);
    if (!work_->result) return base::Ok();
    made = std::move(work_->result);
  }
  JoinHelper();
  work_.reset();
  if (work_serial_ != id_.info.serial) return base::Ok();  // made for another pair: ask again
  if (!*made) {
    Fail("make key and request: " + made->error().message());
    return base::Ok();
  }
  const uint32_t seq = next_request_++;
  protocol::CertRequestPayload request{(*made)->csr_pem};
  if (auto st =
          SendFrame(conn, protocol::CERT_REQUEST, seq, protocol::Marshal(request), "CERT_REQUEST");
      !st) {
    return st;
  }
  in_flight_ = seq;
  answer_due_ = net::Clock::now() + CurrentTimeouts().cert_answer;
  new_key_pem_ = std::move((*made)->key_pem);
  base::log::Print(fmt::format("client: certificate renewal: request {} sent for certificate {}",
                               seq, id_.info.serial));
  return base::Ok();
}

net::Deadline Renewal::AnswerDue() const {
  if (!in_flight_) return std::nullopt;
  return answer_due_;
}

void Renewal::OnResponse(const protocol::Frame& frame) {
  if (!in_flight_ || *in_flight_ != frame.SeqNo) {
    base::log::Print(fmt::format("client: CERT_RESPONSE {} answers no request in flight — ignoring",
                                 frame.SeqNo));
    return;
  }
  in_flight_.reset();
  protocol::CertResponsePayload answer;
  if (auto st = protocol::Unmarshal(frame.Payload, answer); !st) {
    Fail("answer refused: unmarshal CERT_RESPONSE: " + st.error().message());
    return;
  }
  if (answer.Certificate.empty()) {
    if (answer.Error.empty() && answer.RetryAfter < 0) {
      Fail("answer refused: neither certificate nor error");
    } else {
      Fail("server: " + answer.Error, answer.RetryAfter);
    }
    return;
  }
  auto issued = net::CheckIssued(answer.Certificate, new_key_pem_, id_.info.not_after, Now());
  if (!issued) {
    Fail("answer refused: " + issued.error().message());
    return;
  }
  storage::RenewedPair pair{issued->serial, answer.Certificate, new_key_pem_};
  if (auto st = storage::KeepRenewedPair(temp_dir_, pair); !st) {
    Fail("keep the renewed pair: " + st.error().message());
    return;
  }
  new_key_pem_.clear();
  failures_ = 0;
  next_try_.reset();
  switch_ = *issued;
  statusfile::RenewalAttempted(Now(), "renewed", 0, RenewAt());
  base::log::Print(fmt::format("client: renewed certificate kept (serial {}, not after {})",
                               issued->serial, Utc(issued->not_after)));
}

void Renewal::OnRenewNow() {
  renew_now_ = true;
}

void Renewal::Fail(std::string_view reason, int64_t retry_after) {
  in_flight_.reset();
  new_key_pem_.clear();
  ++failures_;
  const seconds wait =
      RenewalBackoff(failures_, retry_after, random_ ? random_() : DefaultRandom());
  next_try_ = Now() + wait;
  statusfile::RenewalAttempted(Now(), base::text::EscapeControls(reason),
                               static_cast<uint64_t>(failures_), RenewAt());
  base::log::Print(fmt::format("client: certificate renewal failed: {} — next attempt in {}",
                               base::text::EscapeControls(reason), base::FormatDuration(wait)));
}

void Renewal::Close() {
  if (in_flight_) Fail("the connection ended before the answer");
  open_ = false;
}

std::optional<net::CertificateInfo> Renewal::TakeSwitch() {
  auto out = std::move(switch_);
  switch_.reset();
  return out;
}

void Renewal::SetClockForTesting(std::function<net::SysTime()> now) {
  now_ = std::move(now);
}

void Renewal::SetRandomForTesting(std::function<double()> random) {
  random_ = std::move(random);
}

void Renewal::ResetForTesting() {
  JoinHelper();
  now_ = nullptr;
  random_ = nullptr;
  id_ = {};
  configured_valid_ = false;
  temp_dir_.clear();
  refusals_ = 0;
  open_ = false;
  point_ = {};
  next_request_ = 1;
  failures_ = 0;
  next_try_.reset();
  renew_now_ = false;
  work_.reset();
  work_serial_.clear();
  in_flight_.reset();
  new_key_pem_.clear();
  switch_.reset();
}

Renewal& TheRenewal() {
  static Renewal renewal;
  return renewal;
}

}  // namespace client
