/*
 * Computes a transfer's SHA-256 either directly in update() or on a helper thread fed through a
 * ring of slots. The first bytes are hashed inline and timed, and that speed decides which way the
 * rest goes. From then on the digest context belongs to one thread at a time: the helper has it
 * from its start until it is joined, after which finish() takes the result. Slot contents are
 * copied and hashed outside the mutex, which guards the counters and flags that pass slots across.
 */
#include "client/hash_pipeline.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <openssl/evp.h>

namespace client {
namespace {

// Wake-ups come in halves of the ring: a caller that finds the ring full sleeps until half of
// it is free again, and a helper that finds it empty until half of it is ready (or the file
// ends). Each wake-up then brings work or room for several slots rather than one.
constexpr size_t kRefill = HashPipeline::kSlots / 2;

double g_inline_rate = HashPipeline::kInlineRate;

base::Error DigestFailed() {
  return base::Error("sha256: update failed");
}

}  // namespace

void HashPipeline::CtxFree::operator()(EVP_MD_CTX* ctx) const {
  EVP_MD_CTX_free(ctx);
}

base::Result<std::unique_ptr<HashPipeline>> HashPipeline::Start() {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("sha256: cannot start a digest");
  }
  return std::make_unique<HashPipeline>(Key(), std::move(ctx));
}

HashPipeline::~HashPipeline() {
  StopHelper(false);
}

HashPipeline::ScopedInlineRateForTesting::ScopedInlineRateForTesting(double bytes_per_second)
    : base::ScopedOverride<double>(g_inline_rate, bytes_per_second) {}

base::Status HashPipeline::update(std::span<const std::byte> data) {
  if (helper_.joinable()) return ToRing(data);
  if (failed_inline_) return DigestFailed();
  // Checked before hashing, so the chunk that crosses kInlineBytes is still hashed whole on this
  // thread and the helper can start only with the next call. The bytes thus reach the digest in
  // order.
  if (inline_bytes_ >= kInlineBytes && !stay_inline_) {
    if (StartHelper()) return ToRing(data);
    stay_inline_ = true;  // no thread to be had: the rest is hashed here, as for a small file
  }
  using Clock = std::chrono::steady_clock;
  const bool timed = inline_bytes_ < kInlineBytes;
  const Clock::time_point start = timed ? Clock::now() : Clock::time_point();
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    failed_inline_ = true;
    return DigestFailed();
  }
  inline_bytes_ += data.size();
  if (timed) {
    inline_time_ += Clock::now() - start;
    if (inline_bytes_ >= kInlineBytes) {
      const double seconds = std::chrono::duration<double>(inline_time_).count();
      // At the default rate, 1,048,576 bytes in 1 ms beat the 1,000,000 required and stay inline;
      // in 3 ms they miss 3,000,000, and the next update starts the helper.
      stay_inline_ = static_cast<double>(inline_bytes_) >= g_inline_rate * seconds;
    }
  }
  return base::Ok();
}

bool HashPipeline::StartHelper() {
  // Sized before the thread exists, because the helper reads the ring without ever resizing it.
  ring_.resize(kSlots * kSlotSize);
  try {
    helper_ = std::thread([this] { HelperLoop(); });
  } catch (const std::system_error&) {
    std::vector<std::byte>().swap(ring_);
    return false;
  }
  return true;
}

base::Status HashPipeline::ToRing(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (!own_fill_) {
      std::unique_lock<std::mutex> lock(mu_);
      if (ready_ == kSlots) {
        caller_waits_ = true;
        // A full ring has ready_ at 4, so the caller sleeps until it is 2 or less. A failure must
        // wake it too, since the helper then quits and frees no more slots.
        caller_cv_.wait(lock, [this] { return ready_ <= kSlots - kRefill || failed_; });
        caller_waits_ = false;
      }
      if (failed_) return DigestFailed();
      own_fill_ = true;
      used_[fill_] = 0;
    }
    const size_t n = std::min(kSlotSize - used_[fill_], data.size());
    std::memcpy(slot(fill_) + used_[fill_], data.data(), n);
    used_[fill_] += n;
    data = data.subspan(n);
    // Only a full slot is passed on here. Of 300 KiB given to an empty ring, 256 KiB go to the
    // helper and 44 KiB wait for later data or for finish().
    if (used_[fill_] == kSlotSize) {
      std::lock_guard<std::mutex> lock(mu_);
      ++ready_;
      own_fill_ = false;
      fill_ = (fill_ + 1) % kSlots;
      if (helper_waits_ && ready_ >= kRefill) helper_cv_.notify_one();
    }
  }
  // A helper failure surfaces in whichever call next looks, not necessarily the one that brought
  // the bytes.
  std::lock_guard<std::mutex> lock(mu_);
  return failed_ ? base::Status(DigestFailed()) : base::Ok();
}

void HashPipeline::HelperLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (ready_ == 0 && !closing_ && !abandon_) {
      helper_waits_ = true;
      helper_cv_.wait(lock, [this] { return ready_ >= kRefill || closing_ || abandon_; });
      helper_waits_ = false;
    }
    if (abandon_ || ready_ == 0) return;  // abandoned, or closing with nothing left
    const size_t i = head_;
    const size_t n = used_[i];
    // The slot still counts in ready_ while it is hashed unlocked, so the caller cannot refill it.
    lock.unlock();
    const bool ok = EVP_DigestUpdate(ctx_.get(), slot(i), n) == 1;
    lock.lock();
    head_ = (head_ + 1) % kSlots;
    --ready_;
    if (!ok) failed_ = true;
    if (caller_waits_ && (ready_ <= kSlots - kRefill || failed_)) caller_cv_.notify_one();
    if (failed_) return;
  }
}

void HashPipeline::StopHelper(bool drain) {
  if (!helper_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must precede closing_ under the same lock, or the helper could end without hashing the tail.
    if (drain && own_fill_ && used_[fill_] > 0) {
      ++ready_;  // the last, partly filled slot
      own_fill_ = false;
    }
    (drain ? closing_ : abandon_) = true;
    helper_cv_.notify_one();
  }
  helper_.join();
}

size_t HashPipeline::finish(std::span<unsigned char, kDigestSize> out) {
  StopHelper(true);
  // Reading failed_ without the mutex is sound because the helper, if there was one, has been
  // joined.
  if (failed_inline_ || failed_) return 0;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != kDigestSize) return 0;
  return kDigestSize;
}

}  // namespace client
