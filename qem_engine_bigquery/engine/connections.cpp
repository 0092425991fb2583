#include "connections.hpp"

#include "support/calls.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"

namespace qeb::engine {

namespace py = pybind11;

namespace {

// The slot shared by connect() without a class, with a false address and
// with an address that names no `_db`.
const char *const kSharedSlot = "";
constexpr char kLogSuffix[] = "_rlog";

// Both clients are built anew on every call and stored before being read
// back, so the caller gets what the slot holds, whatever mapping
// `_database` is.
py::object store_pair(const py::object &cls, const py::object &slot, const py::object &db_con,
                      const py::object &db_writer) {
    cls.attr(interned<"_database">())[slot] = py::make_tuple(db_con, db_writer);
    return cls.attr(interned<"_database">())[slot];
}

py::object connect(const py::object &cls, const py::object &document_class) {
    py::object address = py::none();
    if (truthy(document_class)) {
        address = document_class.attr(interned<"get_address">())(cls);
    }
    if (!truthy(address)) {
        py::object db_con = call_with_mapping(cls.attr(interned<"engine_connector">()),
                                              cls.attr(interned<"engine_default_connector_param">()));
        py::object db_writer =
            call_with_mapping(cls.attr(interned<"engine_writer">()),
                              cls.attr(interned<"engine_default_connector_param">()));
        return store_pair(cls, py::str(kSharedSlot), db_con, db_writer);
    }
    py::object slot = address.attr(interned<"get">())("_db", kSharedSlot);
    // The address keys without a leading "_" are the query client's
    // keyword arguments; `_db`, `_dataset` and the like are the engine's.
    py::dict client_params;
    for (py::handle item : address.attr(interned<"items">())()) {
        auto [key, value] = unpack<2>(item);
        if (!truthy(key.attr(interned<"startswith">())("_"))) {
            client_params[key] = value;
        }
    }
    py::object connector_params = client_params;
    if (!truthy(client_params)) {
        connector_params = cls.attr(interned<"engine_default_connector_param">());
    }
    py::object db_con = call_with_mapping(cls.attr(interned<"engine_connector">()), connector_params);
    // The writer never sees the address: it always takes the defaults.
    py::object db_writer = call_with_mapping(cls.attr(interned<"engine_writer">()),
                                             cls.attr(interned<"engine_default_connector_param">()));
    return store_pair(cls, slot, db_con, db_writer);
}

py::object get_project_id(const py::module_ &m, const py::object &cls,
                          const py::object &document_class) {
    py::object address = py::dict();
    if (truthy(document_class)) {
        address = call(document_class.attr(interned<"get_address">()), cls);
    }
    py::object get = address.attr(interned<"get">());
    // Asked on every call, also when the address names its project, so a
    // broken credentials set-up fails every call alike.
    py::object default_project =
        call(module_attr<"default">(module_attr<"auth">(global_name<"google">(m))))
            [py::int_(1)];
    py::object project_id = call(get, interned<"project">(), default_project);
    py::object dataset_id =
        call(get, interned<"_dataset">(), py::object(cls.attr(interned<"default_dataset">())));
    return py::make_tuple(project_id, dataset_id);
}

py::object get_bq_table_id(const py::object &cls, const py::object &document_class,
                           const py::object &is_log_table) {
    py::object table_name = call(document_class.attr(interned<"get_collection_name">()), cls);
    auto [project_id, dataset_id] =
        unpack<2>(call(cls.attr(interned<"get_project_id">()), document_class));
    if (truthy(is_log_table)) {
        table_name = table_name + interned<kLogSuffix>();
    }
    return call_method<"join">(interned<".">(), py::make_tuple(project_id, dataset_id, table_name));
}

}  // namespace

py::object connect_method(const py::module_ &) {
    return qeb::make_classmethod("connect", connect, py::arg("document_class") = py::none());
}

py::object get_project_id_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "get_project_id",
        [m](const py::object &cls, const py::object &document_class) {
            return get_project_id(m, cls, document_class);
        },
        py::arg("document_class"));
}

py::object get_bq_table_id_method(const py::module_ &) {
    return qeb::make_classmethod("get_bq_table_id", get_bq_table_id, py::arg("document_class"),
                                 py::arg("is_log_table") = false);
}

}  // namespace qeb::engine
