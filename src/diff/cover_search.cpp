#include "diff/cover_search.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/match_length.h"

namespace zelta_private {

// Signed, because distances between old and new positions can be negative.
typedef int64_t TInt;

// Counts 7-bit groups: 0 to 127 take 1 byte, 300 takes 2. Values of 2^56 and above are set at 9,
// where counting groups could give 10.
size_t uintCost(uint64_t u) {
    if ((u >> 56) != 0) return 9;
    size_t n = 1;
    while (u >= 0x80) {
        u >>= 7;
        ++n;
    }
    return n;
}

size_t intCost(int64_t v) {
    // Negated as unsigned, since the most negative value has no positive counterpart in int64_t.
    const uint64_t a = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    // Keeps the doubling below within 56 bits. Doubling leaves a bit for the sign: 63 becomes 126
    // and costs 1 byte, -64 becomes 128 and costs 2.
    if ((a >> 55) != 0) return 9;
    return uintCost(a * 2);
}

// An estimate for the search, measured from the start of the last cover, whereas TCoversStream
// codes from its end. From {100, 200} to {130, 500} with length 40 it is 1 for the old step of 30,
// 1 for the length and 2 for the new step of 300, so 4. The new step is unsigned and expects cover
// not to lie before last.
size_t coverCtrlCost(const zmend_TCover& cover, const zmend_TCover& last) {
    return intCost((TInt)cover.oldPos - (TInt)last.oldPos) + uintCost(cover.length) +
           uintCost(cover.newPos - last.newPos);
}

// The density of equal bytes (kRatioScale for all equal) that lets a cover
// grow into its neighbourhood: higher for a stricter score, within bounds.
const TInt kRatioScale = 1024;
const uint64_t kExtendRatioPerScore = 36;
const uint64_t kExtendRatioBase = 254;
const uint64_t kMinExtendRatio = 200;
const uint64_t kMaxExtendRatio = 800;

uint64_t extendRatioOf(int minMatchScore) {
    const uint64_t r = (uint64_t)((TInt)minMatchScore * (TInt)kExtendRatioPerScore + (TInt)kExtendRatioBase);
    return r < kMinExtendRatio ? kMinExtendRatio : (r > kMaxExtendRatio ? kMaxExtendRatio : r);
}

namespace {

// A cover seen as signed values, as the search computes with it.
struct TCover {
    TInt oldPos;
    TInt newPos;
    TInt length;

    TCover() : oldPos(0), newPos(0), length(0) {}
    TCover(TInt o, TInt n, TInt l) : oldPos(o), newPos(n), length(l) {}
    explicit TCover(const zmend_TCover& c) : oldPos((TInt)c.oldPos), newPos((TInt)c.newPos), length((TInt)c.length) {}
    operator zmend_TCover() const { return zmend_TCover{(uint64_t)oldPos, (uint64_t)newPos, (uint64_t)length}; }

    // Covers on one diagonal have a gap of the same length in old and new data, so a single cover
    // can span both.
    bool isCollinear(const TCover& next) const { return oldPos - newPos == next.oldPos - next.newPos; }
    // Reach the end of a collinear cover further on.
    void Link(const TCover& next) {
        zmend_assert(isCollinear(next));
        zmend_assert(oldPos<=next.oldPos);
        // Bytes in the gap become covered even if they differ: {10, 20, 5} linked to {18, 28, 4}
        // gets length 18 - 10 + 4 = 12, with 3 gap bytes inside.
        length = next.oldPos - oldPos + next.length;
    }
};

inline size_t ctrlCost(const TCover& cover, const TCover& last) {
    return coverCtrlCost((zmend_TCover)cover, (zmend_TCover)last);
}

// A negative or zero maxLen gives 0; cast to size_t, a negative one would become an enormous
// length.
inline TInt equalLength(const unsigned char* a, const unsigned char* b, TInt maxLen) {
    return maxLen > 0 ? (TInt)getEqualLength(a, b, (size_t)maxLen) : 0;
}

// What a research allows a search of one stretch to produce.
struct TSearchLimit {
    // Asked before a piece is kept or grown; clip, clipLeave and clipFrontLeave wrap its two
    // calls.
    ICoverLimiter* limiter;
    TInt newPos;
    TInt newEnd;
    // The old range the researched stretch is copied from now. Candidates starting in it are
    // passed over, or the search would find the same cover again.
    TInt excludeOldPos;
    TInt excludeOldEnd;
    // Both models belong to the researcher and carry over from one research to the next.
    TCompressDetect* nocover;
    TCompressDetect* cover;
    // The cover that control costs are first measured from when select runs on the stretch.
    TCover lastCover;
    int maxDepth;

    bool clip(TInt oldPos, TInt newPos_, TInt length) const {
        const zmend_TCover c = TCover(oldPos, newPos_, length);
        return limiter->clipCover(limiter, &c, nullptr);
    }
    // How many leading bytes of the cover may be kept; 0 when it is refused.
    TInt clipLeave(TInt oldPos, TInt newPos_, TInt length) const {
        const zmend_TCover c = TCover(oldPos, newPos_, length);
        // Starts at the full length, so a limiter that leaves it alone keeps the whole cover.
        uint64_t leave = (uint64_t)length;
        if (!limiter->clipCover(limiter, &c, &leave)) return 0;
        return (TInt)leave;
    }
    TInt clipFrontLeave(TInt oldPos, TInt newPos_, TInt length) const {
        const zmend_TCover c = TCover(oldPos, newPos_, length);
        uint64_t leave = (uint64_t)length;
        limiter->clipCoverFront(limiter, &c, &leave);
        return (TInt)leave;
    }
};

// Candidate comparisons of a research stop here; a candidate that reaches it
// is measured again in full only once it is accepted.
const TInt kLimitedMatchLen = 1041;
const TInt kLimitedSkipStep = 520;
const TInt kMaxLinkSpace = 511;
const TInt kMaxSameCount = 0x3FFFFFFFFFFFFD;  // same * kRatioScale must not overflow
// Distances count from this far, so that the first few equal bytes alone
// never make a high density.
const TInt kDistanceBias = 5;
// A stretch shorter than this never extends a cover.
const TInt kMinExtendLength = 3;
// A match must be longer than this to become a cover.
const TInt kShortestMatch = 4;
// Suffix-array neighbours of the lower bound compared when no limit says
// otherwise: the nearest above and below.
const int kDefaultDepth = 2;
// A cover saves something only when its length exceeds its coding cost by more than this.
const TInt kMinCoverGain = 1;

// Density of equal bytes met while walking away from a cover: the best
// same * kRatioScale / (distance + kDistanceBias) so far and the stretch that
// reached it (ties take the longer stretch).
struct TExtendScore {
    TInt same = 0;
    TInt best = 0;
    TInt bestLen = 0;

    // Counts an equal byte at distance k; false once the count is full.
    bool addEqual(TInt k) {
        if (same > kMaxSameCount) return false;
        ++same;
        const TInt r = same * kRatioScale / (k + kDistanceBias);
        if (r >= best) {
            best = r;
            bestLen = k + 1;
        }
        return true;
    }
    bool accepts(TInt ratio) const { return best >= ratio && bestLen >= kMinExtendLength; }
};

// The search tells its hook where it is every this many steps (of the
// search, or over the covers when they are extended and selected): steps
// cost from nanoseconds to a few microseconds, positions tell nothing of
// time, as some stretches of new data take far longer than others.
const size_t kStepsPerReport = 64;

// How many suffix-array neighbours on each side of a match are looked at
// for an equally long one nearer the expected diagonal: 8 to 128 gave diffs
// 0.3 to 2.6% smaller on all but one of seven pairs of the benchmark (CSS:
// 0.5% smaller at 8, 1.7% larger at 32 and 128); 32 did best on the rest.
const int kNearCandidates = 32;

// What the search learns at one new position from the suffix array alone:
// the lower bound (negative when the filter rules the key out) and the
// longest of its nearest neighbours.
struct TProbe {
    TInt pos = -1;
    TInt idx = -1;
    TInt bestLen = kShortestMatch;
    TInt bestOld = -1;
};

class TProbeAhead;

class TCoverSearch {
public:
    TCoverSearch(const TDiffData& diff, const TSuffixString& sstring, int minMatchScore, bool canExtendCover,
                 TCoverCostModels* costModels, size_t threads = 1)
        : m_threads(threads),
          m_progress(diff.progress),
          m_new(diff.newData),
          m_old(diff.oldData),
          m_newSize((TInt)diff.newSize()),
          m_oldSize((TInt)diff.oldSize()),
          m_sstring(sstring),
          m_minMatchScore(minMatchScore),
          m_canExtendCover(canExtendCover),
          m_costModels(costModels),
          m_preferNearMatches(diff.preferNearMatches) {}

    // Searches [limit->newPos, limit->newEnd) (all new data without limit),
    // appends to covers and keeps the good ones of covers[coverBegin..].
    void searchAndSelect(TOutputCovers& covers, size_t coverBegin, const TSearchLimit* limit) {
        search(covers, coverBegin, limit);
        if (covers.size() == coverBegin) return;
        if (m_canExtendCover) {
            const TInt ratio = (TInt)extendRatioOf(m_minMatchScore);
            // Grown before the selection, so that covers are judged at their full worth, and once
            // more after it, because dropped covers leave room for their neighbours to grow into.
            extend(covers, coverBegin, limit, ratio);
            select(covers, coverBegin, limit);
            extend(covers, coverBegin, limit, ratio);
        } else {
            // Without extension covers are neither grown nor joined, just weighed.
            select(covers, coverBegin, limit);
        }
    }

    // The whole search's look-up at newPos: a function of newPos alone, so
    // any thread may make it ahead of the walk.
    void probe(TInt newPos, TProbe& found) const;
    TInt newSize() const { return m_newSize; }
    // Where the whole search goes on after taking cur with last the cover
    // before it (empty at first), last becoming the cover it then ends with.
    TInt stepPast(TCover& last, const TCover& cur) const {
        if (!(m_canExtendCover && last.length > 0 && tryLinkExtend(last, cur, nullptr))) last = cur;
        return std::max(cur.newPos + 1, last.newPos + last.length);
    }

private:
    void search(TOutputCovers& covers, size_t coverBegin, const TSearchLimit* limit);
    void candidates(TInt newPos, TInt newEnd, const TSearchLimit* limit, int depth, TProbe& found,
                    TInt& failStep) const;
    bool tryLinkExtend(TCover& last, const TCover& cur, const TSearchLimit* limit) const;
    void extend(TOutputCovers& covers, size_t coverBegin, const TSearchLimit* limit, TInt ratio) const;
    void select(TOutputCovers& covers, size_t coverBegin, const TSearchLimit* limit) const;
    // Counts a step of the whole search (not of a limited one) and reports
    // now and then; throws once the hook says stop.
    void step(const TSearchLimit* limit, TInt newPos) const {
        if (!m_progress || limit || (++m_steps % kStepsPerReport) != 0) return;
        if (!m_progress->report(m_progress, zmend_kStageMatching, (zmend_StreamPos_t)newPos,
                                (zmend_StreamPos_t)m_newSize))
            throw std::runtime_error(zmend_kWorkStopped);
    }

    const size_t m_threads;
    zmend_TProgress* m_progress;
    mutable size_t m_steps = 0;
    const unsigned char* m_new;
    const unsigned char* m_old;
    TInt m_newSize;
    TInt m_oldSize;
    const TSuffixString& m_sstring;
    int m_minMatchScore;
    bool m_canExtendCover;
    TCoverCostModels* m_costModels;
    const bool m_preferNearMatches;
};

// The look-ups of the whole search made by helper threads ahead of it. Each
// helper takes the next block of new positions and walks it as the search
// would (on past a match, else a byte further), keeping what it finds; the
// search takes a look-up from there when it reaches the same position and
// makes any other itself. Its covers are therefore those of one thread. A
// block's look-ups take at most 32 bytes a position, and at most kSlotsPerHelper
// blocks a helper are held at once.
class TProbeAhead {
public:
    static constexpr TInt kBlockSize = (TInt)1 << 16;
    static constexpr size_t kSlotsPerHelper = 4;

    TProbeAhead(const TCoverSearch& search, size_t helpers)
        : m_search(search),
          m_blockCount((search.newSize() + kBlockSize - 1) / kBlockSize),
          m_slots(helpers * kSlotsPerHelper) {
        for (size_t i = 0; i < helpers; ++i) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had: those started do the work
            }
        }
    }
    ~TProbeAhead() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_stopped.store(true, std::memory_order_relaxed);
        m_cond.notify_all();
        for (std::thread& t : m_threads) t.join();
    }
    bool running() const { return !m_threads.empty(); }

    // The look-up at pos when a helper made it. Positions are asked in
    // increasing order.
    bool take(TInt pos, TProbe& found) {
        const TInt block = pos / kBlockSize;
        if (block != m_block) {
            std::unique_lock<std::mutex> g(m_lock);
            m_firstHeld = block;
            if (m_nextClaim < block) m_nextClaim = block;
            m_cond.notify_all();
            TSlot& slot = slotOf(block);
            m_cond.wait(g, [&] { return slot.block == block && !slot.busy; });
            m_block = block;
            m_cursor = 0;
        }
        const std::vector<TProbe>& probes = slotOf(block).probes;
        while (m_cursor < probes.size() && probes[m_cursor].pos < pos) ++m_cursor;
        if (m_cursor == probes.size() || probes[m_cursor].pos != pos) return false;
        found = probes[m_cursor];
        return true;
    }

private:
    struct TSlot {
        TInt block = -1;
        bool busy = false;
        std::vector<TProbe> probes;
    };
    TSlot& slotOf(TInt block) { return m_slots[(size_t)block % m_slots.size()]; }

    void work() {
        const TInt kMinKey = (TInt)TSuffixString::kMinStrLen;
        for (;;) {
            TInt block;
            TSlot* slot;
            {
                std::unique_lock<std::mutex> g(m_lock);
                m_cond.wait(g, [&] {
                    return m_stop || m_nextClaim >= m_blockCount ||
                           (m_nextClaim < m_firstHeld + (TInt)m_slots.size() && !slotOf(m_nextClaim).busy);
                });
                if (m_stop || m_nextClaim >= m_blockCount) return;
                block = m_nextClaim++;
                slot = &slotOf(block);
                slot->busy = true;
            }
            slot->probes.clear();
            try {
                const TInt end = std::min((block + 1) * kBlockSize, m_search.newSize() - kMinKey + 1);
                // The search's own steps, from an empty last cover at the
                // block's start: once both walks meet a position they go on
                // alike (but where the search prefers nearer matches).
                TCover last;
                for (TInt pos = block * kBlockSize; pos < end;) {
                    if (m_stopped.load(std::memory_order_relaxed)) break;
                    TProbe found;
                    m_search.probe(pos, found);
                    slot->probes.push_back(found);
                    const TCover cur(found.bestOld, pos, found.bestLen);
                    if (found.idx < 0 || found.bestLen <= kShortestMatch ||
                        found.bestLen - (TInt)ctrlCost(cur, last) <= kMinCoverGain) {
                        ++pos;
                    } else {
                        pos = m_search.stepPast(last, cur);
                    }
                }
            } catch (...) {
                // What was found stays usable; the search makes the rest.
            }
            {
                std::lock_guard<std::mutex> g(m_lock);
                slot->block = block;
                slot->busy = false;
            }
            m_cond.notify_all();
        }
    }

    const TCoverSearch& m_search;
    const TInt m_blockCount;
    std::vector<TSlot> m_slots;
    std::vector<std::thread> m_threads;
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_stop = false;
    std::atomic<bool> m_stopped{false};
    TInt m_nextClaim = 0;
    TInt m_firstHeld = 0;
    // Read by the search alone.
    TInt m_block = -1;
    size_t m_cursor = 0;
};

// Below this much new data one thread searches: helpers would cost more
// than they save.
const TInt kMinThreadedSearch = (TInt)1 << 20;

void TCoverSearch::search(TOutputCovers& covers, size_t coverBegin, const TSearchLimit* limit) {
    if (m_oldSize == 0) return;
    TInt newPos = limit ? limit->newPos : 0;
    const TInt newEnd = limit ? limit->newEnd : m_newSize;
    const TInt kMinKey = (TInt)TSuffixString::kMinStrLen;
    if (newEnd - newPos <= kMinKey) return;
    const TInt saSize = (TInt)m_sstring.SASize();
    std::unique_ptr<TProbeAhead> ahead;
    if (!limit && m_threads > 1 && m_newSize >= kMinThreadedSearch) {
        ahead.reset(new TProbeAhead(*this, m_threads - 1));
        if (!ahead->running()) ahead.reset();
    }
    TCover last;
    while (newPos <= newEnd - kMinKey) {
        step(limit, newPos);
        TInt failStep = 1;
        TProbe found;
        if (!(ahead && ahead->take(newPos, found))) {
            if (!limit) {
                probe(newPos, found);
            } else {
                found.idx = m_sstring.lower_bound(m_new + newPos, m_new + newEnd);
                if (found.idx >= 0 && limit->maxDepth >= 1)
                    candidates(newPos, newEnd, limit, limit->maxDepth, found, failStep);
            }
        }
        const TInt idx = found.idx;
        if (idx < 0 || (limit && limit->maxDepth < 1)) {
            ++newPos;
            continue;
        }
        TInt bestLen = found.bestLen;
        TInt bestOld = found.bestOld;
        if (m_preferNearMatches && !limit && bestLen > kShortestMatch) {
            // Of the old places that match as long, the one nearest where the
            // last cover's diagonal points (at first, where the new position
            // would fall in the old data): short strings of code and text
            // recur all over the old data, and the place nearby is the one
            // whose neighbourhood matches on, so its cover grows and links.
            const TInt expect = last.length > 0 ? newPos + (last.oldPos - last.newPos)
                                                : (TInt)((double)newPos * m_oldSize / (m_newSize ? m_newSize : 1));
            TInt bestDist = bestOld > expect ? bestOld - expect : expect - bestOld;
            for (int side = 0; side < 2; ++side) {
                for (int k = 0; k < kNearCandidates; ++k) {
                    const TInt ci = side == 0 ? idx + k : idx - 1 - k;
                    if (ci < 0 || ci >= saSize) break;
                    const TInt p = m_sstring.SA((size_t)ci);
                    if (p == bestOld) continue;
                    const TInt maxEq = std::min(newEnd - newPos, m_oldSize - p);
                    if (maxEq < bestLen) continue;
                    if (memcmp(m_new + newPos, m_old + p, (size_t)bestLen) != 0) break;
                    const TInt dist = p > expect ? p - expect : expect - p;
                    if (dist < bestDist) {
                        bestDist = dist;
                        bestOld = p;
                    }
                }
            }
        }
        if (bestLen <= kShortestMatch) {
            newPos += failStep;
            continue;
        }
        const TCover cur(bestOld, newPos, bestLen);
        if (bestLen - (TInt)ctrlCost(cur, last) <= kMinCoverGain) {
            ++newPos;
            continue;
        }
        bool linked = false;
        if (m_canExtendCover && last.length > 0) linked = tryLinkExtend(last, cur, limit);
        if (linked) {
            if (covers.size() > coverBegin)
                covers.back() = last;
            else
                covers.push_back(last);
        } else {
            if (covers.size() > coverBegin && covers.back().length > 0) {
                // A cover followed by one on another diagonal may code cheaper
                // on the new one's diagonal (ties move).
                TCover back(covers.back());
                if (!back.isCollinear(cur)) {
                    const TInt q = back.newPos - newPos + cur.oldPos;
                    if (q >= 0 && q + back.length <= m_oldSize &&
                        (!limit || limit->clip(q, back.newPos, back.length))) {
                        const unsigned char* nb = m_new + back.newPos;
                        if (getRegionRleCost(nb, (size_t)back.length, m_old + back.oldPos) >=
                            getRegionRleCost(nb, (size_t)back.length, m_old + q)) {
                            back.oldPos = q;
                            covers.back() = back;
                        }
                    }
                }
            }
            covers.push_back(cur);
        }
        last = TCover(covers.back());
        newPos = std::max(newPos + 1, last.newPos + last.length);
    }
}

// Compares the depth suffix-array neighbours of found.idx (the nearest above,
// then below, in turn) with new data at newPos and keeps the longest in found.
void TCoverSearch::candidates(TInt newPos, TInt newEnd, const TSearchLimit* limit, int depth, TProbe& found,
                              TInt& failStep) const {
    const TInt idx = found.idx;
    const TInt saSize = (TInt)m_sstring.SASize();
    TInt bestLen = kShortestMatch;
    TInt bestOld = -1;
    bool upperDone = false;
    bool lowerDone = false;
    for (int i = 0; i < depth; ++i) {
        const bool upper = (i & 1) == 0;
        if (upper ? upperDone : lowerDone) continue;
        const TInt ci = upper ? idx + (i + 1) / 2 : idx - (i + 1) / 2;
        if (ci < 0 || ci >= saSize) continue;
        const TInt p = m_sstring.SA((size_t)ci);
        TInt maxEq = std::min(newEnd - newPos, m_oldSize - p);
        if (limit) maxEq = std::min(maxEq, kLimitedMatchLen);
        TInt eq = equalLength(m_new + newPos, m_old + p, maxEq);
        if (limit && limit->excludeOldPos <= p && p < limit->excludeOldEnd) {
            if (eq == kLimitedMatchLen) failStep = kLimitedSkipStep;
            continue;
        }
        if (eq > bestLen) {
            if (limit) {
                TInt leave = limit->clipLeave(p, newPos, eq);
                if (leave <= bestLen) continue;
                if (leave == kLimitedMatchLen) {
                    eq = equalLength(m_new + newPos, m_old + p, std::min(newEnd - newPos, m_oldSize - p));
                    leave = limit->clipLeave(p, newPos, eq);
                }
                bestLen = leave;
            } else {
                bestLen = eq;
            }
            bestOld = p;
        }
        (upper ? upperDone : lowerDone) = true;
        if (upperDone && lowerDone) break;
    }
    found.bestLen = bestLen;
    found.bestOld = bestOld;
}

void TCoverSearch::probe(TInt newPos, TProbe& found) const {
    found.pos = newPos;
    found.idx = m_sstring.lower_bound(m_new + newPos, m_new + m_newSize);
    if (found.idx < 0) return;
    TInt failStep = 1;
    candidates(newPos, m_newSize, nullptr, kDefaultDepth, found, failStep);
}

// Joins cur to last across a gap of at most 511 new bytes: exactly when they
// are collinear, else by stretching last along its own diagonal when cur's
// bytes differ little from the old bytes there.
bool TCoverSearch::tryLinkExtend(TCover& last, const TCover& cur, const TSearchLimit* limit) const {
    // Not negative, because the search has already moved to or past the end of last.
    const TInt linkSpaceLength = cur.newPos - (last.newPos + last.length);
    zmend_assert(linkSpaceLength>=0);
    if (linkSpaceLength > kMaxLinkSpace) return false;
    // The diagonal of last has to reach the end of cur without leaving the old data.
    if (last.oldPos + last.length + linkSpaceLength + cur.length > m_oldSize) return false;
    const bool collinear = last.isCollinear(cur);
    // A collinear join adds just the gap to what was already allowed; otherwise cur's bytes would
    // come from another old place, so they are put to the limiter too.
    if (limit && !limit->clip(last.oldPos + last.length, last.newPos + last.length,
                              linkSpaceLength + (collinear ? 0 : cur.length)))
        return false;
    if (collinear) {
        last.Link(cur);
        return true;
    }
    // Coding cur's bytes as differences on the old diagonal must not cost more than the control
    // data of a separate cover.
    if (getRegionRleCost(m_new + cur.newPos, (size_t)cur.length,
                         m_old + last.oldPos + last.length + linkSpaceLength) > ctrlCost(cur, last))
        return false;
    // Takes the gap and two thirds of cur unseen, then whatever is equal beyond. Lengths 20 and 9
    // with a gap of 6 start from 20 + 6 + 6 = 32.
    TInt L = last.length + linkSpaceLength + cur.length * 2 / 3;
    const TInt maxL = std::min(m_newSize - last.newPos, m_oldSize - last.oldPos);
    L += equalLength(m_new + last.newPos + L, m_old + last.oldPos + L, maxL - L);
    if (limit) {
        L = std::min(L, limit->newEnd - last.newPos);
        const TInt F = last.length + linkSpaceLength + cur.length;
        // The limiter has so far been asked up to F; growth beyond it needs its own answer.
        if (L > F) L = F + limit->clipLeave(last.oldPos + F, last.newPos + F, L - F);
    }
    while (L > 0 && m_new[last.newPos + L - 1] != m_old[last.oldPos + L - 1]) --L;
    // The loop above has made the cover end on an equal byte. If it ends before cur does, the
    // search continues from there and may match the rest again.
    last.length = L;
    return true;
}

// Grows each cover at both ends while the bytes beyond it keep matching at a
// density of at least ratio/1024 (counting 5 bytes of slack).
void TCoverSearch::extend(TOutputCovers& covers, size_t coverBegin, const TSearchLimit* limit, TInt ratio) const {
    // The earliest new byte the cover may grow back to, which is the end of the cover before it
    // after that one has grown. This keeps covers from overlapping and gives a gap to the earlier
    // cover first.
    TInt prevEnd = limit ? limit->newPos : 0;
    const size_t count = covers.size();
    for (size_t i = coverBegin; i < count; ++i) {
        TCover c(covers[i]);
        step(limit, c.newPos);
        // The start of the next cover before its own growth, or the end of the searched stretch.
        TInt nextStart = (i + 1 < count) ? (TInt)covers[i + 1].newPos : (limit ? limit->newEnd : m_newSize);
        if (limit) {
            // The most the front could grow, bounded by the start of the old data and by prevEnd.
            // With prevEnd 90, a cover at new 100 and 4 of 10 bytes left by the limiter, prevEnd
            // becomes 96.
            const TInt g = std::min(c.oldPos, c.newPos - prevEnd);
            if (g >= 1) prevEnd = c.newPos - limit->clipFrontLeave(c.oldPos - g, c.newPos - g, g);
            // The same for the back, lowering nextStart to what the limiter leaves.
            const TInt h = std::min(nextStart - (c.newPos + c.length), m_oldSize - (c.oldPos + c.length));
            if (h >= 1) nextStart = c.newPos + c.length + limit->clipLeave(c.oldPos + c.length, c.newPos + c.length, h);
        }
        if (c.oldPos >= 1) {
            TExtendScore score;
            for (TInt j = 0;; ++j) {
                const TInt np = c.newPos - 1 - j;
                if (np < prevEnd || np >= nextStart || j >= c.oldPos) break;
                // A differing byte does not end the walk; it adds distance without adding to the
                // count, and so lowers the scores that follow.
                if (m_old[c.oldPos - 1 - j] == m_new[np] && !score.addEqual(j)) break;
            }
            if (score.accepts(ratio)) {
                // Start and length change together, so the end and the diagonal stay put.
                c.oldPos -= score.bestLen;
                c.newPos -= score.bestLen;
                c.length += score.bestLen;
            }
        }
        const TInt oldEnd = c.oldPos + c.length;
        const TInt newEnd = c.newPos + c.length;
        // Makes the first comparison below valid: there must be an old byte and a free new byte
        // right behind the cover.
        if (oldEnd < m_oldSize && prevEnd <= newEnd && newEnd < nextStart) {
            TExtendScore score;
            for (TInt k = 0;; ++k) {
                if (m_old[oldEnd + k] == m_new[newEnd + k] && !score.addEqual(k)) break;
                // Checked after the comparison and for the next k, as the guard above has covered
                // k = 0.
                if (oldEnd + k + 1 >= m_oldSize || newEnd + k + 1 >= nextStart) break;
            }
            if (score.accepts(ratio)) c.length += score.bestLen;
        }
        covers[i] = c;
        prevEnd = c.newPos + c.length;
    }
}

// Keeps, in place and in order, the covers that save at least minMatchScore
// bytes against leaving their bytes uncovered; collinear neighbours close
// enough are joined first.
void TCoverSearch::select(TOutputCovers& covers, size_t coverBegin, const TSearchLimit* limit) const {
    std::unique_ptr<TCoverCostModels> ownModels;
    TCompressDetect* nocover;
    TCompressDetect* cover;
    // A research uses the models of its researcher. The whole search uses the caller's, or a pair
    // that lives for this call.
    if (limit) {
        nocover = limit->nocover;
        cover = limit->cover;
    } else {
        TCoverCostModels* models = m_costModels;
        if (!models) {
            ownModels.reset(new TCoverCostModels());
            models = ownModels.get();
        }
        nocover = &models->nocover;
        cover = &models->cover;
    }
    TCover last = limit ? limit->lastCover : TCover();
    // Where the next kept cover goes. It is at most i, so writing in place does not overwrite
    // covers still to be looked at.
    size_t insert = coverBegin;
    const size_t count = covers.size();
    for (size_t i = coverBegin; i < count; ++i) {
        TCover c(covers[i]);
        step(limit, c.newPos);
        // Emptied by the inner loop below when an earlier cover swallowed it.
        if (c.length == 0) continue;
        bool link = false;
        if (m_canExtendCover && insert > coverBegin) {
            const TCover prev(covers[insert - 1]);
            if (c.isCollinear(prev)) {
                // The gap to the last kept cover; covers dropped in between do not hinder the
                // join.
                const TInt gap = c.oldPos - (prev.oldPos + prev.length);
                if (gap < kMaxLinkSpace + 1)
                    link = limit ? limit->clip(prev.oldPos + prev.length, prev.newPos + prev.length, gap) : true;
            }
        }
        if (m_canExtendCover) {
            // Following covers on the same diagonal are swallowed before the cost is taken, so the
            // group is judged as one cover with one control entry.
            for (size_t j = i + 1; j < count; ++j) {
                const TCover n(covers[j]);
                if (!c.isCollinear(n)) break;
                const TInt gap = n.oldPos - (c.oldPos + c.length);
                if (gap > kMaxLinkSpace) break;
                if (limit && !limit->clip(c.oldPos + c.length, c.newPos + c.length, gap)) break;
                c.Link(n);
                covers[j].length = 0;
            }
        }
        // No cost test here: the cover joined to has been accepted already and no new control
        // entry arises.
        if (link) {
            TCover prev(covers[insert - 1]);
            prev.Link(c);
            covers[insert - 1] = prev;
            // last still holds that cover at its length before the join, so just the added bytes,
            // gap included, go to the model.
            cover->add_chars(m_new + last.newPos + last.length, (size_t)(prev.length - last.length),
                             m_old + last.oldPos + last.length);
        } else {
            const TInt u = (TInt)nocover->cost(m_new + c.newPos, (size_t)c.length);
            const TInt v = (TInt)cover->cost(m_new + c.newPos, (size_t)c.length, m_old + c.oldPos);
            // The saving is the cost uncovered minus the cost of the differences and of the
            // control data: 40 - (6 + 5) = 29 is kept for any minMatchScore up to 29.
            if (u - (v + (TInt)ctrlCost(c, last)) < m_minMatchScore) continue;
            covers[insert++] = c;
            const TInt lastEnd = last.newPos + last.length;
            // The models learn from what was decided: all bytes since the last kept cover, those
            // of dropped covers among them, count as uncovered.
            nocover->add_chars(m_new + lastEnd, (size_t)(c.newPos - lastEnd));
            cover->add_chars(m_new + c.newPos, (size_t)c.length, m_old + c.oldPos);
        }
        last = TCover(covers[insert - 1]);
    }
    covers.resize(insert);
}

// The researcher handed to a listener: re-searches stretches of the covers
// found, keeping the found pieces aside until the research is finished.
class TCoverResearch : public ICoverResearch {
public:
    // The listener holds a pointer into covers while it researches, so the list must not grow or
    // shift until finish. New pieces therefore wait in m_pending and the cut is made within an
    // existing entry.
    TCoverResearch(TCoverSearch& search, TOutputCovers& covers, size_t coverBegin, int maxDepth)
        : m_search(search), m_covers(covers), m_coverBegin(coverBegin), m_maxDepth(maxDepth) {
        doResearchCover = _doResearchCover;
    }

    // Applies the pending cut and merges the pieces into the list.
    void finish() {
        // The cut of the last researched cover is still open, as no later cover has triggered it.
        applyCut();
        size_t insert = m_coverBegin;
        for (size_t i = m_coverBegin; i < m_covers.size(); ++i) {
            // A cover researched to its very end was cut to length 0 and drops out.
            if (m_covers[i].length > 0) m_covers[insert++] = m_covers[i];
        }
        m_covers.resize(insert);
        const size_t mid = m_covers.size();
        m_covers.insert(m_covers.end(), m_pending.begin(), m_pending.end());
        m_pending.clear();
        // Merging needs both parts sorted by newPos. The pieces stand in the order they were
        // researched, so the listener has to go through the stretches in ascending order.
        std::inplace_merge(m_covers.begin() + (ptrdiff_t)m_coverBegin, m_covers.begin() + (ptrdiff_t)mid,
                           m_covers.end(), [](const zmend_TCover& a, const zmend_TCover& b) {
                               return a.newPos != b.newPos ? a.newPos < b.newPos : a.length < b.length;
                           });
    }

private:
    static void _doResearchCover(ICoverResearch* self, ICoverLimiter* limiter, size_t coverIndex,
                                 uint64_t endPosBack, uint64_t hitPos, uint64_t hitLen) {
        static_cast<TCoverResearch*>(self)->research(limiter, coverIndex, (TInt)endPosBack, (TInt)hitPos,
                                                     (TInt)hitLen);
    }

    void applyCut() {
        // Cuts away the front part that the pending pieces replace: {100, 200, 50} with a cut of
        // 30 becomes {130, 230, 20}.
        if (m_cutIndex < 0 || m_cut < 0) return;
        TCover k(m_covers[m_coverBegin + (size_t)m_cutIndex]);
        zmend_assert(m_cut<=k.length);
        k.oldPos += m_cut;
        k.newPos += m_cut;
        k.length -= m_cut;
        m_covers[m_coverBegin + (size_t)m_cutIndex] = k;
        m_cut = -1;
    }

    void research(ICoverLimiter* limiter, size_t coverIndex, TInt endPosBack, TInt hitPos, TInt hitLen) {
        zmend_assert(m_coverBegin + coverIndex < m_covers.size());
        // The cut waits until another cover is researched, since positions for further hits in the
        // same cover count from its uncut start.
        if ((TInt)coverIndex != m_cutIndex) applyCut();
        m_cutIndex = (TInt)coverIndex;
        // For hits at 20 (length 10) and 60 (length 5) in a cover of 100, bytes 0 to 20 and 30 to
        // 60 become pieces, both hits are searched anew, and the cover keeps 65 to 100.
        m_cut = hitPos + hitLen;
        const TCover K(m_covers[m_coverBegin + coverIndex]);
        TCover lastCover;
        // The bytes between the previous hit and this one stay covered as before, as a piece of
        // their own.
        if (endPosBack < hitPos) {
            lastCover = TCover(K.oldPos + endPosBack, K.newPos + endPosBack, hitPos - endPosBack);
            m_pending.push_back(lastCover);
        } else {
            zmend_assert(endPosBack==hitPos);
            // Without such a piece, control costs count from whichever starts later: the cover
            // before this one or the newest pending piece.
            if (coverIndex > 0) lastCover = TCover(m_covers[m_coverBegin + coverIndex - 1]);
            if (!m_pending.empty() && (TInt)m_pending.back().newPos > lastCover.newPos)
                lastCover = TCover(m_pending.back());
        }
        TSearchLimit limit;
        limit.limiter = limiter;
        limit.newPos = K.newPos + hitPos;
        limit.newEnd = K.newPos + hitPos + hitLen;
        limit.excludeOldPos = K.oldPos + hitPos;
        limit.excludeOldEnd = K.oldPos + hitPos + hitLen;
        limit.nocover = &m_nocover;
        limit.cover = &m_cover;
        limit.lastCover = lastCover;
        limit.maxDepth = m_maxDepth;
        // A separate list starting at 0 keeps the search from joining its finds to covers outside
        // the stretch.
        m_scratch.clear();
        m_search.searchAndSelect(m_scratch, 0, &limit);
        m_pending.insert(m_pending.end(), m_scratch.begin(), m_scratch.end());
    }

    TCoverSearch& m_search;
    TOutputCovers& m_covers;
    size_t m_coverBegin;
    int m_maxDepth;
    TCompressDetect m_nocover;
    TCompressDetect m_cover;
    TOutputCovers m_pending;
    TOutputCovers m_scratch;
    // Counted from m_coverBegin like the listener's own index; -1 before the first research.
    TInt m_cutIndex = -1;
    // Counted from the cover's uncut start; -1 when no cut is open.
    TInt m_cut = -1;
};

// Adds covers at the end of the list without sorting them. get_diff checks the order right after
// insert_cover, so the listener has to put them in place itself.
struct TDiffInsertCover : public IDiffInsertCover {
    TDiffInsertCover(TOutputCovers& list, size_t begin) {
        appendCovers = _appendCovers;
        coverList = &list;
        coverBegin = begin;
    }
    static zmend_TCover* _appendCovers(IDiffInsertCover* self, const zmend_TCover* covers, size_t coverCount) {
        TOutputCovers& list = *self->coverList;
        if (coverCount > 0) {
            if (covers >= list.data() && covers < list.data() + list.size()) {
                const TOutputCovers copy(covers, covers + coverCount);  // may move while growing
                list.insert(list.end(), copy.begin(), copy.end());
            } else {
                list.insert(list.end(), covers, covers + coverCount);
            }
        }
        // Growing may have moved the list, so the listener must use this pointer and drop the one
        // it had.
        return list.data() + self->coverBegin;
    }
};

void checkCovers(const TOutputCovers& covers, size_t coverBegin, size_t newSize, size_t oldSize) {
    // Covers before coverBegin are not looked at; the order is checked from new position 0 for the
    // rest.
    assert_covers_safe(TInputCovers(covers.data() + coverBegin, covers.size() - coverBegin), newSize, oldSize);
}
void checkCovers(const TOutputCovers& covers, size_t coverBegin, const TDiffData& diff) {
    checkCovers(covers, coverBegin, diff.newSize(), diff.oldSize());
}

// Sets the ends to the sizes a listener reported. A listener over a packed
// copy of streams reports the streams' sizes, which its buffer does not hold:
// those ends are bounds that are never read through, so they are computed
// as addresses rather than by pointer arithmetic past the buffer.
void _moveEnds(TDiffData& diff, size_t newSize, size_t oldSize) {
    diff.newData_end = (const unsigned char*)((uintptr_t)diff.newData + newSize);
    diff.oldData_end = (const unsigned char*)((uintptr_t)diff.oldData + oldSize);
}

}  // namespace

void _limitCoverLenth(TOutputCovers& covers, size_t kMaxLen, size_t coverBegin) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    zmend_assert((0<kMaxLen)&&(0<(TInt)kMaxLen)&&(kMaxLen==(TInt)kMaxLen));
#pragma GCC diagnostic pop
    const uint64_t maxLen = kMaxLen;
    // The first piece is the cover halved until it fits, the next the rest
    // halved until it fits, and so on.
    auto nextPiece = [maxLen](uint64_t rest) {
        // Halves are rounded up: with a limit of 4, length 10 goes to 5 and then 3, the remaining
        // 7 to 4, and the last 3 fits, giving pieces of 3, 4 and 3.
        uint64_t c = rest;
        while (c > maxLen) c = (c + 1) / 2;
        return c;
    };
    // Counts the entries to be added, one less than the pieces of each cover that is too long.
    size_t isize = 0;
    for (size_t i = coverBegin; i < covers.size(); ++i) {
        for (uint64_t rest = covers[i].length; rest > maxLen; rest -= nextPiece(rest)) ++isize;
    }
    if (isize == 0) return;
    const size_t oldCount = covers.size();
    // The list grows once and is then filled from its back, so that covers not yet moved are not
    // overwritten.
    covers.resize(oldCount + isize);
    size_t insertIndex = covers.size();
    size_t i = oldCount;
    // Once the last added entry is used up, the covers in front are already in their places.
    while (isize > 0) {
        --i;
        // A copy, because the pieces may be written over this very entry.
        const zmend_TCover cover = covers[i];
        if (cover.length <= maxLen) {
            covers[--insertIndex] = cover;
            continue;
        }
        size_t pieces = 1;
        for (uint64_t rest = cover.length; rest > maxLen; rest -= nextPiece(rest)) ++pieces;
        insertIndex -= pieces;
        zmend_assert(insertIndex>=i);
        uint64_t done = 0;
        for (size_t k = 0; k < pieces; ++k) {
            const uint64_t rest = cover.length - done;
            const uint64_t clen = rest > maxLen ? nextPiece(rest) : rest;
            // Old and new start shift by the same amount, so every piece copies the bytes the
            // whole cover did.
            covers[insertIndex + k] = zmend_TCover{cover.oldPos + done, cover.newPos + done, clen};
            done += clen;
        }
        isize -= pieces - 1;
    }
    zmend_assert(insertIndex==i);
}

void get_diff(TDiffData& diff, TOutputCovers& covers, int minMatchScore, bool useFastMatch, size_t threadNum,
              bool canExtendCover, ICoverLinesListener* listener, const TSuffixString* sstring,
              TCoverCostModels* costModels) {
    const size_t maxCoverLength =
        (listener && listener->maxCoverLength) ? listener->maxCoverLength(listener) : kDefaultMaxCoverLength;
    const size_t coverBegin = covers.size();
    // Before the suffix sort, which asks the hook on its own.
    if (diff.progress && !diff.progress->report(diff.progress, zmend_kStageMatching, 0, diff.newSize()))
        throw std::runtime_error(zmend_kWorkStopped);
    std::unique_ptr<TSuffixString> ownSString;
    if (!sstring) {
        ownSString.reset(new TSuffixString(useFastMatch));
        // No search can start when nothing is old or new is too short: no index then.
        if (diff.oldSize() > 0 && diff.newSize() > TSuffixString::kMinStrLen)
            ownSString->resetSuffixString(diff.oldData, diff.oldData_end, threadNum, diff.sortStop);
        sstring = ownSString.get();
    }
    {
        TCoverSearch search(diff, *sstring, minMatchScore, canExtendCover, costModels, threadNum);
        search.searchAndSelect(covers, coverBegin, nullptr);
        _limitCoverLenth(covers, maxCoverLength, coverBegin);
        checkCovers(covers, coverBegin, diff);

        if (listener && listener->needResearch &&
            listener->needResearch(listener, covers.data() + coverBegin, covers.size() - coverBegin)) {
            zmend_assert(listener->research);
            const int depth = listener->maxMatchDepth ? listener->maxMatchDepth(listener) : kDefaultResearchDepth;
            TCoverResearch researcher(search, covers, coverBegin, depth);
            listener->research(listener, &researcher, covers.data() + coverBegin, covers.size() - coverBegin);
            researcher.finish();
            _limitCoverLenth(covers, maxCoverLength, coverBegin);
            checkCovers(covers, coverBegin, diff);
        }
    }
    ownSString.reset();

    if (listener && listener->insert_cover) {
        TDiffInsertCover inserter(covers, coverBegin);
        size_t newSize = diff.newSize();
        size_t oldSize = diff.oldSize();
        listener->insert_cover(listener, &inserter, covers.data() + coverBegin, covers.size() - coverBegin, &newSize,
                               &oldSize);
        _moveEnds(diff, newSize, oldSize);
        _limitCoverLenth(covers, maxCoverLength, coverBegin);
        checkCovers(covers, coverBegin, newSize, oldSize);
    }
    if (listener && listener->finishCovers) {
        size_t count = covers.size() - coverBegin;
        size_t newSize = diff.newSize();
        size_t oldSize = diff.oldSize();
        listener->finishCovers(listener, covers.data() + coverBegin, &count, &newSize, &oldSize);
        zmend_assert(count<=covers.size()-coverBegin);
        covers.resize(coverBegin + count);
        _moveEnds(diff, newSize, oldSize);
        _limitCoverLenth(covers, maxCoverLength, coverBegin);
        checkCovers(covers, coverBegin, newSize, oldSize);
    }
}

}  // namespace zelta_private

void get_match_covers_by_sstring(const unsigned char* newData, const unsigned char* newData_end,
                                 const unsigned char* oldData, const unsigned char* oldData_end,
                                 zelta_private::TOutputCovers& covers, int minMatchScore, bool useFastMatch,
                                 size_t threadNum, bool canExtendCover, zelta_private::ICoverLinesListener* listener) {
    zelta_private::TDiffData diff = {newData, newData_end, oldData, oldData_end};
    // Hands over no suffix index, so get_diff builds one for this call.
    zelta_private::get_diff(diff, covers, minMatchScore, useFastMatch, threadNum, canExtendCover, listener, nullptr);
}

void get_match_covers_as_streams(const unsigned char* newData, const unsigned char* newData_end,
                                 const unsigned char* oldData, const unsigned char* oldData_end,
                                 zelta_private::TOutputCovers& covers, int minMatchScore, bool useFastMatch,
                                 size_t threadNum, zmend_TStreamInput* out_newStream,
                                 zmend_TStreamInput* out_oldStream) {
    get_match_covers_by_sstring(newData, newData_end, oldData, oldData_end, covers, minMatchScore, useFastMatch,
                                threadNum, true);
    // The streams read the caller's memory, which must stay valid as long as they are used.
    // Extension was on above, so bytes under the covers may differ.
    mem_as_hStreamInput(out_newStream, newData, newData_end);
    mem_as_hStreamInput(out_oldStream, oldData, oldData_end);
}

static void assert_cover_safe(const zmend_TCover& cover, uint64_t lastNewEnd, uint64_t newSize, uint64_t oldSize) {
    zmend_assert(cover.length>0);
    // Touching covers pass, overlapping or unsorted ones do not. Old positions have no such rule:
    // they may repeat or go backwards.
    zmend_assert(cover.newPos>=lastNewEnd);
    zmend_assert(cover.newPos<newSize);
    // A sum that wraps would land inside the data: refuse any wrap.
    zmend_assert(cover.newPos+cover.length>cover.newPos);
    zmend_assert(cover.newPos+cover.length<=newSize);
    zmend_assert(cover.oldPos<oldSize);
    zmend_assert(cover.oldPos+cover.length>cover.oldPos);
    zmend_assert(cover.oldPos+cover.length<=oldSize);
}

void assert_covers_safe(const zelta_private::TInputCovers& covers, uint64_t newSize, uint64_t oldSize) {
    uint64_t lastNewEnd = 0;
    for (size_t i = 0; i < covers.size(); ++i) {
        assert_cover_safe(covers[i], lastNewEnd, newSize, oldSize);
        // Cannot wrap, as the check just made has refused that.
        lastNewEnd = covers[i].newPos + covers[i].length;
    }
}

void collate_covers(zelta_private::TOutputCovers& covers, bool isCollateMergeCover) {
    if (covers.size() < 2) return;
    std::sort(covers.begin(), covers.end(), [](const zmend_TCover& a, const zmend_TCover& b) {
        return a.newPos != b.newPos ? a.newPos < b.newPos : a.length < b.length;
    });
    if (!isCollateMergeCover) {
        for (size_t i = 1; i < covers.size(); ++i) {
            if (covers[i].newPos < covers[i - 1].newPos + covers[i - 1].length) zmend_assert(isCollateMergeCover);
        }
        return;
    }
    size_t k = 0;
    for (size_t i = 1; i < covers.size(); ++i) {
        zmend_TCover& K = covers[k];
        const zmend_TCover c = covers[i];
        const uint64_t kEnd = K.newPos + K.length;
        if (c.newPos < kEnd) {
            if (c.newPos + c.length <= kEnd) continue;  // inside K
            if (c.oldPos - c.newPos == K.oldPos - K.newPos) {
                K.length = c.newPos + c.length - K.newPos;
            } else {
                K.length = c.newPos - K.newPos;
                if (K.length > (uint64_t)zelta_private::kShortestMatch) ++k;
                covers[k] = c;
            }
        } else if (c.newPos == kEnd && c.oldPos == K.oldPos + K.length) {
            K.length += c.length;
        } else {
            covers[++k] = c;
        }
    }
    covers.resize(k + 1);
}
