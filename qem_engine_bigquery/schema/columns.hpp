// The fixed vocabulary of BigQuery columns: the type name per value field
// class, the modes, and the two change-log columns. Plain data, no Python.
#pragma once

#include <array>

namespace qeb::schema {

// One entry of the table from value field class to BigQuery type. The order
// is the look-up order: a field takes the type of the first class it is an
// instance of, so classes deriving from two of them resolve predictably.
struct TypeEntry {
    const char *field_class;  // class name in qem_fields
    const char *bq_type;
};

inline constexpr std::array<TypeEntry, 12> kTypeTable{{
    {"TimestampField", "TIMESTAMP"},
    {"DateField", "DATE"},
    {"TimeField", "TIME"},
    {"DateTimeField", "DATETIME"},
    {"FloatField", "FLOAT"},
    {"IntField", "INTEGER"},
    {"DecimalField", "BIGNUMERIC"},
    {"BooleanField", "BOOLEAN"},
    {"StringField", "STRING"},
    {"CompressedStringField", "BYTES"},
    {"ByteField", "BYTES"},
    {"JsonField", "JSON"},
}};

inline constexpr const char *kModeRequired = "REQUIRED";
inline constexpr const char *kModeNullable = "NULLABLE";
inline constexpr const char *kModeRepeated = "REPEATED";
inline constexpr const char *kTypeRecord = "RECORD";

// Columns that every change-log table has after the document's columns:
// when the change was written and which operation it was.
struct ChangeLogColumn {
    const char *name;
    const char *type;
    const char *mode;
    const char *description;
};

inline constexpr std::array<ChangeLogColumn, 2> kChangeLogColumns{{
    {"_ins", "TIMESTAMP", kModeNullable, "Insert ts"},
    {"_op", "STRING", kModeNullable, "Operation Type"},
}};

}  // namespace qeb::schema
