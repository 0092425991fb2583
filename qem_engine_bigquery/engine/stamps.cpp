#include "stamps.hpp"

#include <atomic>
#include <climits>
#include <stdexcept>

namespace qeb::engine {

namespace {

// No stamp given yet.
constexpr long long kNone = LLONG_MIN;

// One for the whole process, since merge and scan order rows of every
// writer in it. An atomic rather than the GIL: the read, the comparison
// and the store must be one step, and an interpreter without a GIL, or
// sub-interpreters with one each, would let two threads read the same
// last stamp and give it twice.
std::atomic<long long> last_stamp{kNone};

}  // namespace

long long next_stamp(long long reading) {
    long long last = last_stamp.load();
    long long stamp = 0;
    do {
        if (reading > last) {
            stamp = reading;
        } else if (last == LLONG_MAX) {
            throw std::overflow_error("no change-log stamp left past the last one");
        } else {
            stamp = last + 1;
        }
    } while (!last_stamp.compare_exchange_weak(last, stamp));
    return stamp;
}

void forget_stamps() { last_stamp.store(kNone); }

}  // namespace qeb::engine
