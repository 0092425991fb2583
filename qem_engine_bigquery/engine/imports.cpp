#include "imports.hpp"

#include <initializer_list>
#include <string>

namespace qeb::engine {

namespace py = pybind11;

namespace {

// What an import statement runs: builtins.__import__ with the module's
// globals, so an import hook sees the engine's imports as it sees those of
// a Python module.
py::object import_level0(const py::module_ &m, const char *name, const py::object &fromlist) {
    py::object globals = m.attr("__dict__");
    py::object import = py::module_::import("builtins").attr("__import__");
    return import(name, globals, globals, fromlist, 0);
}

// `import a.b.c`: binds the top-level package `a`.
void import_module(py::module_ &m, const char *name) {
    py::object top = import_level0(m, name, py::none());
    std::string dotted(name);
    m.attr(py::str(dotted.substr(0, dotted.find('.')))) = top;
}

// One name of `from <source> import <name>`: the attribute, else a
// submodule already loaded under that name, else ImportError.
py::object import_from(const py::object &source, const char *name) {
    PyObject *value = PyObject_GetAttrString(source.ptr(), name);
    if (value != nullptr) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    py::object source_name = py::getattr(source, "__name__", py::none());
    if (py::isinstance<py::str>(source_name)) {
        py::str full(source_name.cast<std::string>() + "." + name);
        PyObject *loaded = PyImport_GetModule(full.ptr());
        if (loaded != nullptr) {
            return py::reinterpret_steal<py::object>(loaded);
        }
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
    }
    py::object path = py::getattr(source, "__file__", py::none());
    py::str message = py::isinstance<py::str>(path)
        ? py::str("cannot import name {!r} from {!r} ({})").format(name, source_name, path)
        : py::str("cannot import name {!r} from {!r} (unknown location)").format(name, source_name);
    PyErr_SetImportError(message.ptr(), source_name.ptr(),
                         py::isinstance<py::str>(path) ? path.ptr() : nullptr);
    throw py::error_already_set();
}

// `from <source> import <names...>`
void from_import(py::module_ &m, const char *source, std::initializer_list<const char *> names) {
    py::list fromlist;
    for (const char *name : names) {
        fromlist.append(name);
    }
    py::object module = import_level0(m, source, py::tuple(fromlist));
    for (const char *name : names) {
        m.attr(name) = import_from(module, name);
    }
}

}  // namespace

void import_names(py::module_ &m) {
    import_module(m, "uuid");
    from_import(m, "typing", {"Type"});
    import_module(m, "time");
    from_import(m, "datetime", {"datetime", "timedelta"});
    // Binds `google`; `google.auth.default` is reached through it per call.
    import_module(m, "google.auth");
    from_import(m, "google.api_core.exceptions",
                {"PermissionDenied", "NotFound", "InvalidArgument", "OutOfRange"});
    from_import(m, "google.cloud", {"bigquery"});
    from_import(m, "google.cloud", {"bigquery_storage_v1"});
    from_import(m, "google.cloud.bigquery_storage_v1.types",
                {"WriteStream", "AppendRowsRequest", "ProtoSchema", "ProtoRows"});
    from_import(m, "google.cloud.bigquery_storage_v1.services.big_query_write",
                {"BigQueryWriteAsyncClient"});
    from_import(m, "google.protobuf.descriptor_pb2", {"DescriptorProto"});
    from_import(m, "qem_dreb_proto", {"DrebProto"});
    from_import(m, "qem_fields", {"TimestampField", "DateTimeField", "TimeField"});
    from_import(m, "qem_engine", {"Engine", "BaseDocument", "EmbeddedDocumentField", "ListField"});
    from_import(m, "qem_engine_bigquery.proto", {"DocToProto"});
    from_import(m, "qem_engine_bigquery.schema", {"DocToSchema"});
}

}  // namespace qeb::engine
