#include "scan.hpp"

#include "sql.hpp"
#include "sql_text.hpp"
#include "support/cycle_guard.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"

#include <map>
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
    // A walk without a field set takes every field below, so a class met
    // again below itself would be walked without end: refused at once,
    // showing the cycle.
    qeb::CycleGuard<struct ListJoinWalk> walked(
        py::none(), document_class, [](const std::string &label, const std::string &cycle) {
            return "cannot list the list fields of " + label + ": it holds itself (" + cycle + ")";
        });
    qeb::RecursionGuard guard(" while listing the list fields of " +
                              class_label(document_class));
    py::object embedded_type = m.attr("EmbeddedDocumentField");
    py::object list_type = m.attr("ListField");
    // The field set names the paths that conditions read, by their exact
    // text. At this level a path selects the field of its first name; the
    // rest of it (when there is one) is what the walk below that field
    // reads. A field whose paths all end at it is read as a whole: a list
    // of them is joined, but nothing inside it. An empty set means every
    // field, at any depth.
    bool filtered = truthy(field_list);
    std::map<std::string, std::vector<std::string>> selected;
    if (filtered) {
        for (py::handle member : field_list) {
            if (!PyUnicode_Check(member.ptr())) {
                continue;  // no text names no field
            }
            std::string path = utf8_of(member);
            std::size_t dot = path.find('.');
            std::vector<std::string> &below = selected[path.substr(0, dot)];
            if (dot != std::string::npos) {
                below.push_back(path.substr(dot + 1));
            }
        }
    }
    std::string prefix = truthy(current_path) ? utf8_of(current_path) + "." : std::string();

    py::list unnest_list;
    auto append_all = [&unnest_list](const py::object &pieces) {
        for (py::handle piece : pieces) {
            unnest_list.append(piece);
        }
    };
    // dir() lists own and inherited names in code-point order.
    py::object names = new_reference(PyObject_Dir(document_class.ptr()));
    for (py::handle listed : names) {
        py::object name = py::reinterpret_borrow<py::object>(listed);
        if (truthy(name.attr("startswith")("_"))) {
            continue;
        }
        // Read for every listed name, also those the field set skips.
        py::object field = document_class.attr(name);
        std::string text = utf8_of(name);
        const std::vector<std::string> *below = nullptr;
        if (filtered) {
            auto found = selected.find(text);
            if (found == selected.end()) {
                continue;
            }
            below = &found->second;
        }
        const std::string path = prefix + text;
        // `below_path` is how the statement names the document walked
        // into: a record by its path, a list's item by the list's alias,
        // since a field of an ARRAY cannot be read.
        auto walk_into = [&](const py::object &document_type, const std::string &below_path) {
            py::set nested;
            if (below != nullptr) {
                if (below->empty()) {
                    return;
                }
                for (const std::string &rest : *below) {
                    nested.add(str_of(rest));
                }
            }
            append_all(cls.attr("_get_unnest_sql")(document_type, nested, str_of(below_path)));
        };
        if (py::isinstance(field, embedded_type)) {
            walk_into(field.attr("document_type_class"), path);
        } else if (py::isinstance(field, list_type)) {
            py::object item = field.attr("field");
            // Lists of records and of scalars alike: the path from the
            // nearest enclosing list's alias (the dotted path when there is
            // none), and the path joined with "__" as alias (at the top
            // level the name is both). Conditions name a scalar list by
            // that alias.
            const std::string alias = sql::unnest_alias(path);
            unnest_list.append(str_of(sql::unnest_piece(path, alias)));
            if (py::isinstance(item, embedded_type)) {
                walk_into(item.attr("document_type_class"), alias);
            }
        }
    }
    return unnest_list;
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

    // A path as its exact text, for the field sets: a str subclass's data,
    // never what its methods answer. A path that is no text is no column
    // path.
    py::str exact_path(const py::object &path) {
        if (!PyUnicode_Check(path.ptr())) {
            refuse(path);
        }
        return exact_str(path);
    }

    // The first name of a path, for the field set.
    py::str first_name(const py::object &path) {
        return str_of(sql::split_path(utf8_of(exact_path(path))).front());
    }

    // The column text of a path: see sql::column_text. A path that is no
    // column path of the class fails with ValueError.
    py::str column_text(const py::object &path) {
        if (!PyUnicode_Check(path.ptr())) {
            refuse(path);
        }
        std::vector<std::string> names = sql::split_path(utf8_of(path));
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
        throw py::value_error(quoted_key(path) + " is no column path of " +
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

    // The exact paths that conditions read: the list joins follow them.
    py::set read_paths;
    for (auto item : kwargs) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        auto [path, op, ordering] = unpack<3>(cls.attr("parse_search_option")(key));
        field_list.add(columns.first_name(path));
        read_paths.add(columns.exact_path(path));
        py::object literal_method = cls.attr("_get_sql_value_from_field_path");
        py::str value_text = condition_value(
            [&](const py::handle &element) {
                return literal_method(document_class, path, element);
            },
            op, value, "criterion " + quoted_key(key));
        py::str column = columns.column_text(path);
        where_statements.append(
            blank.attr("join")(py::make_tuple(column, py::str(op), value_text)));
    }

    py::list groups;
    py::str equals("=");
    for (py::handle alternative : acl_queries) {
        py::list conditions;
        for (py::handle pair : alternative.attr("items")()) {
            auto [key, value] = unpack<2>(pair);
            field_list.add(columns.first_name(key));
            read_paths.add(columns.exact_path(key));
            // The rule itself, not cls's method: a subclass that replaces
            // the method changes the criteria's literals only.
            py::str value_text = condition_value([](const py::handle &v) { return sql_literal(v); },
                                                 equals, value,
                                                 "access-control key " + quoted_key(key));
            conditions.append(columns.column_text(key) + py::str(" = ") + value_text);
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
    // Only the lists that conditions read are joined: a join of any other
    // would multiply rows for nothing, and without any condition it would
    // name list columns the source does not select.
    py::object list_joins = py::str("");
    if (truthy(read_paths)) {
        list_joins = py::str("").attr("join")(cls.attr("_get_unnest_sql")(document_class,
                                                                          read_paths));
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
    return ids;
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
