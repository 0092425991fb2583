#include "sql_templates.hpp"

namespace qeb::engine {

// Stored statements and logged SQL are compared against these texts, so the
// blanks and line breaks are part of them: change nothing casually.

const char kScanSqlTemplate[] = "SELECT {} FROM {} {} \nWHERE {} \n LIMIT {}";

// One string literal per line of the statement. The newest change-log row of
// each key wins; "D" deletes, anything else inserts or updates.
const char kMergeSqlTemplate[] =
    "\n"
    "MERGE INTO `{}` AS origin\n"
    "USING (\n"
    "   SELECT * EXCEPT(_ins, _row_number) FROM (\n"
    "         SELECT \n"
    "         *, ROW_NUMBER() OVER (PARTITION BY {} ORDER BY _ins DESC) as _row_number\n"
    "         FROM `{}`\n"
    "         WHERE {}\n"
    "      ) WHERE _row_number = 1\n"
    ") as log_table\n"
    "ON {}\n"
    "WHEN NOT MATCHED AND _op != 'D' THEN \n"
    "INSERT ({})\n"
    "VALUES ({})\n"
    "WHEN MATCHED AND _OP = 'D' THEN DELETE\n"
    "WHEN MATCHED AND _OP != 'D' THEN \n"
    "UPDATE SET {}\n"
    "    ";

}  // namespace qeb::engine
