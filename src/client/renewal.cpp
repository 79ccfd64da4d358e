/*
 * Chooses the client certificate for a connection and has it renewed before it runs out. Attempt
 * stores the chosen pair, which Greeted, NotGreeted and Open then work on; their verdicts steer
 * the next Choose. On an open connection Look or OnRenewNow starts a helper thread that makes a
 * key and request, Poll sends it, OnResponse checks and stores the answer, and TakeSwitch hands
 * over the new certificate. `work_`, `in_flight_` and `switch_` mark these stages one after
 * another, and a new request starts only when all three are empty.
 */
#include "client/renewal.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/duration.h"
#include "base/files.h"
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

// The two retry bounds apply before the random spread of RenewalBackoff, so an actual wait can
// fall a fifth outside them.
constexpr seconds kMinRetry = std::chrono::minutes(1);
constexpr seconds kMaxRetry = hours(24);
constexpr seconds kFirstWait = hours(1);
constexpr int kRefusalsToFallBack = 2;
// How long the other pairs are tried before the preferred one is tried again.
constexpr seconds kFallbackFor = hours(24);
// How long the agent's own trigger waits after a successful renewal.
constexpr seconds kSettle = std::chrono::minutes(10);

// A number in [0, 1) from the serial and the client key: the first 64 bits of their SHA-256.
long double Fraction(std::string_view serial_bytes, std::string_view client_key) {
  std::string input(serial_bytes);
  // The zero byte marks where the serial ends: without it "ab" with "c" and "a" with "bc" would
  // hash alike.
  input += '\0';
  input += client_key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
    // Without a digest the fraction is 0, which puts the renewal at its earliest point.
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return static_cast<long double>(v) / 18446744073709551616.0L;  // 2^64
}

// The generator is shared by all callers and is not thread-safe itself, hence the mutex.
double DefaultRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Whether `id` may be used at `now`. A renewed pair passed the checks of its answer when it
// was kept, and stays valid past its notAfter by this clock while handshakes with it succeed
// (`greeted`): the server's clock is the one that counts.
bool Valid(const Identity& id, net::SysTime now, const std::string& greeted) {
  // Tested first: an empty serial would otherwise equal an empty `greeted` and pass as a pair the
  // server had accepted.
  if (id.info.serial.empty()) return false;
  if (id.renewed()) return now < id.info.not_after || id.info.serial == greeted;
  return id.info.not_before <= now && now < id.info.not_after;
}

}  // namespace

// The point lies between one half and two thirds of the lifetime. For 90 days a fraction of 0
// gives day 45 and 0.5 gives day 52.5; day 60 is the upper end. The fraction depends only on
// serial and key, so a restart finds the same point, while different agents spread out.
net::SysTime RenewalPoint(const net::CertificateInfo& cert, std::string_view client_key) {
  const auto lifetime = std::chrono::duration_cast<seconds>(cert.not_after - cert.not_before);
  // Dates that are equal or reversed leave nothing to divide: renewal is due from the start.
  if (lifetime <= seconds(0)) return cert.not_before;
  const long double f = Fraction(cert.serial_bytes, client_key);
  const auto life = static_cast<long double>(lifetime.count());
  const auto offset = static_cast<int64_t>(life / 2 + life * f / 6);
  return cert.not_before + seconds(offset);
}

// A `retry_after` of 0 or more is the server's wish, kept between a minute and a day: 5 becomes 60
// seconds. A negative one means there is none, and the wait doubles with each failure: 1, 2, 4, 8,
// 16 hours, then 24 from the sixth on.
seconds RenewalBackoff(int failures, int64_t retry_after, double random) {
  seconds wait;
  if (retry_after >= 0) {
    wait = std::clamp(seconds(retry_after), kMinRetry, kMaxRetry);
  } else {
    wait = kFirstWait;
    // Stopping at the limit keeps a long row of failures from overflowing the doubling.
    for (int i = 1; i < failures && wait < kMaxRetry; ++i) wait *= 2;
    wait = std::min(wait, kMaxRetry);
  }
  // A factor from 0.8 to 1.2 keeps agents that failed together from coming back together: one hour
  // becomes 48 to 72 minutes.
  const double factor = 0.8 + 0.4 * std::clamp(random, 0.0, 1.0);
  return seconds(static_cast<int64_t>(static_cast<double>(wait.count()) * factor));
}

Renewal::Renewal(Outbox& outbox) : outbox_(outbox) {}

// Destroying a joinable std::thread ends the process, and the helper still uses the outbox.
Renewal::~Renewal() {
  JoinHelper();
}

void Renewal::JoinHelper() {
  if (helper_.joinable()) helper_.join();
}

net::SysTime Renewal::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::string_view PairName(PairKind kind) {
  switch (kind) {
    case PairKind::kRenewed:
      return "renewed";
    case PairKind::kPrevious:
      return "previous renewed";
    case PairKind::kConfigured:
      return "configured";
  }
  return "configured";
}

// Returns an index into `pairs`. Normally that is the first valid pair in order of preference;
// while a fallback runs it is the first of the others the server has not refused. Calling it again
// without new verdicts keeps to the same pair until the fallback's day is over.
size_t Renewal::Choose(const std::vector<Identity>& pairs) {
  const net::SysTime now = Now();
  // The valid pairs in the order of preference.
  std::vector<size_t> order;
  size_t configured = 0;
  for (PairKind kind : {PairKind::kRenewed, PairKind::kPrevious, PairKind::kConfigured}) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].kind != kind) continue;
      if (kind == PairKind::kConfigured) configured = i;
      if (Valid(pairs[i], now, last_greeted_)) order.push_back(i);
    }
  }
  if (order.empty()) return configured;  // its handshake tells what is wrong
  // A configured certificate issued after the renewed one was put there to be used.
  if (pairs[order.front()].renewed() && pairs[order.back()].kind == PairKind::kConfigured &&
      pairs[order.back()].info.not_before > pairs[order.front()].info.not_before) {
    // Moves the last entry to the front and keeps the others in order: renewed, previous,
    // configured becomes configured, renewed, previous.
    std::rotate(order.begin(), order.end() - 1, order.end());
  }
  const Identity& first = pairs[order.front()];
  // Refusals are counted against one certificate, so a new preferred one starts with a clean count
  // and no fallback.
  if (first.info.serial != preferred_) {
    preferred_ = first.info.serial;
    refusals_ = 0;
    fallback_.reset();
  }
  if (!fallback_) return order.front();
  if (now - fallback_->since >= kFallbackFor) {
    base::log::Print(fmt::format("client: back to the {} certificate {}: a day has passed",
                                 PairName(first.kind), first.info.serial));
    fallback_.reset();
    refusals_ = 0;
    return order.front();
  }
  for (size_t k = 1; k < order.size(); ++k) {
    const Identity& other = pairs[order[k]];
    if (Contains(fallback_->refused, other.info.serial)) continue;
    // Logs each change once, though Choose may return the same pair for many connections. With
    // renewed, previous and configured pairs, the first line reports the renewed one refused in 2
    // handshakes, the next the previous one refused "too".
    if (fallback_->announced != other.info.serial) {
      const bool first_switch = fallback_->announced.empty();
      base::log::Print(fmt::format(
          "client: {} certificate {} refused by the server {} ({}); trying the {} certificate {}",
          first_switch ? PairName(first.kind) : fallback_->announced_kind,
          first_switch ? first.info.serial : fallback_->announced,
          first_switch ? fmt::format("in {} handshakes in a row", kRefusalsToFallBack)
                       : std::string("too"),
          base::text::EscapeControls(fallback_->reason), PairName(other.kind), other.info.serial));
      fallback_->announced = other.info.serial;
      fallback_->announced_kind = PairName(other.kind);
    }
    return order[k];
  }
  // Every other pair was refused too (or there is none): the preferred one again.
  if (!fallback_->announced.empty()) {
    base::log::Print(fmt::format(
        "client: back to the {} certificate {}: the others were refused too ({})",
        PairName(first.kind), first.info.serial, base::text::EscapeControls(fallback_->reason)));
  }
  // With the count at 0 the preferred pair must be refused twice more before the others get
  // another turn.
  fallback_.reset();
  refusals_ = 0;
  return order.front();
}

// Must come before the handshake's outcome is reported: NotGreeted, Greeted and Open all read the
// pair stored here.
void Renewal::Attempt(const Identity& id, const std::string& temp_dir,
                      const std::string& client_ca_file) {
  id_ = id;
  temp_dir_ = temp_dir;
  client_ca_file_ = client_ca_file;
}

void Renewal::NotGreeted(const base::Error& err) {
  // Only a refusal says something about the certificate; other errors, and a pair without a
  // serial, leave the choice as it is.
  if (!err.Is(base::ErrorKind::kRefused) || id_.info.serial.empty()) return;
  const std::string& serial = id_.info.serial;
  // Once refused, a renewed pair loses the right Valid gives it to be used past its notAfter.
  if (serial == last_greeted_) last_greeted_.clear();
  if (serial != preferred_) {
    // A pair tried in place of the preferred one is ruled out by a single refusal, noted once per
    // serial.
    if (fallback_ && !Contains(fallback_->refused, serial)) {
      fallback_->refused.push_back(serial);
      fallback_->reason = err.message();
    }
    return;
  }
  // The first refusal of the preferred pair only counts; the second starts the fallback. One that
  // already runs is left alone, so its start time and its list of refused pairs survive.
  if (++refusals_ < kRefusalsToFallBack || fallback_) return;
  fallback_ = Fallback{Now(), {}, err.message(), {}, {}};
}

// Success with another pair does not end the fallback: the preferred one waits for its day to
// pass.
void Renewal::Greeted() {
  last_greeted_ = id_.info.serial;
  if (id_.info.serial == preferred_) refusals_ = 0;
}

void Renewal::Open(std::string_view client_key) {
  open_ = true;
  point_ = RenewalPoint(id_.info, client_key);
  statusfile::CertificateInUse(id_.renewed() ? "renewed" : "configured", id_.info.serial,
                               id_.info.not_before, point_);
  if (Now() >= id_.info.not_after) {
    base::log::Print(
        fmt::format("client: certificate {} expired at {}: it cannot be renewed; install a new one",
                    id_.info.serial, base::text::UtcTime(id_.info.not_after)));
  }
}

// Gives a time only while it lies ahead; a retry time already reached counts as none.
std::optional<net::SysTime> Renewal::RetryAt() const {
  if (next_try_ && Now() < *next_try_) return next_try_;
  return std::nullopt;
}

void Renewal::Look() {
  if (!open_ || in_flight_ || work_ || switch_) return;
  const net::SysTime now = Now();
  if (now >= id_.info.not_after) return;  // said at the greeting
  // Three waits must all be over: the renewal point, the pause after a failure and the pause after
  // a success.
  const bool due = now >= point_ && (!next_try_ || now >= *next_try_) &&
                   (!settled_until_ || now >= *settled_until_);
  if (due) Start();
}

void Renewal::OnRenewNow() {
  // The server asked: no wait of the agent's own holds it back. A request already under way
  // answers it.
  if (!open_ || in_flight_ || work_ || switch_) return;
  if (Now() >= id_.info.not_after) return;  // said at the greeting
  Start();
}

// The thread gets copies of certificate and key and shares only the Work object, so a later
// Attempt may change `id_` while it runs. Assigning to `helper_` needs the earlier thread joined,
// which Poll does before it clears `work_`.
void Renewal::Start() {
  work_ = std::make_shared<Work>();
  work_serial_ = id_.info.serial;
  helper_ = std::thread([work = work_, cert = id_.cert_pem, key = id_.key_pem,
                         outbox = &outbox_] {
    auto made = net::MakeRenewalRequest(cert, key);
    {
      std::lock_guard<std::mutex> lock(work->mu);
      work->result = std::move(made);
    }
    // Called after the result is stored and the lock released, so the woken thread finds it in
    // Poll.
    outbox->Wake();  // the connection's thread sends it
  });
}

// Never waits for the helper's result: it returns at once while there is none, and the helper's
// Wake brings the loop back. An error returned here comes from writing to the connection; a failed
// request is booked by Fail and gives Ok.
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
  // The result is already stored, so the thread has little left to do and the join is short.
  JoinHelper();
  work_.reset();
  // The helper can outlast its connection. If the next one runs on another certificate the request
  // is dropped without counting as a failure, and a later Look starts afresh.
  if (work_serial_ != id_.info.serial) return base::Ok();  // made for another pair: ask again
  if (!*made) {
    Fail("make key and request: " + made->error().message());
    return base::Ok();
  }
  const uint32_t seq = next_request_++;
  protocol::CertRequestPayload request{(*made)->csr_pem, refused_};
  if (auto st =
          SendFrame(conn, protocol::CERT_REQUEST, seq, protocol::Marshal(request), "CERT_REQUEST");
      !st) {
    // Nothing is in flight yet, so `refused_` is kept for the next request and no failure is
    // counted.
    return st;
  }
  in_flight_ = seq;
  refused_.clear();  // said once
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
  // An answer must carry the number of the open request. One that comes after the time limit finds
  // `in_flight_` empty and is ignored.
  if (!in_flight_ || *in_flight_ != frame.SeqNo) {
    base::log::Print(fmt::format("client: CERT_RESPONSE {} answers no request in flight — ignoring",
                                 frame.SeqNo));
    return;
  }
  in_flight_.reset();
  protocol::CertResponsePayload answer;
  if (auto st = protocol::Unmarshal(frame.Payload, answer); !st) {
    Refuse("unmarshal CERT_RESPONSE: " + st.error().message());
    return;
  }
  if (answer.Certificate.empty()) {
    // An answer with neither certificate, error nor wait is refused, and the server is told so in
    // the next request. With an error or a wait it is the server's own refusal, and its wait is
    // honoured.
    if (answer.Error.empty() && answer.RetryAfter < 0) {
      Refuse("neither certificate nor error");
    } else {
      Fail("server: " + answer.Error, answer.RetryAfter);
    }
    return;
  }
  std::string client_cas;
  if (!client_ca_file_.empty()) {
    auto read = base::files::ReadFile(client_ca_file_);
    if (!read) {
      // Nothing is checked against a CA file that cannot be read: the attempt fails, though the
      // answer itself is not held against the server.
      Fail("read tls.client_ca_file: " + read.error().message());
      return;
    }
    client_cas = std::move(*read);
  }
  // The server's clock, when the answer says what it reads, judges the dates: a workstation
  // whose own clock is off must not refuse every certificate it is given.
  const net::SysTime now = Now();
  const std::optional<net::SysTime> server_time = protocol::ParseTime(answer.ServerTime);
  const net::IssuedCheck issued = net::CheckIssued(
      answer.Certificate, new_key_pem_, {server_time.value_or(now), id_.cert_pem, client_cas});
  if (issued.fault != net::IssuedFault::kNone) {
    if (issued.fault == net::IssuedFault::kDates) {
      // Positive when the certificate starts later than this clock reads: a notBefore of 12:05 at
      // 12:00 logs five minutes "ahead of".
      const auto ahead = std::chrono::duration_cast<seconds>(issued.info.not_before - now);
      base::log::Print(fmt::format(
          "client: certificate renewal: the new certificate's notBefore {} is {} {} this "
          "workstation's clock ({}){}",
          base::text::UtcTime(issued.info.not_before),
          base::FormatDuration(ahead < seconds(0) ? -ahead : ahead),
          ahead < seconds(0) ? "behind" : "ahead of", base::text::UtcTime(now),
          server_time
              ? fmt::format("; the server's clock reads {}", base::text::UtcTime(*server_time))
              : ""));
    }
    Refuse(issued.reason);
    return;
  }
  storage::RenewedPair pair{issued.info.serial, answer.Certificate, new_key_pem_};
  // The pair must be stored before anything switches to it; if that fails the current certificate
  // stays in use and the attempt counts as failed. The last argument is empty while the connection
  // runs on the configured pair.
  if (auto st = storage::KeepRenewedPair(temp_dir_, pair, id_.renewed() ? id_.info.serial : "");
      !st) {
    Fail("keep the renewed pair: " + st.error().message());
    return;
  }
  new_key_pem_.clear();
  failures_ = 0;
  next_try_.reset();
  settled_until_ = now + kSettle;
  // Ends the connection's part in renewing: until TakeSwitch clears this, neither Look nor
  // OnRenewNow starts another request.
  switch_ = issued.info;
  statusfile::RenewalAttempted(now, "renewed", 0, point_);
  base::log::Print(fmt::format("client: renewed certificate kept (serial {}, not after {})",
                               issued.info.serial, base::text::UtcTime(issued.info.not_after)));
}

void Renewal::Refuse(std::string_view reason) {
  // Kept for the next CERT_REQUEST, which tells the server why its answer was not taken.
  refused_ = reason;
  Fail("answer refused: " + std::string(reason));
}

// The one path for every failed attempt: it closes the request, discards the unused key so that
// the next attempt makes a new one, and sets the earliest time for the agent's own retry.
// OnRenewNow does not heed that time.
void Renewal::Fail(std::string_view reason, int64_t retry_after) {
  in_flight_.reset();
  new_key_pem_.clear();
  ++failures_;
  const seconds wait =
      RenewalBackoff(failures_, retry_after, random_ ? random_() : DefaultRandom());
  next_try_ = Now() + wait;
  statusfile::RenewalAttempted(Now(), base::text::EscapeControls(reason),
                               static_cast<uint64_t>(failures_), point_);
  base::log::Print(fmt::format("client: certificate renewal failed: {} — next attempt in {}",
                               base::text::EscapeControls(reason), base::FormatDuration(wait)));
}

void Renewal::Close() {
  // Its answer can no longer arrive, so the request counts as failed and the usual wait applies. A
  // helper still at work is left alone; Poll picks up its result on the next connection.
  if (in_flight_) Fail("the connection ended before the answer");
  open_ = false;
}

std::optional<net::CertificateInfo> Renewal::TakeSwitch() {
  auto out = std::move(switch_);
  // A moved-from optional still holds a value, so without the reset `switch_` would go on blocking
  // new requests.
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
  // First of all, so that no helper is running while the fields are cleared.
  JoinHelper();
  now_ = nullptr;
  random_ = nullptr;
  id_ = {};
  temp_dir_.clear();
  client_ca_file_.clear();
  preferred_.clear();
  refusals_ = 0;
  fallback_.reset();
  last_greeted_.clear();
  open_ = false;
  point_ = {};
  next_request_ = 1;
  failures_ = 0;
  next_try_.reset();
  settled_until_.reset();
  refused_.clear();
  work_.reset();
  work_serial_.clear();
  in_flight_.reset();
  new_key_pem_.clear();
  switch_.reset();
}


}  // namespace client
