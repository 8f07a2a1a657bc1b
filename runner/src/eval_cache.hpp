#pragma once
// The evaluation cache of a run: network replies keyed by the exact input
// planes. A request's values (2,000 for the five planes; more for a richer
// input format, see features.hpp) are each 0.0 or 1.0, so they pack to a bit
// each (250 bytes for the five planes); a 64-bit hash of those bytes picks the
// shard and the bucket, and a hit compares the whole key. The reply is a function of the planes alone,
// so an answer from the cache is exactly what the network gave for them.
//
// Memory: a fixed number of entries (key, four values, 400 logits: 1,880
// bytes each for the five planes, plus a 4-byte bucket head) derived from a byte budget, split
// over independent shards, each with its own lock. Eviction is first in,
// first out within a shard: once a shard is full, an insertion overwrites its
// oldest entry. Entry storage is reserved up front and touched only as it is
// filled, so resident memory grows with use up to the budget and then stays.
//
// Plain C++ (no Python); every member is safe to call from any thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace runner {

inline constexpr std::size_t kPlaneFloats = 5 * 400;
inline constexpr std::size_t kKeyBytes = kPlaneFloats / 8;
// The longest request a key can hold (a multiple of 8 floats).
inline constexpr std::size_t kMaxKeyFloats = 4608;
inline constexpr std::size_t kMaxKeyBytes = kMaxKeyFloats / 8;
inline constexpr std::size_t kLogits = 400;
inline constexpr std::size_t kValues = 4;

// A packed request: bit j of bits[i] is request value i * 8 + j (plane-major,
// cells row-major), and the hash of those bits. Only the first
// key_bytes(floats) bytes of bits are meaningful.
struct CacheKey {
  std::array<std::uint8_t, kMaxKeyBytes> bits{};  // zero past what was packed into a new key
  std::uint64_t hash;
};

constexpr std::size_t key_bytes(std::size_t floats) { return (floats + 7) / 8; }

// Packs 2,000 floats into key. Returns false (key unspecified) when a value
// is anything but +0.0 or 1.0 exactly: such a request is not cacheable.
bool pack_planes(const float* planes, CacheKey& key);
// The same for a request of `floats` values (at most kMaxKeyFloats; the last
// byte's unused bits are 0).
bool pack_floats(const float* values, std::size_t floats, CacheKey& key);

// The 64-bit hash used for the table (a multiply-xorshift fold of the bits) of a 250-byte key.
std::uint64_t hash_key_bits(const std::uint8_t* bits);
// The hash of a key of `bytes` bytes (hash_key_bits for 250).
std::uint64_t hash_key_bytes(const std::uint8_t* bits, std::size_t bytes);

struct CacheStats {
  std::uint64_t lookups = 0;
  std::uint64_t hits = 0;
  std::uint64_t inserts = 0;
  std::uint64_t evictions = 0;
};

class EvalCache {
 public:
  // Bytes per entry of a cache of the five planes, index included: what the budget is divided by.
  static constexpr std::size_t kEntryBytes = 1880 + sizeof(std::uint32_t);
  static constexpr std::size_t kDefaultShards = 64;
  // Bytes per entry, index included, for requests of `floats` values.
  static constexpr std::size_t entry_bytes_for(std::size_t floats) {
    return 1620 + key_stride_for(floats) + sizeof(std::uint32_t);
  }
  // Bytes of an entry's hash and key: the 8-byte hash, the key, rounded up to 4.
  static constexpr std::size_t key_stride_for(std::size_t floats) {
    return (sizeof(std::uint64_t) + key_bytes(floats) + 3) / 4 * 4;
  }

  // Room for as many entries as budget_bytes holds (0: a disabled cache in
  // which every lookup misses and insertions are dropped), over `shards`
  // shards (at least 1; fewer when the budget is small), for requests of
  // `floats` values each (kPlaneFloats: the five planes; at most kMaxKeyFloats).
  explicit EvalCache(std::size_t budget_bytes, std::size_t shards = kDefaultShards,
                     std::size_t floats = kPlaneFloats);

  // The values of one request.
  std::size_t floats() const { return floats_; }
  std::size_t entry_bytes() const { return entry_bytes_for(floats_); }
  // Packs one request of floats() values into key (false: not cacheable).
  bool pack(const float* request, CacheKey& key) const;
  EvalCache(const EvalCache&) = delete;
  EvalCache& operator=(const EvalCache&) = delete;

  bool enabled() const { return capacity_ > 0; }
  // Entries the cache can hold.
  std::size_t capacity() const { return capacity_; }
  std::size_t shard_count() const { return shards_.size(); }
  // Entries held now.
  std::size_t size() const;

  // On a hit copies the reply into logits (400 floats) and values (4) and
  // returns true; otherwise leaves them alone.
  bool find(const CacheKey& key, float* logits, float* values);
  // Stores the reply under key (kept as is when the key is already held),
  // evicting the shard's oldest entry when the shard is full.
  void insert(const CacheKey& key, const float* logits, const float* values);
  // Forgets every entry (the storage stays reserved); the counters stay.
  void clear();

  CacheStats stats() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // An entry's hash and key bytes are kept apart (keys below), as their length is the cache's.
  struct Entry {
    std::uint32_t next;  // next entry of the same bucket, or kNone
    float values[kValues];
    float logits[kLogits];
  };
  static_assert(sizeof(Entry) == 1620);

  struct Shard {
    mutable std::mutex mutex;
    std::unique_ptr<Entry[]> entries;  // capacity entries, filled in order, then a ring
    std::unique_ptr<std::uint8_t[]> keys;  // entry i's hash, then its key bytes, at i * key stride
    std::vector<std::uint32_t> buckets;
    std::uint32_t capacity = 0;
    std::uint32_t used = 0;
    std::uint32_t oldest = 0;  // the next entry to overwrite once used == capacity
    std::uint64_t mask = 0;
  };

  Shard& shard_of(std::uint64_t hash) { return shards_[(hash >> 40) % shards_.size()]; }
  std::uint32_t* find_link(Shard& shard, std::uint32_t index) const;

  std::uint8_t* slot_of(const Shard& s, std::uint32_t i) const { return s.keys.get() + i * key_stride_; }
  std::uint64_t hash_of(const Shard& s, std::uint32_t i) const;
  bool holds(const Shard& s, std::uint32_t i, const CacheKey& key) const;

  std::vector<Shard> shards_;
  std::size_t floats_ = kPlaneFloats;
  std::size_t key_bytes_ = kKeyBytes;
  std::size_t key_stride_ = key_stride_for(kPlaneFloats);
  std::size_t capacity_ = 0;
  std::atomic<std::uint64_t> lookups_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> inserts_{0};
  std::atomic<std::uint64_t> evictions_{0};
};

// Serving one batch through the cache: plan_batch answers the rows the cache
// holds and picks the rows the network must evaluate (each distinct request
// once; later copies in the batch take the first one's reply); complete_batch
// spreads the network's rows over the batch and stores them in the cache.
struct BatchPlan {
  std::size_t rows = 0;
  // Per row: -1 when answered from the cache, else the index into `need` of
  // the network row that answers it.
  std::vector<std::int32_t> source;
  // The rows to evaluate, ascending.
  std::vector<std::int32_t> need;
  // Per entry of need: its packed key, and whether it may be stored.
  std::vector<CacheKey> need_keys;
  std::vector<std::uint8_t> need_cacheable;
  std::size_t hits = 0;        // rows answered from the cache
  std::size_t duplicates = 0;  // rows answered by an earlier row of the batch
};

// planes: rows * cache.floats() floats; logits_out (rows * 400) and values_out (rows * 4)
// receive the rows answered from the cache. With a disabled cache every row
// is needed and none is a duplicate.
BatchPlan plan_batch(EvalCache& cache, const float* planes, std::size_t rows, float* logits_out, float* values_out);
// The same for rows already packed: keys[r] (cache.pack of row r) and cacheable[r] (what pack
// returned); both may be null for a disabled cache.
BatchPlan plan_keys(EvalCache& cache, const CacheKey* keys, const std::uint8_t* cacheable, std::size_t rows,
                    float* logits_out, float* values_out);

// net_logits (need.size() * 400) and net_values (need.size() * 4) are the
// network's replies to plan.need in order; fills the other rows of
// logits_out / values_out and inserts the network rows into the cache.
void complete_batch(EvalCache& cache, const BatchPlan& plan, const float* net_logits, const float* net_values,
                    float* logits_out, float* values_out);

}  // namespace runner
