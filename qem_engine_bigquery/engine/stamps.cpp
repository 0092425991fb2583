#include "stamps.hpp"

#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace qeb::engine {

namespace {

// The last stamp given to each table. Per table, because merge and scan
// order the rows of one table only, and each class counts its stamps in its
// own encoder's units: one number for the whole process would carry a
// microsecond stamp into a table counted in milliseconds. A lock rather
// than the GIL: the read, the comparison and the store must be one step,
// and an interpreter without a GIL, or sub-interpreters with one each,
// would let two threads read the same last stamp and give it twice.
std::mutex stamps_lock;
std::unordered_map<std::string, long long> &last_stamps() {
    static std::unordered_map<std::string, long long> stamps;
    return stamps;
}

}  // namespace

long long next_stamp(const std::string &table, long long reading) {
    std::lock_guard<std::mutex> hold(stamps_lock);
    auto &stamps = last_stamps();
    auto found = stamps.find(table);
    long long stamp = reading;
    if (found != stamps.end() && reading <= found->second) {
        if (found->second == LLONG_MAX) {
            throw std::overflow_error("no change-log stamp left past the last one");
        }
        stamp = found->second + 1;
    }
    stamps[table] = stamp;
    return stamp;
}

void forget_stamps() {
    std::lock_guard<std::mutex> hold(stamps_lock);
    last_stamps().clear();
}

}  // namespace qeb::engine
