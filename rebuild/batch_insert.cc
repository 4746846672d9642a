// rebuild/batch_insert.cc: the batch sort and the insertion of a sorted batch with ADDKEY.
// The sort's sequence of exchanges is part of the system's behaviour: in an index without
// duplicates it decides which of two equal keys reaches ADDKEY first and so which record keeps
// its key. The partition below therefore makes exactly the comparisons and exchanges described
// in its comments; only the recursion is replaced by a loop over a small array of pending
// sub-ranges, which gives the same exchanges because the two sub-ranges of a partition are
// disjoint.
#include "rebuild/batch_insert.h"

#include <cstring>

#include "btree/add_key.h"
#include "files/console.h"
#include "keys/compare.h"
#include "keys/key_sign.h"

namespace qv {

namespace {

// A progress mark "i" every this many keys of a load.
constexpr std::uint16_t kProgressInterval = 128;

// Largest batch: key length 0 gives 32760 / 6 - 1 slots.
constexpr std::int32_t kMaxSlots = kWorkAreaSize / 6 - 1;
// Pending sub-ranges. Of two sub-ranges the larger is kept and the smaller sorted first, and the
// smaller is less than half its parent range; every range kept above a kept range lies within
// that smaller part, so the d-th kept range comes from a range of fewer than kMaxSlots / 2^d
// keys: the array never holds more than log2(kMaxSlots) + 1 < 14 ranges.
constexpr int kPendingDepth = 16;
static_assert((std::int32_t{1} << kPendingDepth) > kMaxSlots);

struct Range {
  std::int32_t lo;
  std::int32_t hi;
};

// Places of a batch (kMaxSlots slots at most), one leading word each.
constexpr std::int32_t kMaxPlaces = kMaxSlots + 1;

class Sorter {
 public:
  // `words` is room for a leading word per place, scratch of the caller's.
  Sorter(Engine& e, BatchArea& area, const KeyRule& rule, std::uint64_t* words)
      : e_(e), area_(area), rule_(rule), words_(words) {}

  void run(std::int32_t lo, std::int32_t hi) {
    // The leading words follow the slots through every exchange, so most comparisons read one
    // number per key, in place order, instead of the key bytes behind the slot.
    use_words_ = rule_.order != CompareRule::kNone && lo >= 0 && hi < kMaxPlaces;
    if (use_words_) {
      const bool forward = rule_.order == CompareRule::kForward;
      const int length = rule_.length > 0 ? rule_.length : 0;
      for (std::int32_t x = lo; x <= hi; ++x) words_[x] = leading_word(key_at(x), length, forward);
    }
    Range pending[kPendingDepth];
    int depth = 0;
    for (;;) {
      Range left{0, -1};
      Range right{0, -1};
      if (lo < hi) partition(lo, hi, left, right);
      const std::int32_t left_size = left.hi - left.lo + 1;
      const std::int32_t right_size = right.hi - right.lo + 1;
      if (left_size > 0 && right_size > 0) {
        // Invariant: depth < kPendingDepth (see kPendingDepth).
        const bool left_smaller = left_size <= right_size;
        pending[depth++] = left_smaller ? right : left;
        const Range next = left_smaller ? left : right;
        lo = next.lo;
        hi = next.hi;
      } else if (left_size > 0) {
        lo = left.lo;
        hi = left.hi;
      } else if (right_size > 0) {
        lo = right.lo;
        hi = right.hi;
      } else {
        if (depth == 0) return;
        const Range next = pending[--depth];
        lo = next.lo;
        hi = next.hi;
      }
    }
  }

 private:
  const std::uint8_t* key_at(std::int32_t x) const {
    return area_.key_at(static_cast<std::int16_t>(x));
  }
  // The sort looks only at the sign of a comparison (keys/key_sign.h). A key type without an
  // order ends the program at the first comparison, as it must.
  int compare(const std::uint8_t* a, const std::uint8_t* b) {
    if (rule_.order == CompareRule::kNone) return compare_keys_or_stop(e_, rule_, a, b);
    return compare_sign(rule_, a, b);
  }
  // The sign of the comparison of the key at place x with `key`, whose leading word is `word`.
  int compare_at(std::int32_t x, const std::uint8_t* key, std::uint64_t word) {
    if (use_words_) {
      const std::uint64_t w = words_[x];
      if (w != word) return w > word ? 1 : -1;
      if (rule_.length <= kKeyWord) return 0;
    }
    return compare(key_at(x), key);
  }
  // Whether place x orders after place y.
  bool after(std::int32_t x, std::int32_t y) {
    if (use_words_) {
      const std::uint64_t wx = words_[x];
      const std::uint64_t wy = words_[y];
      if (wx != wy) return wx > wy;
      if (rule_.length <= kKeyWord) return false;
    }
    return compare(key_at(x), key_at(y)) > 0;
  }
  void exchange(std::int32_t x, std::int32_t y) {
    area_.exchange(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    if (use_words_) {
      const std::uint64_t t = words_[x];
      words_[x] = words_[y];
      words_[y] = t;
    }
  }

  // Partitions lo..hi (lo < hi) around the key at the middle place and returns the sub-ranges
  // still to be sorted (empty when none). Ranges of three keys are finished here.
  void partition(std::int32_t lo, std::int32_t hi, Range& left, Range& right) {
    std::int32_t i = lo;
    std::int32_t j = hi;
    bool left_exchanged = false;
    bool right_exchanged = false;
    // The pivot is the key bytes of the middle slot, taken once: slots move, key bytes do not.
    const std::int32_t middle = lo + (hi - lo) / 2;
    const std::uint8_t* pivot = key_at(middle);
    const std::uint64_t pivot_word = use_words_ ? words_[middle] : 0;

    for (;;) {
      // Each adjacent exchange carries the greatest key met so far along with the left scan,
      // the smallest along with the right scan. The comparison with the pivot comes before the
      // test of i against j.
      while (compare_at(i, pivot, pivot_word) < 0 && i != j) {
        if (i > lo && after(i - 1, i)) {
          exchange(i - 1, i);
          left_exchanged = true;
        }
        ++i;
      }
      while (compare_at(j, pivot, pivot_word) >= 0 && i != j) {
        if (j < hi && after(j, j + 1)) {
          exchange(j, j + 1);
          right_exchanged = true;
        }
        --j;
      }
      if (i == j) break;
      exchange(i, j);
    }

    if (compare_at(j, pivot, pivot_word) < 0) {
      if (i > lo && after(i - 1, i)) {
        exchange(i - 1, i);
        left_exchanged = true;
      }
      // This second exchange leaves the flag as it is.
      if (i - 1 > lo && after(i - 2, i - 1)) exchange(i - 2, i - 1);
    } else if (j < hi && after(j, j + 1)) {
      exchange(j, j + 1);
      right_exchanged = true;
    }

    // Place i - 1 now holds the greatest key of lo..i - 1, so the left sub-range is lo..i - 2;
    // place j the smallest of j..hi, so the right sub-range is j + 1..hi. A scan that needed no
    // exchange found its keys in order already.
    const std::int32_t m_left = i - lo;
    if (m_left > 2 && left_exchanged) {
      if (m_left == 3) {
        if (after(lo, lo + 1)) exchange(lo, lo + 1);
      } else {
        left = Range{lo, i - 2};
      }
    }
    const std::int32_t m_right = hi - j + 1;
    if (m_right > 2 && right_exchanged) {
      if (m_right == 3) {
        if (after(j + 1, j + 2)) exchange(j + 1, j + 2);
      } else {
        right = Range{j + 1, hi};
      }
    }
  }

  Engine& e_;
  BatchArea& area_;
  const KeyRule rule_;  // a key_length of 0 or below compares no byte: all keys are equal
  std::uint64_t* words_;
  bool use_words_ = false;
};

}  // namespace

void sort_batch(Engine& e, BatchArea& area, const KeyRule& rule, std::int16_t lo, std::int16_t hi) {
  std::uint64_t words[kMaxPlaces];
  Sorter(e, area, rule, words).run(lo, hi);
}

Status insert_batch(NodePool& pool, LoadState& load, std::int16_t n, BatchArea& area,
                    std::int16_t batch_number, std::int16_t last_slot) {
  sort_batch(pool.e, area, key_rule_of(pool.e.file_blocks[n].header), 0, last_slot);
  return insert_sorted_batch(pool, load, n, area, batch_number, last_slot);
}

Status insert_sorted_batch(NodePool& pool, LoadState& load, std::int16_t n, const BatchArea& area,
                           std::int16_t batch_number, std::int16_t last_slot) {
  Engine& e = pool.e;
  const KeyRule rule = key_rule_of(e.file_blocks[n].header);
  const std::int16_t kl = area.key_length();

  // The split hint tells ADDKEY that the batch continues in ascending order: every key offered
  // before in this load lies at or below the batch's smallest key. The first batch of a load
  // always does, and restarts the load's state.
  std::int16_t hint = 1;
  if (batch_number == 1) {
    load.progress_count = 0;
  } else if (compare_keys_or_stop(e, rule, load.highest_key, area.key_at(0)) > 0) {
    hint = 0;
  }
  if (batch_number == 1 ||
      compare_keys_or_stop(e, rule, load.highest_key, area.key_at(last_slot)) < 0) {
    std::memcpy(load.highest_key, area.key_at(last_slot), static_cast<std::size_t>(kl));
  }

  // Ascending keys: each descent starts where the last one shows the key belongs.
  DescentFinger finger;
  for (std::int16_t x = 0; x <= last_slot; ++x) {
    const std::int16_t s = area.order(x);
    const std::uint8_t* key = area.key(s);
    const Status rc = add_key(pool, n, key, area.position(s), hint, &finger);
    if (rc == DUPLICATE_KEY_ERR) {
      // The key is printed raw, byte for byte (a zero byte included), then in hexadecimal.
      print(e, "\nDuplicate key rejected for record key ");
      for (std::int16_t j = 0; j < kl; ++j) print(e, "%c", key[j]);
      print(e, " [");
      for (std::int16_t j = 0; j < kl; ++j) print(e, "%02x", key[j]);
      print(e, "]\n");
      ++load.rejected_count;
      if (e.events != nullptr) {
        const FileControlBlock& index = e.file_blocks[n];
        e.events->duplicate_rejected(host_block(e.file_blocks[n]).file_name,
                                     index.header.member_number(), key, kl, area.position(s));
      }
    } else if (rc != kOk) {
      print(e, "\nADDKEY terminating with code %d", rc);
      return set_rebuild_error(e, rc, n);
    }
    // 65536 is a multiple of 128, so the marks stay regular when the count wraps.
    load.progress_count = static_cast<std::uint16_t>(load.progress_count + 1);
    if (load.progress_count % kProgressInterval == 0) print(e, "i");
  }
  print(e, " B%d ", batch_number);
  return kOk;
}

}  // namespace qv
