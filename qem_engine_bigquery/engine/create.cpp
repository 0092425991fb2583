#include "create.hpp"

#include "bounds.hpp"
#include "handling.hpp"
#include "recovery.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"

namespace qeb::engine {

namespace py = pybind11;

namespace {

struct Write {
    py::object db_con;
    py::object db_writer;
    py::object table_id;
    py::object message_class;
    py::object payload;
};

// After the first append failed: look the table up, bring it into shape,
// retry. Answers what the retry answered; raises when the document no
// longer fits its table.
py::object recover(const py::module_ &m, const py::object &cls, const py::object &document_class,
                   const Write &w) {
    auto retry = [&](int count, const char *reason) {
        return cls.attr("_insert_retry")(w.db_writer, count, reason, w.table_id, w.message_class,
                                         w.payload);
    };
    // The table calls below are the write's too, bounded as its appends.
    RecoveryBounds bounds;
    py::object table_info = cls.attr("get_table_info")(w.table_id);
    if (table_info.is_none()) {
        cls.attr("create_table")(document_class);
        return retry(kSlowRetries, kTableNotYetCreated);
    }
    Comparison table = compare_with_document(m, document_class, table_info, false);
    // The table lacks columns of the document (or has just the same): give
    // it the document's schema.
    if (table.fit == TableFit::kNarrower) {
        give_schema(m, w.db_con, table_info, table.document_schema);
        return retry(kSlowRetries, kFieldNotYetAdded);
    }
    // The table has every column of the document and more: leave it be.
    if (table.fit == TableFit::kWider) {
        return retry(kStandardRetries, kStandardRetry);
    }
    raise_new(PyExc_TypeError, py::str(kDefinitionDiffers) + py::str(w.table_id));
}

py::object create(const py::module_ &m, const py::object &cls, const py::object &document_class,
                  const py::object &db_content, const py::object &doc_id) {
    Write w;
    auto pair = unpack<2>(cls.attr("get_connection")());
    w.db_con = pair[0];
    w.db_writer = pair[1];
    // The caller's own mapping loses these keys, whatever happens next.
    db_content.attr("pop")("_unknown", py::none());
    db_content.attr("pop")("_id", py::none());
    w.table_id = cls.attr("get_bq_table_id")(document_class, py::arg("is_log_table") = false);
    w.message_class = m.attr("DocToProto").attr("get_proto")(document_class);
    auto serialized = unpack<2>(m.attr("DrebProto").attr("serialize")(
        db_content, py::arg("message_class") = w.message_class));
    w.payload = serialized[1];
    try {
        cls.attr("_write_insert")(w.db_writer, w.table_id, w.message_class, w.payload);
    } catch (py::error_already_set &first) {
        // An interruption or an exit request is no failed write.
        if (!first.matches(PyExc_Exception)) {
            throw;
        }
        bool done = while_handling(first.value(), [&] {
            return truthy(recover(m, cls, document_class, w));
        });
        if (!done) {
            // The first error itself, not the last attempt's.
            throw;
        }
    }
    if (!doc_id.is_none()) {
        return doc_id;
    }
    return py::str(m.attr("uuid").attr("uuid4")());
}

}  // namespace

py::object create_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "create",
        [m](const py::object &cls, const py::object &document_class, const py::object &db_content,
            const py::object &doc_id) {
            return create(m, cls, document_class, db_content, doc_id);
        },
        py::arg("document_class"), py::arg("db_content"), py::arg("doc_id") = py::none());
}

}  // namespace qeb::engine
