#include "scan.hpp"

#include "pyops.hpp"
#include "sql.hpp"
#include "sql_text.hpp"
#include "support/cycle_guard.hpp"
#include "support/pyhelpers.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qeb::engine {

namespace py = pybind11;

namespace {

// The text that follows FROM in a scan; logged SQL is compared against it,
// so its blanks and line breaks are part of it. Change-log rows come first
// for every key (a main-table row has no _ins, and nulls sort last), so the
// main-table row counts only for a key that has no change-log row.
const char kScanSourceSqlTemplate[] =
    "(\n"
    "   SELECT * EXCEPT(_ins, _op, _row_number) FROM (\n"
    "      SELECT \n"
    "      *, ROW_NUMBER() OVER (PARTITION BY {} ORDER BY _ins DESC) as _row_number\n"
    "      FROM (\n"
    "         SELECT \n"
    "            {}, _ins, _op\n"
    "            FROM {}\n"
    "         UNION ALL\n"
    "         SELECT\n"
    "            {}, null as _ins, 'I' as _op\n"
    "            FROM {}\n"
    "      )\n"
    "   ) WHERE _row_number = 1 AND _op != 'D'\n"
    ")";

py::str backticked(const py::object &table_id) {
    return py::str(py::str("`") + table_id + py::str("`"));
}

// ------------------------------------------------------------ scan source

py::object scan_source_sql(const py::object &cls, const py::object &document_class,
                           const py::object &field_list) {
    py::object key_fields = document_class.attr("_key_fields");
    py::list extra_fields;
    for (py::handle name : field_list) {
        if (!contains(key_fields, name)) {
            extra_fields.append(name);
        }
    }
    py::str table_id = backticked(cls.attr("get_bq_table_id")(document_class, false));
    py::str log_table_id = backticked(cls.attr("get_bq_table_id")(document_class, true));

    py::str comma(", ");
    py::object sql_safe = cls.attr("_sql_safe");
    std::vector<py::object> pieces;
    pieces.push_back(sql_safe(comma.attr("join")(key_fields)));
    pieces.push_back(sql_safe(comma.attr("join")(key_fields + extra_fields)));
    pieces.push_back(sql_safe(log_table_id));
    pieces.push_back(sql_safe(comma.attr("join")(key_fields + extra_fields)));
    pieces.push_back(sql_safe(table_id));
    return fill_statement(py::str(kScanSourceSqlTemplate), pieces);
}

// ------------------------------------------------------------ list joins

py::object unnest_sql(const py::module_ &m, const py::object &cls,
                      const py::object &document_class, const py::object &field_list,
                      const py::object &current_path) {
    // Every nested walk takes all fields, so a class met again below itself
    // would be walked without end: refused at once, showing the cycle.
    qeb::CycleGuard<struct ListJoinWalk> walked(
        py::none(), document_class, [](const std::string &label, const std::string &cycle) {
            return "cannot list the list fields of " + label + ": it holds itself (" + cycle + ")";
        });
    qeb::RecursionGuard guard(" while listing the list fields of " +
                              class_label(document_class));
    py::object embedded_type = m.attr("EmbeddedDocumentField");
    py::object list_type = m.attr("ListField");
    bool filtered = truthy(field_list);
    bool top_level = !truthy(current_path);

    py::list unnest_list;
    // dir() lists own and inherited names in code-point order.
    py::object names = py::reinterpret_steal<py::object>(PyObject_Dir(document_class.ptr()));
    if (!names) {
        throw py::error_already_set();
    }
    for (py::handle listed : names) {
        py::object name = py::reinterpret_borrow<py::object>(listed);
        if (truthy(name.attr("startswith")("_"))) {
            continue;
        }
        // Read for every listed name, also those the field set skips.
        py::object field = document_class.attr(name);
        if (filtered && !contains(field_list, name)) {
            continue;
        }
        py::object new_path = top_level ? name : py::object(current_path + py::str(".") + name);
        auto append_all = [&unnest_list](const py::object &pieces) {
            for (py::handle piece : pieces) {
                unnest_list.append(piece);
            }
        };
        if (py::isinstance(field, embedded_type)) {
            append_all(cls.attr("_get_unnest_sql")(field.attr("document_type_class"), py::set(),
                                                   new_path));
        } else if (py::isinstance(field, list_type)) {
            py::object item = field.attr("field");
            // Lists of records and of scalars alike: the dotted path, and
            // the path joined with "__" as alias (at the top level the name
            // is both). Conditions name a scalar list by that alias.
            std::string path = utf8_of(new_path);
            unnest_list.append(str_of(sql::unnest_piece(path, sql::unnest_alias(path))));
            if (py::isinstance(item, embedded_type)) {
                append_all(cls.attr("_get_unnest_sql")(item.attr("document_type_class"),
                                                       py::set(), new_path));
            }
        }
    }
    return std::move(unnest_list);
}

// ------------------------------------------------------------ scan

// How conditions name the columns of one document class. Paths are checked
// against the class's columns (the ones its tables have), so a criterion or
// access-control key can only name a real column; the column list is read
// once per scan, when the first path needs it.
class ColumnPaths {
public:
    ColumnPaths(const py::module_ &m, py::object document_class)
        : m_(m), document_class_(std::move(document_class)) {}

    // The first name of a path, for the field set; a path that is no text
    // is no column path.
    py::object first_name(const py::object &path) {
        if (!PyUnicode_Check(path.ptr())) {
            refuse(path);
        }
        return path.attr("split")(".", 1)[py::int_(0)];
    }

    // The column text of a path: see sql::column_text. A path that is no
    // column path of the class fails with ValueError.
    py::str column_text(const py::object &path) {
        if (!PyUnicode_Check(path.ptr())) {
            refuse(path);
        }
        std::vector<std::string> names = split(utf8_of(path));
        py::object entries = columns();
        std::optional<std::size_t> deepest_list;
        for (std::size_t i = 0; i < names.size(); ++i) {
            py::object entry = find(entries, names[i]);
            if (entry.is_none()) {
                refuse(path);
            }
            bool record = contains(entry, py::str("fields"));
            if (entry.attr("get")("mode").equal(py::str("REPEATED"))) {
                deepest_list = i;
            }
            if (i + 1 < names.size()) {
                if (!record) {
                    refuse(path);
                }
                entries = entry[py::str("fields")];
            }
        }
        return str_of(sql::column_text(names, deepest_list));
    }

private:
    py::object columns() {
        if (!columns_) {
            columns_ = m_.attr("DocToSchema").attr("get_schema_json")(document_class_);
        }
        return columns_;
    }

    static std::vector<std::string> split(const std::string &path) {
        std::vector<std::string> names;
        std::size_t start = 0;
        for (;;) {
            std::size_t dot = path.find('.', start);
            names.push_back(path.substr(start, dot - start));
            if (dot == std::string::npos) {
                return names;
            }
            start = dot + 1;
        }
    }

    static py::object find(const py::object &entries, const std::string &name) {
        for (py::handle entry : entries) {
            py::object entry_name = entry[py::str("name")];
            if (PyUnicode_Check(entry_name.ptr()) && utf8_of(entry_name) == name) {
                return py::reinterpret_borrow<py::object>(entry);
            }
        }
        return py::none();
    }

    [[noreturn]] void refuse(const py::object &path) const {
        throw py::value_error(py::repr(path).cast<std::string>() + " is no column path of " +
                              class_label(document_class_));
    }

    py::module_ m_;
    py::object document_class_;
    py::object columns_;
};

py::object scan(const py::module_ &m, const py::object &cls, const py::object &document_class,
                py::object acl_queries, const py::object &limit, const py::kwargs &kwargs) {
    auto [db_con, db_writer] = unpack<2>(cls.attr("get_connection")(document_class));
    if (!truthy(acl_queries)) {
        py::list one_open_alternative;
        one_open_alternative.append(py::dict());
        acl_queries = std::move(one_open_alternative);
    }
    py::list where_statements;
    where_statements.append(py::str("1=1"));
    py::set field_list;
    ColumnPaths columns(m, document_class);
    py::str blank(" ");

    for (auto item : kwargs) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        auto [path, op, ordering] = unpack<3>(cls.attr("parse_search_option")(key));
        field_list.add(columns.first_name(path));
        py::object literal = cls.attr("_get_sql_value_from_field_path")(document_class, path, value);
        py::str column = columns.column_text(path);
        where_statements.append(blank.attr("join")(
            py::make_tuple(column, py::str(op), statement_text(literal))));
    }

    py::list groups;
    for (py::handle alternative : acl_queries) {
        py::list conditions;
        for (py::handle pair : alternative.attr("items")()) {
            auto [key, value] = unpack<2>(pair);
            field_list.add(columns.first_name(key));
            // The rule itself, not cls's method: a subclass that replaces
            // the method changes the criteria's literals only.
            py::object literal = sql_literal(value);
            conditions.append(columns.column_text(key) + py::str(" = ") + statement_text(literal));
        }
        if (truthy(conditions)) {
            groups.append(py::str(" AND ").attr("join")(conditions));
        }
    }
    if (truthy(groups)) {
        where_statements.append(py::str("(") + py::str(" OR ").attr("join")(groups) +
                                py::str(")"));
    }

    if (!PyLong_Check(limit.ptr()) || PyBool_Check(limit.ptr())) {
        throw py::type_error(std::string("_limit must be an int, not ") +
                             Py_TYPE(limit.ptr())->tp_name);
    }

    py::object sql_safe = cls.attr("_sql_safe");
    std::vector<py::object> pieces;
    pieces.push_back(sql_safe(py::str("DISTINCT ") +
                              py::str(", ").attr("join")(document_class.attr("_key_fields"))));
    pieces.push_back(sql_safe(cls.attr("_get_scan_source_sql")(document_class, field_list)));
    // Without a field to reach there is nothing to join: a join would name
    // list columns the source does not select, and would drop every
    // document whose list is empty.
    py::object list_joins = py::str("");
    if (truthy(field_list)) {
        list_joins = py::str("").attr("join")(cls.attr("_get_unnest_sql")(document_class,
                                                                          field_list));
    }
    pieces.push_back(sql_safe(list_joins));
    pieces.push_back(sql_safe(py::str(" AND ").attr("join")(where_statements)));
    pieces.push_back(sql_safe(int_text(limit)));
    py::str scan_statement = fill_statement(cls.attr("scan_sql_template"), pieces);

    py::object query_job = db_con.attr("query")(scan_statement);
    // Every row is read before any id is made.
    py::list rows;
    for (py::handle row : query_job) {
        py::dict mapping;
        for (py::handle column : row.attr("keys")()) {
            mapping[column] = row[column];
        }
        rows.append(mapping);
    }
    py::list ids;
    py::object dict_to_id = document_class.attr("dict_to_id");
    for (py::handle mapping : rows) {
        ids.append(dict_to_id(mapping));
    }
    return std::move(ids);
}

}  // namespace

py::object scan_source_sql_method(const py::module_ &) {
    return qeb::make_classmethod("_get_scan_source_sql", scan_source_sql,
                                 py::arg("document_class"), py::arg("field_list"));
}

py::object unnest_sql_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "_get_unnest_sql",
        [m](const py::object &cls, const py::object &document_class, const py::object &field_list,
            const py::object &current_path) {
            return unnest_sql(m, cls, document_class, field_list, current_path);
        },
        py::arg("document_class"), py::arg("field_list"), py::arg("current_path") = "");
}

py::object scan_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "scan",
        [m](const py::object &cls, const py::object &document_class,
            const py::object &acl_queries, const py::object &limit, const py::kwargs &kwargs) {
            return scan(m, cls, document_class, acl_queries, limit, kwargs);
        },
        py::arg("_document_class"), py::arg("_acl_queries") = py::none(),
        py::arg("_limit") = 1000);
}

py::object search_method(const py::module_ &) {
    return qeb::make_classmethod(
        "search",
        [](const py::object &, const py::object &, const py::args &, const py::object &,
           const py::object &, const py::kwargs &) { return py::list(); },
        py::doc("Not supported: this engine is write-only, so every search answers an empty "
                "list."),
        py::arg("_document_class"), py::arg("_acl_queries") = py::none(),
        py::arg("_limit") = 50);
}

}  // namespace qeb::engine
