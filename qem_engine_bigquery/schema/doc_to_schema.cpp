#include "doc_to_schema.hpp"

#include <string>
#include <utility>

#include "columns.hpp"
#include "support/cycle_guard.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"

namespace qeb::schema {

namespace {

constexpr const char *kClassName = "DocToSchema";
constexpr const char *kClassDoc = "QEM Document to Bigquery Json Schema";
constexpr int kMemoSize = 1024;

// The module's namespace, read at call time the way a Python function reads
// its globals, so that a replaced module attribute takes effect.
class Globals {
public:
    explicit Globals(py::dict ns) : ns_(std::move(ns)) {}

    py::object operator[](const char *name) const {
        PyObject *value = PyDict_GetItemString(ns_.ptr(), name);  // borrowed
        if (value == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

private:
    py::dict ns_;
};

py::object builtin_type(PyTypeObject *type) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
}

// The first type_dict entry whose class the object is an instance of gives
// the column its type; without a match the entry stays without "type".
void apply_type_lookup(const py::object &cls, const py::handle &field, py::dict &entry) {
    py::object items = cls.attr("type_dict").attr("items")();
    for (py::handle item : items) {
        py::object field_class = item[py::int_(0)];
        if (py::isinstance(field, field_class)) {
            entry["type"] = item[py::int_(1)];
            return;
        }
    }
}

py::object get_field_json(const Globals &g, const py::object &cls, const py::object &key,
                          const py::object &field) {
    py::dict entry;
    entry["name"] = key;
    entry["mode"] = truthy(field.attr("required")) ? kModeRequired : kModeNullable;
    py::object description = field.attr("description");
    entry["description"] = truthy(description) ? description : py::str("");

    if (py::isinstance(field, g["ListField"])) {
        entry["mode"] = kModeRepeated;
        py::object item = field.attr("field");
        if (py::isinstance(item, g["EmbeddedDocumentField"])) {
            entry["fields"] = cls.attr("get_schema_json")(item.attr("document_type_class"));
            entry["type"] = kTypeRecord;
        } else {
            apply_type_lookup(cls, item, entry);
        }
    } else if (py::isinstance(field, g["EmbeddedDocumentField"])) {
        entry["fields"] = cls.attr("get_schema_json")(field.attr("document_type_class"));
        entry["type"] = kTypeRecord;
    } else if (py::isinstance(field, g["ExternalField"])) {
        return py::none();  // a reference to another document has no column
    } else {
        apply_type_lookup(cls, field, entry);
    }
    return entry;
}

// The walk behind the memo: runs once per (mapping class, document class)
// while the pair stays memoised.
py::list build_schema_json(const Globals &g, const py::object &cls,
                           const py::object &document_class) {
    qeb::CycleGuard<struct ColumnWalk> step(
        cls, document_class, [](const std::string &label, const std::string &cycle) {
            return "cannot build the columns of document class " + label + ": it embeds itself (" +
                   cycle + ")";
        });
    qeb::RecursionGuard guard(" while building the columns of " + class_label(document_class));

    py::object sample = document_class();
    py::list columns;
    // The instance's own listing, in its order: the builtin dir() would sort.
    py::object names = sample.attr("__dir__")();
    for (py::handle listed : names) {
        py::object name = py::reinterpret_borrow<py::object>(listed);
        // Read before any test, bypassing the document's own attribute hooks.
        py::object value = qeb::generic_getattr(sample, name);
        if (truthy(name.attr("startswith")("_")) || !py::isinstance(value, g["BaseField"])) {
            continue;
        }
        py::object entry = cls.attr("get_field_json")(name, value);
        if (!entry.is_none()) {
            columns.append(entry);
        }
    }
    return columns;
}

py::list json_to_schema(const Globals &g, const py::object &cls, const py::object &json_schema) {
    py::list result;
    for (py::handle entry : json_schema) {
        // A copy, so the memoised entries are never changed.
        py::dict column = builtin_type(&PyDict_Type)(entry);
        if (column.contains("fields")) {
            py::object nested = column.attr("pop")("fields");
            column["fields"] = cls.attr("json_to_schema")(nested);
        }
        py::object name = column.attr("pop")("name");
        py::object type = column.attr("pop")("type");
        result.append(g["SchemaField"](name, type, **column));
    }
    return result;
}

py::object get_schema_bq(const py::object &cls, const py::object &document_class,
                         const py::object &is_log_table) {
    py::object memoised = cls.attr("get_schema_json")(document_class);
    // The memo owns its list: extend a copy.
    py::list schema = qeb::new_reference(PySequence_List(memoised.ptr()));
    if (truthy(is_log_table)) {
        for (const ChangeLogColumn &column : kChangeLogColumns) {
            py::dict entry;
            entry["name"] = column.name;
            entry["type"] = column.type;
            entry["mode"] = column.mode;
            entry["description"] = column.description;
            schema.append(entry);
        }
    }
    return cls.attr("json_to_schema")(schema);
}

py::set get_schema_fields(const py::object &cls, const py::object &bq_schema,
                          const py::object &path) {
    py::set result;
    const py::str dot(".");
    for (py::handle column : bq_schema) {
        py::object sub_columns = column.attr("fields");
        if (truthy(sub_columns)) {
            py::object prefix = path + dot + column.attr("name");
            result.attr("update")(cls.attr("get_schema_fields")(sub_columns, prefix));
        } else {
            result.add(path + dot + column.attr("name"));
        }
    }
    return result;
}

py::dict make_type_dict(const Globals &g) {
    py::dict table;
    for (const TypeEntry &entry : kTypeTable) {
        table[g[entry.field_class]] = entry.bq_type;
    }
    return table;
}

}  // namespace

void define_doc_to_schema(py::module_ &module) {
    const Globals g(module.attr("__dict__"));

    // As a class statement does it: the metaclass's namespace, then
    // __module__, the doc text, __qualname__ and the body in order.
    py::object metaclass = builtin_type(&PyType_Type);
    py::tuple bases = py::make_tuple(builtin_type(&PyBaseObject_Type));
    py::object ns = metaclass.attr("__prepare__")(kClassName, bases);
    ns["__module__"] = module.attr("__name__");
    ns["__doc__"] = kClassDoc;
    ns["__qualname__"] = kClassName;

    ns["type_dict"] = make_type_dict(g);

    ns["get_field_json"] = qeb::make_classmethod(
        "get_field_json",
        [g](const py::object &cls, const py::object &key, const py::object &field) {
            return get_field_json(g, cls, key, field);
        },
        py::scope(module), py::arg("key"), py::arg("field"));

    // One memo for this class and its subclasses: lru_cache keys on the
    // calling class and the document class together.
    py::cpp_function walk(
        [g](const py::object &cls, const py::object &document_class) {
            return build_schema_json(g, cls, document_class);
        },
        py::name("get_schema_json"), py::scope(module), py::arg("cls"),
        py::arg("document_class"));
    py::object memoised = g["lru_cache"](py::arg("maxsize") = kMemoSize)(walk);
    ns["get_schema_json"] = qeb::classmethod(memoised);

    ns["json_to_schema"] = qeb::make_classmethod(
        "json_to_schema",
        [g](const py::object &cls, const py::object &json_schema) {
            return json_to_schema(g, cls, json_schema);
        },
        py::scope(module), py::arg("json_schema"));

    ns["get_schema_bq"] = qeb::make_classmethod(
        "get_schema_bq",
        [](const py::object &cls, const py::object &document_class,
           const py::object &is_log_table) {
            return get_schema_bq(cls, document_class, is_log_table);
        },
        py::scope(module), py::arg("document_class"), py::arg("is_log_table") = false);

    ns["get_schema_fields"] = qeb::make_classmethod(
        "get_schema_fields",
        [](const py::object &cls, const py::object &bq_schema, const py::object &path) {
            return get_schema_fields(cls, bq_schema, path);
        },
        py::scope(module), py::arg("bq_schema"), py::arg("path") = "root");

    module.attr(kClassName) = metaclass(kClassName, bases, ns);
}

}  // namespace qeb::schema
