#include "merge_sql.hpp"

namespace qeb::engine::sql {

const char kPurgeSqlTemplate[] = "DELETE FROM `{}` WHERE {}";

std::string insert_time_bound(InsertTimeBound bound, std::string_view micros) {
    std::string text = "_ins ";
    switch (bound) {
    case InsertTimeBound::kFrom:
        text += ">=";
        break;
    case InsertTimeBound::kTo:
        text += "<=";
        break;
    case InsertTimeBound::kBefore:
        text += "<";
        break;
    }
    text += " TIMESTAMP_MICROS(";
    text += micros;
    text += ")";
    return text;
}

std::string from_log_table(std::string_view column) {
    std::string text = "origin.";
    text += column;
    text += " = log_table.";
    text += column;
    return text;
}

}  // namespace qeb::engine::sql
