// Change-log insert stamps that strictly increase per table within the
// process, so two changes to one key never share `_ins` and the newest one
// is always the one that merge and scan pick.
#pragma once

#include <string>

namespace qeb::engine {

// The stamp for a clock reading of rows that go into `table`: the reading
// itself when it lies past every stamp the process has given that table,
// else one past the last stamp given to it. Safe to call from any thread.
long long next_stamp(const std::string &table, long long reading);

// Forgets the stamps given so far, of every table: the next stamp is the
// clock's reading again, whatever it is.
void forget_stamps();

}  // namespace qeb::engine
