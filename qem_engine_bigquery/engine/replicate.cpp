#include "replicate.hpp"

#include "bounds.hpp"
#include "handling.hpp"
#include "recovery.hpp"
#include "stamps.hpp"
#include "support/calls.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"
#include "writers.hpp"

#include <string>
#include <utility>

namespace qeb::engine {

namespace py = pybind11;

namespace {

struct Batch {
    py::object db_con;
    py::object db_writer;
    py::object table_id;
    py::object log_table_id;
    py::object message_class;
    py::object payload;
};

struct Outcome {
    int status;
    py::object msg;
};

// The insert time of one row: the current time, read now, through the
// class's converter for timestamps (integer microseconds), moved one past
// the last stamp given to the same table when the clock has not gone beyond
// it. A converter that answers no 64-bit integer is taken at its word.
py::object insert_time(const py::module_ &m, const py::object &cls, const std::string &table) {
    py::object encode = cls.attr(interned<"encoders">())[global_name<"TimestampField">(m)];
    py::object now = call_method<"timestamp">(call_method<"now">(global_name<"datetime">(m)));
    py::object reading = call(encode, now);
    if (!PyLong_Check(reading.ptr()) || PyBool_Check(reading.ptr())) {
        return reading;
    }
    int overflow = 0;
    long long micros = PyLong_AsLongLongAndOverflow(reading.ptr(), &overflow);
    if (overflow != 0) {
        return reading;
    }
    if (micros == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return py::int_(next_stamp(table, micros));
}

// The change-log row of one task: a copy of its content, so the caller's
// mapping stays as it was. `table` names the change-log table it goes into.
py::object log_row(const py::module_ &m, const py::object &cls, const py::handle &task,
                   const std::string &table) {
    py::object content = task[interned<"content">()];
    py::object row = call_method<"copy">(content);
    call_method<"pop">(row, interned<"_unknown">(), py::none());
    call_method<"pop">(row, interned<"_id">(), py::none());
    py::dict stamp;
    stamp[interned<"_ins">()] = insert_time(m, cls, table);
    stamp[interned<"_op">()] = task[interned<"op">()];
    call_method<"update">(row, stamp);
    return row;
}

// After the first append failed: bring the change-log table into shape
// (the main table with it) and retry. A table that no longer fits is
// reported, not raised; spent retries report the first error's text, and
// refused rows, which no retry repeats, the refusal's.
Outcome recover(const py::module_ &m, const py::object &cls, const py::object &document_class,
                const Batch &b, const py::handle &first_error) {
    py::object refusal;
    auto retry = [&](int count, const char *reason) -> py::object {
        try {
            return cls.attr("_insert_retry")(b.db_writer, count, reason, b.log_table_id,
                                             b.message_class, b.payload);
        } catch (py::error_already_set &e) {
            // The service refused rows of the batch: a failed write,
            // reported like spent retries rather than raised.
            if (!is_refused_rows(m, e.value())) {
                throw;
            }
            refusal = e.value();
            return py::bool_(false);
        }
    };
    // The table calls below are the write's too, bounded as its appends.
    RecoveryBounds bounds;
    py::object done;
    py::object log_table_info = cls.attr(interned<"get_table_info">())(b.log_table_id);
    if (log_table_info.is_none()) {
        cls.attr(interned<"create_table">())(document_class, py::arg("is_log_table") = true);
        // A change log without its main table could be neither scanned nor
        // merged.
        if (cls.attr(interned<"get_table_info">())(b.table_id).is_none()) {
            cls.attr(interned<"create_table">())(document_class);
        }
        done = retry(kSlowRetries, kTableNotYetCreated);
    } else {
        Comparison log_table = compare_with_document(m, document_class, log_table_info, true);
        if (log_table.fit == TableFit::kNarrower) {
            // Both tables get the document's columns, since merge carries
            // the change log's columns into the main table; the main table's
            // own are not compared.
            give_schema(m, b.db_con, log_table_info, log_table.document_schema);
            py::object table_info = cls.attr("get_table_info")(b.table_id);
            if (table_info.is_none()) {
                // A main table gone missing is made with those columns,
                // instead of failing the batch halfway through widening.
                cls.attr(interned<"create_table">())(document_class);
            } else {
                give_schema(m, b.db_con, table_info,
                            m.attr("DocToSchema").attr("get_schema_bq")(document_class));
            }
            done = retry(kSlowRetries, kFieldNotYetAdded);
        } else if (log_table.fit == TableFit::kWider) {
            done = retry(kStandardRetries, kStandardRetry);
        } else {
            return {kStatusDefinitionDiffers,
                    py::str(kDefinitionDiffers) + py::str(b.log_table_id)};
        }
    }
    if (refusal) {
        return {kStatusFailed, py::str(refusal)};
    }
    if (!truthy(done)) {
        // The first error's text, not the last attempt's.
        return {kStatusFailed, py::str(first_error)};
    }
    return {kStatusOk, py::str("")};
}

py::object replicate(const py::module_ &m, const py::object &cls,
                     const py::object &document_class, const py::object &task_list) {
    Batch b;
    auto pair = unpack<2>(call(cls.attr(interned<"get_connection">())));
    b.db_con = pair[0];
    b.db_writer = pair[1];
    b.table_id = call_kw(cls.attr(interned<"get_bq_table_id">()), keywords<"is_log_table">(),
                         document_class, py::bool_(false));
    b.log_table_id = call_kw(cls.attr(interned<"get_bq_table_id">()), keywords<"is_log_table">(),
                             document_class, py::bool_(true));

    // The tasks are gone through twice (results, then rows); taken once
    // here, so a one-pass iterable gives its rows too instead of results
    // that report rows never written. Always a copy, a list too: the loops
    // call the tasks' own methods, which may change the caller's list, and
    // the copy holds every task while it is used.
    auto tasks = new_reference<py::list>(PySequence_List(task_list.ptr()));
    // Stamps rise per table, in the units of the rows that go into it.
    std::string stamp_table = py::str(b.log_table_id).cast<std::string>();
    py::list rows;
    py::list results;
    for (py::handle task : tasks) {
        py::dict result;
        result[interned<"id">()] = call_method<"get">(task, interned<"id">(), interned<"">());
        result[interned<"op">()] = task[interned<"op">()];
        results.append(result);
    }
    for (py::handle task : tasks) {
        rows.append(log_row(m, cls, task, stamp_table));
    }
    b.message_class = call_kw(global_name<"DocToProto">(m).attr(interned<"get_proto">()),
                              keywords<"is_log_table">(), document_class, py::bool_(true));
    {
        // The serialiser's messages (the first element) serve nothing here:
        // they go at once instead of living through the append.
        auto serialized =
            unpack<2>(call_kw(global_name<"DrebProto">(m).attr(interned<"serialize">()),
                              keywords<"message_class">(), rows, b.message_class));
        b.payload = std::move(serialized[1]);
    }

    Outcome outcome{kStatusOk, py::str("")};
    try {
        call(cls.attr(interned<"_write_insert">()), b.db_writer, b.log_table_id, b.message_class,
             b.payload);
    } catch (py::error_already_set &first) {
        // An interruption or an exit request is no failed write.
        if (!first.matches(PyExc_Exception)) {
            throw;
        }
        outcome = while_handling(first.value(), [&] {
            return recover(m, cls, document_class, b, first.value());
        });
    }
    py::int_ status(outcome.status);
    for (py::handle result : results) {
        result[interned<"status">()] = status;
        result[interned<"msg">()] = outcome.msg;
    }
    return results;
}

}  // namespace

py::object forget_stamps_function() {
    return py::cpp_function([] { forget_stamps(); }, py::name("_forget_stamps"));
}

py::object replicate_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "replicate",
        [m](const py::object &cls, const py::object &document_class,
            const py::object &task_list) { return replicate(m, cls, document_class, task_list); },
        py::arg("document_class"), py::arg("task_list"));
}

}  // namespace qeb::engine
