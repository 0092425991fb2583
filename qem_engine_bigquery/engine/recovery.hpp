// The recovery that `create` and `replicate` share after a failed append:
// how a live table stands to the document, widening it, and how many
// attempts follow each case under which reason.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// Attempts after a table was made or widened: long enough for a new table
// or column to become visible to the writer.
constexpr int kSlowRetries = 120;
// Attempts when the table is already wider than the document.
constexpr int kStandardRetries = 6;
constexpr const char *kTableNotYetCreated = "Table not yet created";
constexpr const char *kFieldNotYetAdded = "Field not yet added";
constexpr const char *kStandardRetry = "Standard Retry";
constexpr const char *kDefinitionDiffers = "Document definition is different than ";

// How a live table's leaf columns stand to the document's.
enum class TableFit {
    kNarrower,   // every column of the table is the document's (equal sets too)
    kWider,      // the table has every column of the document and more
    kDifferent,  // each has a column the other lacks
};

struct Comparison {
    TableFit fit;
    // The document's columns for that table, to give it when it is narrower.
    pybind11::object document_schema;
};

// Compares the live table `table_info` with the document's main-table
// columns, or its change-log columns when `is_log_table` is set.
Comparison compare_with_document(const pybind11::module_ &m, const pybind11::object &document_class,
                                 const pybind11::object &table_info, bool is_log_table);

// Gives the live table `schema` and updates it in BigQuery, within the
// write's bounds.
void give_schema(const pybind11::module_ &m, const pybind11::object &db_con,
                 const pybind11::object &table_info, const pybind11::object &schema);

}  // namespace qeb::engine
