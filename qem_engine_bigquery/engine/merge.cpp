#include "merge.hpp"

#include "converters.hpp"
#include "merge_sql.hpp"
#include "sql.hpp"
#include "support/cycle_guard.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"

#include <string>
#include <vector>

namespace qeb::engine {

namespace py = pybind11;

namespace {

const char *const kJobTimeFormat = "%Y-%m-%dT%H:%M:%S";

// A time of the window: an int (a bool included) or a float.
bool is_number(const py::handle &value) {
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// Whether a number is other than zero, by its built-in value (NaN is).
bool nonzero(const py::handle &number) {
    PyNumberMethods *methods =
        PyFloat_Check(number.ptr()) ? PyFloat_Type.tp_as_number : PyLong_Type.tp_as_number;
    int r = methods->nb_bool(number.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// The decimal text of a time in integer microseconds, made as the
// change-log stamps are made (see micros_of_seconds). Taken from the
// built-in value, so a subclass's own arithmetic or text cannot put
// anything else into the statement; an infinite or NaN float fails as
// int() fails on it.
py::str micros_text(const py::handle &time) { return int_text(micros_of_seconds(time)); }

py::str time_bound(sql::InsertTimeBound bound, const py::handle &time) {
    return str_of(sql::insert_time_bound(bound, utf8_of(micros_text(time))));
}

// A column name out of the class's configuration, as statement text.
std::string column_name(const py::handle &name) {
    if (!PyUnicode_Check(name.ptr())) {
        throw py::type_error(std::string("column names must be str, not ") +
                             Py_TYPE(name.ptr())->tp_name);
    }
    return utf8_of(name);
}

py::str from_log_table(const py::handle &name) {
    return str_of(sql::from_log_table(column_name(name)));
}

// The top-level column names of the document class's tables. A field
// without a column (an external reference, a name starting with "_") is
// nothing a statement can name.
py::set table_columns(const py::module_ &m, const py::object &document_class) {
    py::set names;
    for (py::handle entry : m.attr("DocToSchema").attr("get_schema_json")(document_class)) {
        names.add(entry[py::str("name")]);
    }
    return names;
}

// `int(value)`: an int subclass becomes a plain int, None fails.
py::object as_int(const py::handle &value) { return new_reference(PyNumber_Long(value.ptr())); }

// Whole milliseconds from `started` to `ended`, truncated toward zero. The
// difference of the two date-times is exact to the microsecond; seconds
// since the epoch as floats are not (a job of one millisecond would come
// out as 0.99... ms).
py::object duration_ms(const py::module_ &m, const py::object &started, const py::object &ended) {
    py::object one_microsecond = m.attr("timedelta")(py::arg("microseconds") = 1);
    py::object micros =
        new_reference(PyNumber_FloorDivide((ended - started).ptr(), one_microsecond.ptr()));
    py::int_ thousand(1000);
    if (micros < py::int_(0)) {
        return -new_reference(PyNumber_FloorDivide((-micros).ptr(), thousand.ptr()));
    }
    return new_reference(PyNumber_FloorDivide(micros.ptr(), thousand.ptr()));
}

py::object merge(const py::module_ &m, const py::object &cls, const py::object &document_class,
                 const py::object &start, const py::object &end, const py::object &purge,
                 const py::object &given_criteria) {
    auto [db_con, db_writer] = unpack<2>(cls.attr("get_connection")(document_class));
    py::object criteria = truthy(given_criteria) ? given_criteria : py::dict();

    py::object key_fields = document_class.attr("get_meta_data")()[py::str("key_fields")];
    py::object all_fields = document_class.attr("get_all_fields")();
    py::list names;
    std::vector<bool> stateful;
    for (py::handle item : all_fields.attr("items")()) {
        auto [name, field] = unpack<2>(item);
        names.append(name);
        stateful.push_back(truthy(field.attr("stateful")));
    }
    py::set columns = table_columns(m, document_class);
    // The columns a new main row receives: the stateful ones, and the keys
    // whatever their flag, since a row without its key is matched by no
    // later merge. The update sets the stateful ones that are no key.
    py::list inserted;
    py::list updated;
    for (std::size_t i = 0; i < stateful.size(); ++i) {
        py::object name = names[i];
        if (!contains(columns, name)) {
            continue;
        }
        bool key = contains(key_fields, name);
        if (stateful[i] || key) {
            inserted.append(name);
        }
        if (stateful[i] && !key) {
            updated.append(from_log_table(name));
        }
    }
    // A class whose stateful columns are all keys has nothing to update,
    // and "UPDATE SET" needs an assignment: its keys keep their values.
    if (!truthy(updated)) {
        for (py::handle key : key_fields) {
            updated.append(from_log_table(key));
        }
    }

    // A main row matches by its key alone. Criteria choose the change-log
    // rows; on the main row they would turn a row that no longer meets them
    // into "not matched", and its key would be inserted a second time.
    py::list src_where_statements;
    for (py::handle key : key_fields) {
        src_where_statements.append(from_log_table(key));
    }
    py::list log_where_statements;
    log_where_statements.append(py::str("1=1"));
    py::list purge_where_statements;
    purge_where_statements.append(py::str("1=1"));

    // The purge takes the same criteria as the merge: one it would drop
    // widens the purge to rows the caller meant to keep.
    const bool purging = truthy(purge) && is_number(start) && nonzero(start);

    py::str blank(" ");
    for (py::handle item : criteria.attr("items")()) {
        auto [key, value] = unpack<2>(item);
        auto [parsed, op, ordering] = unpack<3>(cls.attr("parse_search_option")(key));
        bool text = PyUnicode_Check(parsed.ptr());
        // The field as its exact text: a str subclass's own methods could
        // answer the checks below one way and put other text into the
        // statement.
        py::object field = text ? py::object(exact_str(parsed)) : parsed;
        // Criteria on nested fields are not applied.
        if (text && utf8_of(field).find('.') != std::string::npos) {
            if (purging) {
                throw py::value_error("criterion " + quoted_key(key) + " (nested path " +
                                      py::repr(field).cast<std::string>() +
                                      ") is not applied by merge, so the purge would delete "
                                      "change-log rows that do not meet it");
            }
            continue;
        }
        if (!text || !contains(all_fields, field) || !contains(columns, field)) {
            throw py::value_error(py::repr(field).cast<std::string>() + " is no column of " +
                                  class_label(document_class));
        }
        py::object literal_method = cls.attr("_get_sql_value_from_field_path");
        py::str value_text = condition_value(
            [&](const py::handle &element) {
                return literal_method(document_class, field, element);
            },
            op, value, "criterion " + quoted_key(key));
        py::object condition = blank.attr("join")(py::make_tuple(field, py::str(op), value_text));
        log_where_statements.append(condition);
        purge_where_statements.append(condition);
    }

    // Both ids before any statement runs.
    py::object table_id = cls.attr("get_bq_table_id")(document_class, false);
    py::object log_table_id = cls.attr("get_bq_table_id")(document_class, true);

    py::object purge_state = py::str("NONE");
    if (purging) {
        purge_where_statements.append(time_bound(sql::InsertTimeBound::kBefore, start));
        py::object sql_safe = cls.attr("_sql_safe");
        std::vector<py::object> pieces;
        pieces.push_back(sql_safe(log_table_id));
        pieces.push_back(sql_safe(py::str(" AND ").attr("join")(purge_where_statements)));
        py::str purge_statement = fill_statement(py::str(sql::kPurgeSqlTemplate), pieces);
        py::object purge_job = db_con.attr("query")(purge_statement);
        purge_job.attr("result")();
        purge_state = purge_job.attr("state");
    }

    if (is_number(start)) {
        log_where_statements.append(time_bound(sql::InsertTimeBound::kFrom, start));
    }
    if (is_number(end)) {
        log_where_statements.append(time_bound(sql::InsertTimeBound::kTo, end));
    }
    py::object templ = cls.attr("merge_sql_template");
    py::object sql_safe = cls.attr("_sql_safe");
    py::str comma(", ");
    py::object inserted_text = comma.attr("join")(inserted);
    std::vector<py::object> pieces;
    pieces.push_back(sql_safe(table_id));
    pieces.push_back(sql_safe(comma.attr("join")(key_fields)));
    pieces.push_back(sql_safe(log_table_id));
    pieces.push_back(sql_safe(py::str(" AND ").attr("join")(log_where_statements)));
    pieces.push_back(sql_safe(py::str("\nAND ").attr("join")(src_where_statements)));
    pieces.push_back(sql_safe(inserted_text));
    pieces.push_back(sql_safe(inserted_text));
    pieces.push_back(sql_safe(py::str(", \n").attr("join")(updated)));
    py::str merge_statement = fill_statement(templ, pieces);

    py::object query_job = db_con.attr("query")(merge_statement);
    query_job.attr("result")();

    py::dict merge_result;
    merge_result["data_model"] = document_class.attr("__name__");
    merge_result["state"] = query_job.attr("state");
    merge_result["purge_state"] = purge_state;
    merge_result["start"] = is_number(start) ? start : py::none();
    merge_result["end"] = is_number(end) ? end : py::none();
    merge_result["billed_bytes"] = query_job.attr("total_bytes_billed");
    merge_result["slot_time_ms"] = as_int(query_job.attr("slot_millis"));
    py::object started = query_job.attr("started");
    py::object ended = query_job.attr("ended");
    merge_result["started_dt"] = started.attr("strftime")(kJobTimeFormat);
    merge_result["ended_dt"] = ended.attr("strftime")(kJobTimeFormat);
    merge_result["duration_ms"] = duration_ms(m, started, ended);
    merge_result["processed_bytes"] = query_job.attr("total_bytes_processed");
    return merge_result;
}

}  // namespace

py::object merge_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "merge",
        [m](const py::object &cls, const py::object &document_class, const py::object &start,
            const py::object &end, const py::object &purge, const py::object &criteria) {
            return merge(m, cls, document_class, start, end, purge, criteria);
        },
        py::arg("document_class"), py::arg("start") = py::none(), py::arg("end") = py::none(),
        py::arg("purge") = false, py::arg("criteria") = py::none());
}

}  // namespace qeb::engine
