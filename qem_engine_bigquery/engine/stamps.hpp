// Change-log insert stamps that strictly increase within the process, so
// two changes to one key never share `_ins` and the newest one is always
// the one that merge and scan pick.
#pragma once

namespace qeb::engine {

// The stamp for a clock reading: the reading itself when it lies past every
// stamp the process has given, else one past the last stamp given. Safe to
// call from any thread.
long long next_stamp(long long reading);

// Forgets the stamps given so far: the next stamp is the clock's reading
// again, whatever it is.
void forget_stamps();

}  // namespace qeb::engine
