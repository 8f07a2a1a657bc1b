/*
 * Turns requests of 0.0/1.0 floats into bit-packed, hashed keys and keeps network replies under
 * them in a sharded, chained hash table. Bits 40 and up of a key's hash choose the shard and its
 * low bits the bucket; buckets and chains hold entry indices, and a slot index addresses both the
 * reply and the key bytes. A batch is first planned, which packs rows, answers hits and merges
 * repeats, then completed with the network's output, which fills the remaining rows and stores the
 * new replies. Table contents are read and changed under the shard's mutex, while the statistics
 * are relaxed atomics outside it.
 */
#include "runner/src/eval_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace runner {

namespace {

constexpr std::uint32_t kOne = 0x3F800000u;  // the bits of 1.0f

// A cache of the five planes keeps the size its entries always had.
static_assert(EvalCache::entry_bytes_for(kPlaneFloats) == EvalCache::kEntryBytes);

// The memcpy makes the read valid at any alignment. The value follows the host's byte order, so
// hashes agree only between machines of the same endianness.
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool pack_planes(const float* planes, CacheKey& key) { return pack_floats(planes, kPlaneFloats, key); }

// Eight floats become one byte, and a remainder becomes a last partial byte: 20 floats give whole
// = 2, then 4 values in bits 0 to 3 of byte 2, so 3 bytes are hashed. Bytes after those are not
// touched, which is why comparisons elsewhere stop at key_bytes(floats).
bool pack_floats(const float* planes, std::size_t floats, CacheKey& key) {
  const std::size_t whole = floats / 8;
#if defined(__SSE2__)
  // Four values at a time as 32-bit patterns: a bit is set for anything but
  // +0.0, and anything but +0.0 or 1.0 marks the request uncacheable.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi32(static_cast<int>(kOne));
  __m128i bad = zero;
  for (std::size_t i = 0; i < whole; ++i) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + i * 8));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + i * 8 + 4));
    const __m128i lo0 = _mm_cmpeq_epi32(lo, zero), hi0 = _mm_cmpeq_epi32(hi, zero);
    // andnot against all ones is a plain NOT, so a lane of bad turns nonzero when its value
    // matched neither pattern. Comparing as integers also rejects -0.0, which a float comparison
    // would take for zero.
    bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(lo0, _mm_cmpeq_epi32(lo, one)), _mm_set1_epi32(-1)));
    bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(hi0, _mm_cmpeq_epi32(hi, one)), _mm_set1_epi32(-1)));
    // movemask takes one bit per lane, set where the value was zero; the inverse is the key byte.
    // For 1,0,0,0,0,0,0,1 zeros is 0x7E and the byte stored is 0x81.
    const int zeros = _mm_movemask_ps(_mm_castsi128_ps(lo0)) | (_mm_movemask_ps(_mm_castsi128_ps(hi0)) << 4);
    key.bits[i] = static_cast<std::uint8_t>(~zeros & 0xFF);
  }
  // Tested once after the loop rather than per group, so a refused key has its bits overwritten
  // but its hash not updated.
  if (_mm_movemask_epi8(bad) != 0) return false;
  std::uint32_t tail_bad = 0;
#else
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < whole; ++i) {
    std::uint32_t words[8];
    std::memcpy(words, planes + i * 8, sizeof words);
    std::uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      const std::uint32_t w = words[j];
      // The non-short-circuit & keeps the loop free of branches; bad stays 1 once any value has
      // failed.
      bad |= (w != 0u) & (w != kOne);
      byte |= static_cast<std::uint32_t>(w != 0u) << j;
    }
    key.bits[i] = static_cast<std::uint8_t>(byte);
  }
  if (bad) return false;
  std::uint32_t tail_bad = 0;
#endif
  if (const std::size_t rest = floats - whole * 8; rest > 0) {
    std::uint32_t byte = 0;
    for (std::size_t j = 0; j < rest; ++j) {
      std::uint32_t w;
      std::memcpy(&w, planes + whole * 8 + j, sizeof w);
      tail_bad |= (w != 0u) & (w != kOne);
      byte |= static_cast<std::uint32_t>(w != 0u) << j;
    }
    key.bits[whole] = static_cast<std::uint8_t>(byte);
  }
  if (tail_bad) return false;
  // Hashed last, over exactly the bytes written above, so equal requests of equal length get equal
  // hashes.
  key.hash = hash_key_bytes(key.bits.data(), key_bytes(floats));
  return true;
}

std::uint64_t hash_key_bytes(const std::uint8_t* bits, std::size_t bytes) {
  // The 250-byte length must keep going this way: the general path seeds and folds its tail
  // differently, so the two functions are not interchangeable for one table.
  if (bytes == kKeyBytes) return hash_key_bits(bits);
  // The same lanes over every whole 16 bytes, the rest folded in byte by byte.
  constexpr std::uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t kMul2 = 0xC2B2AE3D27D4EB4Full;
  // The length goes into the seed, so keys of different lengths start from different states.
  std::uint64_t a = 0x243F6A8885A308D3ull ^ bytes;
  std::uint64_t b = 0x13198A2E03707344ull;
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    a = (a ^ load_u64(bits + i)) * kMul1;
    // A multiplication carries changes only towards higher bits; the shift brings them back down
    // before the next word is mixed in.
    a ^= a >> 31;
    b = (b ^ load_u64(bits + i + 8)) * kMul2;
    b ^= b >> 29;
  }
  std::uint64_t tail = 0;
  // Stays 0 when the length is a multiple of 16, as for 576 bytes, which take 36 rounds above.
  for (; i < bytes; ++i) tail = (tail * 0x100000001B3ull) ^ bits[i];
  std::uint64_t h = a ^ std::rotl(b, 23) ^ (tail * kMul2);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}

std::uint64_t hash_key_bits(const std::uint8_t* bits) {
  // Two independent multiply-xorshift lanes over the 31 whole words, the last
  // two bytes folded in, then a final avalanche (of splitmix64).
  constexpr std::uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t kMul2 = 0xC2B2AE3D27D4EB4Full;
  std::uint64_t a = 0x243F6A8885A308D3ull;
  std::uint64_t b = 0x13198A2E03707344ull;
  std::size_t i = 0;
  // Fifteen rounds, leaving i at 240, since 240 + 16 would pass 248; that leaves one whole word
  // and two bytes for the lines below.
  for (; i + 16 <= 248; i += 16) {
    a = (a ^ load_u64(bits + i)) * kMul1;
    a ^= a >> 31;
    b = (b ^ load_u64(bits + i + 8)) * kMul2;
    b ^= b >> 29;
  }
  a = (a ^ load_u64(bits + 240)) * kMul1;  // word 30 (bytes 240..247)
  a ^= a >> 31;
  std::uint64_t tail = static_cast<std::uint64_t>(bits[248]) | (static_cast<std::uint64_t>(bits[249]) << 8);
  std::uint64_t h = a ^ std::rotl(b, 23) ^ (tail * kMul2);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}

EvalCache::EvalCache(std::size_t budget_bytes, std::size_t shards, std::size_t floats)
    : floats_(floats), key_bytes_(key_bytes(floats)), key_stride_(key_stride_for(floats)) {
  // A longer request would overrun the fixed bits array of a CacheKey, so the limit is enforced
  // here, before any packing for this cache.
  if (floats == 0 || floats > kMaxKeyFloats)
    throw std::invalid_argument("a cache's requests hold 1 to " + std::to_string(kMaxKeyFloats) + " values");
  const std::size_t stored = sizeof(Entry) + key_stride_;  // one entry without its bucket head
  std::size_t total = budget_bytes / entry_bytes();
  // Every shard holds at least 64 entries, and at most 2^31.
  const std::size_t max_shards = std::max<std::size_t>(1, total / 64);
  // A small budget reduces the shard count: room for 1,000 entries gives at most 15 shards, 66
  // entries each, even if 64 were asked for. At least one shard exists even with no room at all.
  const std::size_t n = total == 0 ? 1 : std::clamp<std::size_t>(shards, 1, max_shards);
  shards_ = std::vector<Shard>(n);
  // The bucket heads are a power of two per shard: take what that rounding
  // costs off the entries, so that entries and buckets stay within the budget.
  const std::size_t shard_budget = budget_bytes / n;
  // The cap keeps an index within 32 bits and away from kNone, and lets the bucket count round up
  // to 2^31 at most.
  std::size_t per_shard = std::min<std::size_t>(total / n, 0x7FFFFFFFu);
  // With one shard and 188,400 bytes, per_shard starts at 100: 188,000 bytes of entries plus 128
  // heads of 4 bytes is 188,512, too much, so it drops to 99, which fits. The step grows with the
  // surplus heads, so large shards need few rounds, and it cannot exceed per_shard, so the count
  // never wraps below zero.
  while (per_shard > 0 &&
         per_shard * stored + std::bit_ceil(per_shard) * sizeof(std::uint32_t) > shard_budget)
    per_shard -= 1 + (std::bit_ceil(per_shard) - per_shard) * sizeof(std::uint32_t) / stored / 2;
  for (Shard& s : shards_) {
    s.capacity = static_cast<std::uint32_t>(per_shard);
    if (s.capacity == 0) continue;
    // Not value-initialised: pages are touched only as entries are written.
    s.entries.reset(new Entry[s.capacity]);
    s.keys.reset(new std::uint8_t[s.capacity * key_stride_]);
    s.buckets.assign(std::bit_ceil(static_cast<std::size_t>(s.capacity)), kNone);
    // Works as a modulo because the bucket count is a power of two.
    s.mask = s.buckets.size() - 1;
  }
  capacity_ = per_shard * n;
}

bool EvalCache::pack(const float* request, CacheKey& key) const {
  return floats_ == kPlaneFloats ? pack_planes(request, key) : pack_floats(request, floats_, key);
}

// Shards are locked one after another, so with concurrent insertions the sum need not match any
// single moment.
std::size_t EvalCache::size() const {
  std::size_t total = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    total += s.used;
  }
  return total;
}

bool EvalCache::find(const CacheKey& key, float* logits, float* values) {
  // The shards of a disabled cache have no buckets, so this return must come before a bucket is
  // indexed. Such calls are not counted as lookups.
  if (!enabled()) return false;
  lookups_.fetch_add(1, std::memory_order_relaxed);
  Shard& s = shard_of(key.hash);
  // Held through the copies below, as an insertion could otherwise reuse the entry while its reply
  // is being read.
  std::lock_guard lock(s.mutex);
  for (std::uint32_t i = s.buckets[key.hash & s.mask]; i != kNone; i = s.entries[i].next) {
    const Entry& e = s.entries[i];
    if (holds(s, i, key)) {
      std::memcpy(logits, e.logits, sizeof e.logits);
      std::memcpy(values, e.values, sizeof e.values);
      hits_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// Slots are spaced by a multiple of 4, not 8: with a stride of 260 the hash of entry 1 starts at
// byte 260, so it is read by memcpy.
std::uint64_t EvalCache::hash_of(const Shard& s, std::uint32_t i) const {
  std::uint64_t h;
  std::memcpy(&h, slot_of(s, i), sizeof h);
  return h;
}

// The hash comparison rejects most other entries of a chain cheaply; the byte comparison then
// decides, so two requests with colliding hashes are never confused.
bool EvalCache::holds(const Shard& s, std::uint32_t i, const CacheKey& key) const {
  return hash_of(s, i) == key.hash &&
         std::memcmp(slot_of(s, i) + sizeof(std::uint64_t), key.bits.data(), key_bytes_) == 0;
}

// Returns the address of the link that holds index, be it a bucket head or a predecessor's next,
// so unlinking is one store in either case. The bucket comes from the hash still in the slot, so
// the slot must not be overwritten before this call.
std::uint32_t* EvalCache::find_link(Shard& s, std::uint32_t index) const {
  std::uint32_t* link = &s.buckets[hash_of(s, index) & s.mask];
  while (*link != kNone && *link != index) link = &s.entries[*link].next;
  return *link == index ? link : nullptr;
}

void EvalCache::insert(const CacheKey& key, const float* logits, const float* values) {
  if (!enabled()) return;
  Shard& s = shard_of(key.hash);
  std::lock_guard lock(s.mutex);
  // A reference, not a copy, so the eviction below can change the head and this name shows the
  // change.
  std::uint32_t& head = s.buckets[key.hash & s.mask];
  // Searched under the same lock as the insertion, so two threads that both missed a request leave
  // one entry between them.
  for (std::uint32_t i = head; i != kNone; i = s.entries[i].next)
    if (holds(s, i, key)) return;
  std::uint32_t index;
  if (s.used < s.capacity) {
    index = s.used++;
  } else {
    // The ring moves on by one at each eviction: with a capacity of 3 the slots overwritten are 0,
    // 1, 2, 0 and so on. Hits do not change the order.
    index = s.oldest;
    s.oldest = s.oldest + 1 == s.capacity ? 0 : s.oldest + 1;
    // Unlink the evicted entry from its bucket's chain.
    if (std::uint32_t* link = find_link(s, index)) *link = s.entries[index].next;
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  Entry& e = s.entries[index];
  std::memcpy(slot_of(s, index), &key.hash, sizeof key.hash);
  std::memcpy(slot_of(s, index) + sizeof key.hash, key.bits.data(), key_bytes_);
  std::memcpy(e.logits, logits, sizeof e.logits);
  std::memcpy(e.values, values, sizeof e.values);
  // `head` is read only now: the eviction above may have unlinked its entry.
  e.next = head;
  head = index;
  inserts_.fetch_add(1, std::memory_order_relaxed);
}

void EvalCache::clear() {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    // The heads must go together with used: an old chain would otherwise lead into slots that are
    // being refilled for other keys.
    std::fill(s.buckets.begin(), s.buckets.end(), kNone);
    s.used = 0;
    s.oldest = 0;
  }
}

// Each counter is loaded separately, so while other threads work the four need not belong to the
// same moment.
CacheStats EvalCache::stats() const {
  CacheStats st;
  st.lookups = lookups_.load(std::memory_order_relaxed);
  st.hits = hits_.load(std::memory_order_relaxed);
  st.inserts = inserts_.load(std::memory_order_relaxed);
  st.evictions = evictions_.load(std::memory_order_relaxed);
  return st;
}

BatchPlan plan_batch(EvalCache& cache, const float* planes, std::size_t rows, float* logits_out, float* values_out) {
  if (!cache.enabled()) return plan_keys(cache, nullptr, nullptr, rows, logits_out, values_out);
  std::vector<CacheKey> keys(rows);
  std::vector<std::uint8_t> cacheable(rows);
  // A row that fails to pack keeps a key of no meaning; its 0 here stops plan_keys from looking it
  // up or having it stored.
  for (std::size_t r = 0; r < rows; ++r) cacheable[r] = cache.pack(planes + r * cache.floats(), keys[r]) ? 1 : 0;
  return plan_keys(cache, keys.data(), cacheable.data(), rows, logits_out, values_out);
}

BatchPlan plan_keys(EvalCache& cache, const CacheKey* keys, const std::uint8_t* cacheable, std::size_t rows,
                    float* logits_out, float* values_out) {
  BatchPlan plan;
  plan.rows = rows;
  // -1 is the final value for a cache hit; any other row has it replaced below.
  plan.source.assign(rows, -1);
  if (!cache.enabled()) {
    plan.need.resize(rows);
    plan.need_keys.resize(rows);
    // All zeros, so complete_batch will not offer these empty keys to the cache. Neither input
    // array is read on this path, which is what allows them to be null.
    plan.need_cacheable.assign(rows, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      plan.need[r] = static_cast<std::int32_t>(r);
      plan.source[r] = static_cast<std::int32_t>(r);
    }
    return plan;
  }
  // The first needed row of each distinct key in this batch, by hash.
  std::unordered_multimap<std::uint64_t, std::int32_t> firsts;
  // For rows A, B, A, C with only B cached, source becomes 0, -1, 0, 1 and need becomes 0, 3, with
  // one hit and one duplicate. Uncacheable rows skip both searches, so identical ones are each
  // evaluated.
  for (std::size_t r = 0; r < rows; ++r) {
    const CacheKey& key = keys[r];
    if (cacheable[r]) {
      if (cache.find(key, logits_out + r * kLogits, values_out + r * kValues)) {
        ++plan.hits;
        continue;
      }
      bool duplicate = false;
      auto [lo, hi] = firsts.equal_range(key.hash);
      for (auto it = lo; it != hi; ++it) {
        const std::int32_t k = it->second;
        // Different requests can share a hash, hence the multimap and this comparison of the key
        // bytes.
        if (std::memcmp(plan.need_keys[static_cast<std::size_t>(k)].bits.data(), key.bits.data(),
                        key_bytes(cache.floats())) == 0) {
          plan.source[r] = k;
          duplicate = true;
          break;
        }
      }
      if (duplicate) {
        ++plan.duplicates;
        continue;
      }
      // Recorded before the push_back calls below, while need.size() is still the index this row
      // is about to get.
      firsts.emplace(key.hash, static_cast<std::int32_t>(plan.need.size()));
    }
    plan.source[r] = static_cast<std::int32_t>(plan.need.size());
    plan.need.push_back(static_cast<std::int32_t>(r));
    plan.need_keys.push_back(key);
    plan.need_cacheable.push_back(cacheable[r]);
  }
  return plan;
}

void complete_batch(EvalCache& cache, const BatchPlan& plan, const float* net_logits, const float* net_values,
                    float* logits_out, float* values_out) {
  for (std::size_t r = 0; r < plan.rows; ++r) {
    const std::int32_t k = plan.source[r];
    // Rows from the cache were already written to the output by find during planning.
    if (k < 0) continue;
    std::memcpy(logits_out + r * kLogits, net_logits + static_cast<std::size_t>(k) * kLogits, kLogits * sizeof(float));
    std::memcpy(values_out + r * kValues, net_values + static_cast<std::size_t>(k) * kValues, kValues * sizeof(float));
  }
  for (std::size_t k = 0; k < plan.need.size(); ++k) {
    // Goes over need, not over the batch's rows, so a request repeated in the batch is offered to
    // the cache once.
    if (plan.need_cacheable[k])
      cache.insert(plan.need_keys[k], net_logits + k * kLogits, net_values + k * kValues);
  }
}

}  // namespace runner
