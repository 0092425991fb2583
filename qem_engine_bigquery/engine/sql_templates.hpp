// Statement templates of the engine, filled positionally with str.format.
#pragma once

namespace qeb::engine {

// Scan: select list, source, list joins, conditions, limit.
extern const char kScanSqlTemplate[];

// Merge of the change log into the main table: main table, partition keys,
// change-log table, change-log conditions, ON conditions, insert columns,
// insert values, update assignments.
extern const char kMergeSqlTemplate[];

}  // namespace qeb::engine
