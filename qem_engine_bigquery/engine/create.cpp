#include "create.hpp"

#include "bounds.hpp"
#include "handling.hpp"
#include "recovery.hpp"
#include "support/calls.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"

#include <utility>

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
        return cls.attr(interned<"_insert_retry">())(w.db_writer, count, reason, w.table_id,
                                                   w.message_class, w.payload);
    };
    // The table calls below are the write's too, bounded as its appends.
    RecoveryBounds bounds;
    py::object table_info = cls.attr("get_table_info")(w.table_id);
    if (table_info.is_none()) {
        cls.attr(interned<"create_table">())(document_class);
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
    auto pair = unpack<2>(call(cls.attr(interned<"get_connection">())));
    w.db_con = pair[0];
    w.db_writer = pair[1];
    // The caller's own mapping loses these keys, whatever happens next.
    call_method<"pop">(db_content, interned<"_unknown">(), py::none());
    call_method<"pop">(db_content, interned<"_id">(), py::none());
    w.table_id = call_kw(cls.attr(interned<"get_bq_table_id">()), keywords<"is_log_table">(),
                         document_class, py::bool_(false));
    w.message_class =
        call(global_name<"DocToProto">(m).attr(interned<"get_proto">()), document_class);
    {
        // The serialiser's messages (the first element) serve nothing here:
        // they go at once instead of living through the append.
        auto serialized =
            unpack<2>(call_kw(global_name<"DrebProto">(m).attr(interned<"serialize">()),
                              keywords<"message_class">(), db_content, w.message_class));
        w.payload = std::move(serialized[1]);
    }
    try {
        call(cls.attr(interned<"_write_insert">()), w.db_writer, w.table_id, w.message_class,
             w.payload);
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
    return py::str(module_attr<"uuid4">(global_name<"uuid">(m))());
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
