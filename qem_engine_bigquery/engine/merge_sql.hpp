// Statement text of the change-log merge that needs no Python: the purge
// statement, the change-log time bounds and the pairing of a main-table
// column with the change-log row's.
#pragma once

#include <string>
#include <string_view>

namespace qeb::engine::sql {

// Purge of old change-log rows: change-log table, conditions.
extern const char kPurgeSqlTemplate[];

// The three bounds on the change-log insert time: the merge window is
// inclusive at both ends, the purge keeps the window's first moment.
enum class InsertTimeBound {
    kFrom,    // "_ins >= ..."
    kTo,      // "_ins <= ..."
    kBefore,  // "_ins < ..."
};

// "_ins <op> TIMESTAMP_MICROS(<micros>)"; `micros` is the decimal text of
// an integer.
std::string insert_time_bound(InsertTimeBound bound, std::string_view micros);

// "origin.<column> = log_table.<column>": a key condition of the ON clause,
// and an assignment of the UPDATE SET clause.
std::string from_log_table(std::string_view column);

}  // namespace qeb::engine::sql
