// The running SHA-256 of one transfer. A small file is hashed on the caller's thread as its
// chunks arrive. Once a file has passed kInlineBytes, a helper thread takes the digest over, fed
// through a ring of a few buffers, so that hashing one part of the file runs beside receiving and
// writing the next on a machine whose SHA-256 is slow. Where the first kInlineBytes were hashed
// at kInlineRate or faster (a CPU with SHA extensions), the file stays on the caller's thread:
// there the hand-overs would cost more than the second core saves. The helper exists only while
// its transfer does: finish() and the destructor join it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/result.h"
#include "base/scoped_override.h"

namespace client {

class HashPipeline {
 public:
  // Bytes hashed inline before the helper starts: smaller files never start a thread.
  static constexpr uint64_t kInlineBytes = 1 << 20;
  // The ring between the caller and the helper: what the helper lags behind at most.
  static constexpr size_t kSlotSize = 256 << 10;
  static constexpr size_t kSlots = 4;
  static constexpr size_t kDigestSize = 32;
  // Bytes per second of hashing, timed over the first kInlineBytes, from which a file stays
  // inline. One core without SHA extensions hashes at about 200-600 MB/s; with them, at about
  // 1.5 GB/s and more.
  static constexpr double kInlineRate = 1e9;

  // A fresh digest; fails only when OpenSSL cannot start one.
  static base::Result<std::unique_ptr<HashPipeline>> Start();

 private:
  struct Key {
    explicit Key() = default;
  };
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };

 public:
  // For Start only: the key is private.
  HashPipeline(Key, std::unique_ptr<EVP_MD_CTX, CtxFree> ctx) : ctx_(std::move(ctx)) {}

  // Abandons what is not hashed yet and joins the helper.
  ~HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // Adds `data` to the digest, after everything given before. Returns once the bytes are hashed
  // or copied into the ring; waits while the ring is full. Fails only when the digest itself
  // failed (here or, earlier, on the helper).
  base::Status update(std::span<const std::byte> data);

  // Waits until every byte is hashed, joins the helper and writes the digest to `out`. Returns
  // its length: kDigestSize, or 0 when the digest failed. Nothing may be added afterwards.
  size_t finish(std::span<unsigned char, kDigestSize> out);

  // Whether the helper thread runs.
  bool threaded() const { return helper_.joinable(); }

  // For tests only: replaces kInlineRate until the guard goes out of scope (0: every file stays
  // inline; infinity: every large file gets the helper, however fast this machine hashes).
  class ScopedInlineRateForTesting : public base::ScopedOverride<double> {
   public:
    explicit ScopedInlineRateForTesting(double bytes_per_second);
  };

 private:
  bool StartHelper();
  void HelperLoop();
  base::Status ToRing(std::span<const std::byte> data);
  void StopHelper(bool drain);
  std::byte* slot(size_t i) { return ring_.data() + i * kSlotSize; }

  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;  // the caller's until the helper starts, then its
  uint64_t inline_bytes_ = 0;
  std::chrono::steady_clock::duration inline_time_{};  // spent hashing the first kInlineBytes
  bool stay_inline_ = false;
  bool failed_inline_ = false;

  // The ring: slots are filled by the caller in turn and hashed by the helper in the same turn.
  // The slot being filled belongs to the caller; the `ready_` slots from `head_` on belong to
  // the helper.
  std::vector<std::byte> ring_;
  std::array<size_t, kSlots> used_{};  // bytes in each slot
  size_t fill_ = 0;                    // the slot being filled
  bool own_fill_ = false;              // whether the caller holds that slot yet

  // Shared with the helper, under mu_.
  std::mutex mu_;
  std::condition_variable helper_cv_;  // work or an end for the helper
  std::condition_variable caller_cv_;  // room in the ring, or a failure, for the caller
  size_t head_ = 0;
  size_t ready_ = 0;
  bool helper_waits_ = false;
  bool caller_waits_ = false;
  bool closing_ = false;  // hash what is queued, then end
  bool abandon_ = false;  // end as soon as possible
  bool failed_ = false;   // the digest failed on the helper

  std::thread helper_;
};

}  // namespace client
