// The evaluation cache: exact keys, the byte bound, first-in-first-out
// eviction, many threads at once, and serving a batch through it.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "runner/src/eval_cache.hpp"

namespace {

using runner::BatchPlan;
using runner::CacheKey;
using runner::EvalCache;
using runner::kKeyBytes;
using runner::kLogits;
using runner::kPlaneFloats;
using runner::kValues;

// A plain int without a lock, so check() belongs on the main thread; many_threads keeps tallies
// per thread and checks them after joining.
int failures = 0;

// A failed check is counted and the run goes on, so one run can report several failures.
void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAIL %s\n", what);
    ++failures;
  }
}

// Planes with the bits of `seed` spread over them (each value 0 or 1).
std::vector<float> planes_for(std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<float> p(kPlaneFloats);
  // Two random bits must both be zero, so about one value in four is 1.0f. Only 0.0f and 1.0f
  // occur, which keeps the planes packable.
  for (float& v : p) v = (gen() & 3) == 0 ? 1.0f : 0.0f;
  return p;
}

CacheKey key_for(std::uint64_t seed) {
  CacheKey key;
  const auto p = planes_for(seed);
  // Planes from planes_for hold only zeros and ones, so a refusal here would leave the later
  // checks without a usable key; the run stops at once.
  if (!runner::pack_planes(p.data(), key)) std::abort();
  return key;
}

// A "network": the reply is a function of the key's bits.
void reply_for(const CacheKey& key, float* logits, float* values) {
  // The key bytes repeat after kKeyBytes logits; the 0.001f * i term still sets the repeats apart,
  // so a shifted copy shows.
  for (std::size_t i = 0; i < kLogits; ++i) logits[i] = static_cast<float>(key.bits[i % kKeyBytes]) + 0.001f * i;
  // A byte over 256 stays below 1, so values[k] lies in [k, k + 1) and swapped slots cannot match.
  for (std::size_t k = 0; k < kValues; ++k) values[k] = static_cast<float>(key.bits[k]) / 256.0f + k;
}

bool reply_is(const CacheKey& key, const float* logits, const float* values) {
  float l[kLogits], v[kValues];
  reply_for(key, l, v);
  // Comparing bytes is sound because the expected floats are recomputed by the same function from
  // the same key; no tolerance is needed.
  return std::memcmp(l, logits, sizeof l) == 0 && std::memcmp(v, values, sizeof v) == 0;
}

void packing_is_exact() {
  std::vector<float> p(kPlaneFloats, 0.0f);
  // Index 0 is bit 0 of byte 0, 9 is bit 1 of byte 1 (value 2), and 1999 = 249 * 8 + 7 is bit 7 of
  // byte 249 (0x80).
  p[0] = p[9] = p[1999] = 1.0f;
  CacheKey key;
  check(runner::pack_planes(p.data(), key), "0/1 planes pack");
  check(key.bits[0] == 1 && key.bits[1] == 2 && key.bits[249] == 0x80, "bit order: value i*8+j is bit j of byte i");
  int set = 0;
  for (auto b : key.bits) set += __builtin_popcount(b);
  check(set == 3, "exactly the ones are set");
  // -0.0f compares equal to 0.0f, so a packer testing with == alone would wrongly accept it.
  for (float bad : {0.5f, -0.0f, std::nanf(""), 2.0f, -1.0f}) {
    auto q = p;
    q[1234] = bad;
    check(!runner::pack_planes(q.data(), key), "a value other than +0.0 or 1.0 is not cacheable");
  }
  CacheKey a = key_for(1), b = key_for(1), c = key_for(2);
  check(a.hash == b.hash && a.bits == b.bits, "same planes, same key");
  check(a.hash != c.hash, "different planes, different hash");
}

void hit_returns_the_stored_reply() {
  EvalCache cache(1 << 20);
  CacheKey a = key_for(10), b = key_for(11);
  float l[kLogits], v[kValues];
  check(!cache.find(a, l, v), "empty cache misses");
  reply_for(a, l, v);
  cache.insert(a, l, v);
  // Fresh zeroed buffers, since l and v already hold the expected reply and would hide a find that
  // wrote nothing.
  float l2[kLogits] = {}, v2[kValues] = {};
  check(cache.find(a, l2, v2) && reply_is(a, l2, v2), "hit gives the inserted reply");
  check(!cache.find(b, l2, v2), "another key misses");
  // One bit apart.
  CacheKey near = a;
  near.bits[100] ^= 0x10;
  // The hash is recomputed to keep the altered key consistent, as a real request one bit away
  // would be.
  near.hash = runner::hash_key_bits(near.bits.data());
  check(!cache.find(near, l2, v2), "a key one bit apart misses");
  // The same hash with other bits: only the full comparison tells them apart.
  CacheKey forged = b;
  forged.hash = a.hash;
  check(!cache.find(forged, l2, v2), "equal hash, different bits: a miss");
  const auto st = cache.stats();
  // The five lookups are the empty-cache one, a, b, near and forged; only a hits.
  check(st.lookups == 5 && st.hits == 1 && st.inserts == 1, "counters");
}

void bounded_by_the_budget_and_first_in_first_out() {
  const std::size_t entries = 256;  // a power of two: the bucket heads take no rounding
  // One shard makes the eviction order hold across all keys, which the oldest/newest checks below
  // rely on.
  EvalCache cache(entries * EvalCache::kEntryBytes, 1);
  check(cache.capacity() == entries && cache.shard_count() == 1, "capacity from the budget");
  float l[kLogits], v[kValues];
  // 768 distinct keys go into 256 places: 512 are evicted, leaving s = 512 to 767.
  for (std::uint64_t s = 0; s < 3 * entries; ++s) {
    CacheKey k = key_for(1000 + s);
    reply_for(k, l, v);
    cache.insert(k, l, v);
    check(cache.size() <= entries, "never more entries than the capacity");
  }
  check(cache.size() == entries, "full");
  check(cache.stats().evictions == 2 * entries, "one eviction per insertion into a full cache");
  bool oldest_gone = true, newest_kept = true;
  for (std::uint64_t s = 0; s < 3 * entries; ++s) {
    CacheKey k = key_for(1000 + s);
    const bool hit = cache.find(k, l, v);
    if (s < 2 * entries && hit) oldest_gone = false;
    if (s >= 2 * entries && !(hit && reply_is(k, l, v))) newest_kept = false;
  }
  check(oldest_gone, "the oldest entries were evicted");
  check(newest_kept, "the newest entries are held with their replies");
  cache.clear();
  check(cache.size() == 0, "clear empties");
  // This is the last key inserted, held until clear(), so a miss here comes from clearing and not
  // from eviction.
  check(!cache.find(key_for(1000 + 3 * entries - 1), l, v), "nothing found after clear");

  for (std::size_t budget : {std::size_t{64} << 20, std::size_t{1} << 20, std::size_t{256} << 20, 1234567ul}) {
    EvalCache sized(budget);
    const std::size_t per_shard = sized.capacity() / sized.shard_count();
    // Four bytes of each kEntryBytes are set aside for bucket heads, which are counted separately
    // because their number per shard rounds up to a power of two: 1000 entries would need 1024
    // heads, or 4096 bytes.
    const std::size_t used = sized.capacity() * (EvalCache::kEntryBytes - 4) +
                             sized.shard_count() * std::bit_ceil(per_shard) * 4;
    check(used <= budget && used > budget * 0.7, "entries and buckets stay within the budget and use most of it");
  }
  EvalCache tiny(EvalCache::kEntryBytes * 8);
  check(tiny.capacity() == 8 && tiny.shard_count() == 1, "a small budget gives one shard");
}

void disabled_cache() {
  EvalCache off(0);
  float l[kLogits], v[kValues];
  CacheKey k = key_for(5);
  reply_for(k, l, v);
  off.insert(k, l, v);
  check(!off.enabled() && off.capacity() == 0 && !off.find(k, l, v), "budget 0: nothing is kept");
  // One byte short of a single entry, the largest budget that must still disable the cache.
  EvalCache below(EvalCache::kEntryBytes - 1);
  check(!below.enabled(), "a budget below one entry disables");
}

void many_threads() {
  // A small cache under constant eviction: every hit must still be a whole,
  // correct reply (no torn copies, no entry of another key).
  EvalCache cache(2000 * EvalCache::kEntryBytes, 16);
  // 5000 keys compete for about 2000 places, so threads keep missing, inserting and evicting while
  // others read.
  std::vector<CacheKey> keys;
  for (std::uint64_t s = 0; s < 5000; ++s) keys.push_back(key_for(50'000 + s));
  // Each thread writes only its own element, so the tallies need no lock; they are summed after
  // the joins.
  std::vector<int> bad(8, 0), hits(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads run; the rest
    // outlives the threads through the joins below.
    threads.emplace_back([&, t] {
      std::mt19937 gen(t);
      float l[kLogits], v[kValues];
      for (int i = 0; i < 40'000; ++i) {
        const CacheKey& k = keys[gen() % keys.size()];
        if (cache.find(k, l, v)) {
          ++hits[t];
          if (!reply_is(k, l, v)) ++bad[t];
        } else {
          // Threads that miss the same key together insert identical replies, so whichever insert
          // wins, a later hit can be checked against the key alone.
          reply_for(k, l, v);
          cache.insert(k, l, v);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int total_bad = 0, total_hits = 0;
  for (int t = 0; t < 8; ++t) total_bad += bad[t], total_hits += hits[t];
  check(total_bad == 0, "every concurrent hit is the key's own reply");
  check(total_hits > 0 && cache.size() <= cache.capacity(), "concurrent hits within the capacity");
}

void a_batch_through_the_cache() {
  EvalCache cache(1 << 20);
  // Rows: A, B, A, C(not cacheable), D, B, D(cached beforehand).
  const std::uint64_t seeds[] = {1, 2, 1, 3, 4, 2, 4};
  const std::size_t rows = 7;
  std::vector<float> planes(rows * kPlaneFloats);
  for (std::size_t r = 0; r < rows; ++r) {
    const auto p = planes_for(seeds[r]);
    std::copy(p.begin(), p.end(), planes.begin() + r * kPlaneFloats);
  }
  planes[3 * kPlaneFloats + 17] = 0.5f;  // row 3 is not cacheable
  float l[kLogits], v[kValues];
  // Storing seed 4 beforehand turns rows 4 and 6 into hits.
  reply_for(key_for(4), l, v);
  cache.insert(key_for(4), l, v);

  // reply_for never gives a negative number, so a row left unfilled keeps -7 and fails the
  // comparison.
  std::vector<float> logits(rows * kLogits, -7.0f), values(rows * kValues, -7.0f);
  BatchPlan plan = runner::plan_batch(cache, planes.data(), rows, logits.data(), values.data());
  // Rows 4 and 6 hit; rows 2 and 5 repeat rows 0 and 1, leaving 0, 1 and 3 for the network.
  check(plan.hits == 2 && plan.duplicates == 2, "two rows from the cache, two duplicates");
  check((plan.need == std::vector<std::int32_t>{0, 1, 3}), "each distinct uncached request once, ascending");
  check(plan.need_cacheable == std::vector<std::uint8_t>({1, 1, 0}), "the odd row is not stored");

  // The network answers the needed rows; row 3 gets its own made-up reply.
  std::vector<float> net_l(plan.need.size() * kLogits), net_v(plan.need.size() * kValues);
  for (std::size_t k = 0; k < plan.need.size(); ++k) {
    reply_for(plan.need_keys[k], &net_l[k * kLogits], &net_v[k * kValues]);
    // reply_for keeps the first value below 1, so 42 can only have come from this row's own
    // network answer.
    if (!plan.need_cacheable[k]) net_v[k * kValues] = 42.0f;
  }
  // Takes the network's replies in the order of plan.need, and must also fill the duplicate rows 2
  // and 5, which the network never saw.
  runner::complete_batch(cache, plan, net_l.data(), net_v.data(), logits.data(), values.data());
  bool right = true;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r == 3) {
      right &= values[r * kValues] == 42.0f;
      continue;
    }
    right &= reply_is(key_for(seeds[r]), &logits[r * kLogits], &values[r * kValues]);
  }
  check(right, "every row gets its own request's reply");
  // Seeds 1 and 2 join the seed 4 entry stored beforehand; row 3 adds nothing.
  check(cache.size() == 3, "the two new distinct cacheable rows were stored");

  BatchPlan again = runner::plan_batch(cache, planes.data(), rows, logits.data(), values.data());
  // The former duplicates now find stored replies and count as hits, giving six.
  check(again.hits == 6 && (again.need == std::vector<std::int32_t>{3}), "a repeat batch needs only the odd row");

  EvalCache off(0);
  BatchPlan plain = runner::plan_batch(off, planes.data(), rows, logits.data(), values.data());
  // With the cache off, repeated rows are not merged either, so all seven are needed.
  check(plain.need.size() == rows && plain.hits == 0 && plain.duplicates == 0, "cache off: every row evaluated");
}

}  // namespace

// Each test builds its own caches, so their order does not matter; a nonzero exit status reports
// failure to the caller.
int main() {
  packing_is_exact();
  hit_returns_the_stored_reply();
  bounded_by_the_budget_and_first_in_first_out();
  disabled_cache();
  many_threads();
  a_batch_through_the_cache();
  if (failures) {
    std::printf("%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("eval cache: all checks passed\n");
  return 0;
}
