#include "doc_to_proto.hpp"

#include "support/cycle_guard.hpp"
#include "support/calls.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"
#include "titlecase.hpp"

#include <string>
#include <vector>

namespace qeb::proto {

namespace {

using namespace pybind11::literals;

constexpr int kLabelOptional = 1;
constexpr int kLabelRepeated = 3;

// Class constants, in the order the class defines them.
constexpr int kMessageType = 11;    // TYPE_MESSAGE
constexpr int kReferenceType = 9;   // TYPE_STRING

// Field class name and protobuf type number, in lookup order: a field takes
// the first entry it is an instance of, so where one field class derives
// from another (DoubleField from FloatField, the sized integers from
// IntField) the derived class is listed first. FloatField travels as a
// double: its column is a 64-bit FLOAT, and BigQuery has no narrower one.
struct TypeEntry {
    const char *field_class;
    int type_number;
};
constexpr TypeEntry kTypeTable[] = {
    {"DoubleField", 1},            {"FloatField", 1},     {"Int64Field", 3},
    {"DateField", 3},              {"TimestampField", 3}, {"UInt64Field", 4},
    {"Int32Field", 5},             {"Fixed64Field", 6},   {"Fixed32Field", 7},
    {"DateTimeField", 9},          {"TimeField", 9},      {"ByteField", 12},
    {"CompressedStringField", 12}, {"UInt32Field", 13},   {"SFixed32Field", 15},
    {"SFixed64Field", 16},         {"IntField", 3},       {"BooleanField", 8},
    {"StringField", 9},            {"DecimalField", 9},   {"JsonField", 9},
};

bool starts_with_underscore(const py::handle &name) {
    const Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length < 0) {
        throw py::error_already_set();
    }
    return length > 0 && PyUnicode_ReadChar(name.ptr(), 0) == '_';
}

// The type number of the first `type_dict` entry whose class `field` is an
// instance of, or None when no entry matches.
py::object table_type(const py::object &cls, const py::handle &field) {
    for (py::handle item : cls.attr("type_dict").attr("items")()) {
        auto entry = py::reinterpret_borrow<py::object>(item);
        if (py::isinstance(field, entry[py::int_(0)])) {
            return entry[py::int_(1)];
        }
    }
    return py::none();
}

class Walk {
public:
    explicit Walk(const py::module_ &module) : module_(module) {}

    // One level of the row type: a DescriptorProto named after the last part
    // of `label`, its fields numbered from 1, embedded documents nested.
    py::object doc_to_pb(const py::object &cls, const py::object &label,
                         const py::object &document_class, const py::object &is_log_table) const {
        // A document class that embeds itself would recurse without end; the
        // recursion guard still bounds walks that are deep without a cycle.
        CycleGuard<struct RowTypeWalk> chain(
            py::none(), document_class, [](const std::string &name, const std::string &cycle) {
                return "document class " + name + " embeds itself: " + cycle;
            });
        RecursionGuard guard(" while mapping the document class " + class_label(document_class));
        py::object sample = document_class();
        py::list fields;
        py::list children;
        long counter = 0;

        const py::object base_field = global("BaseField");
        const py::object embedded_field = global("EmbeddedDocumentField");
        const py::object list_field = global("ListField");
        const py::object field_proto = global("FieldDescriptorProto");

        auto add_message_field = [&](const py::handle &name, const py::object &document_type,
                                     int field_label) {
            ++counter;
            const py::str title(title_case(py::str(name).cast<std::string>()));
            children.append(cls.attr("_doc_to_pb")(title, document_type));
            fields.append(field_proto("name"_a = name, "number"_a = counter,
                                      "label"_a = field_label, "type"_a = cls.attr("MESSAGE"),
                                      "type_name"_a = label + py::str(".") + title));
        };
        auto add_value_field = [&](const py::handle &name, const py::handle &field,
                                   int field_label) {
            py::object type_number = table_type(cls, field);
            if (type_number.is_none()) {
                return;  // no protobuf type for this field class: left out
            }
            ++counter;
            fields.append(field_proto("name"_a = name, "number"_a = counter,
                                      "label"_a = field_label, "type"_a = type_number));
        };

        // The instance's own listing, in its order (dir() would sort it).
        for (py::handle name : sample.attr("__dir__")()) {
            // Read before any test, past any attribute hook of the document.
            py::object value = generic_getattr(sample, name);
            if (starts_with_underscore(name) || !py::isinstance(value, base_field)) {
                continue;
            }
            if (py::isinstance(value, embedded_field)) {
                add_message_field(name, value.attr("document_type_class"), kLabelOptional);
            } else if (py::isinstance(value, list_field)) {
                py::object item = value.attr("field");
                if (py::isinstance(item, embedded_field)) {
                    add_message_field(name, item.attr("document_type_class"), kLabelRepeated);
                } else {
                    add_value_field(name, item, kLabelRepeated);
                }
            } else {
                add_value_field(name, value, kLabelOptional);
            }
        }

        if (truthy(is_log_table)) {
            ++counter;
            fields.append(field_proto("name"_a = "_ins", "number"_a = counter,
                                      "label"_a = kLabelOptional,
                                      "type"_a = cls.attr("type_dict")[global("TimestampField")]));
            ++counter;
            fields.append(field_proto("name"_a = "_op", "number"_a = counter,
                                      "label"_a = kLabelOptional,
                                      "type"_a = cls.attr("type_dict")[global("StringField")]));
        }

        py::object message_name = label.attr("rsplit")(".", 1)[py::int_(-1)];
        py::object descriptor = global("DescriptorProto")("name"_a = message_name, "field"_a = fields);
        for (py::handle child : children) {
            descriptor.attr("nested_type").attr("add")().attr("MergeFrom")(child);
        }
        return descriptor;
    }

    // The row message class of a document class, its file descriptor built
    // once per label and kept in `library`. A label names no class: two
    // classes of one name (two modules, a class defined again), or a class
    // named PersonRlog beside Person's change log, meet under one label, so
    // an entry is used only for the class it was built from.
    py::object get_proto(const py::object &cls, const py::object &document_class,
                         const py::object &is_log_table) const {
        const bool log_table = truthy(is_log_table);
        py::object label = document_class.attr(interned<"__name__">());
        if (log_table) {
            label = label + interned<"Rlog">();
        }
        py::object file_proto;
        if (contains(cls.attr(interned<"library">()), label)) {
            file_proto = cls.attr(interned<"library">())[label];
        }
        if (!file_proto || !built_for(label, file_proto, document_class, log_table)) {
            py::object message = cls.attr("_doc_to_pb")(label, document_class, is_log_table);
            // proto2, not proto3: the service decodes rows with proto2 rules,
            // and only with presence are zero, false and "" put on the wire
            // instead of arriving as NULL.
            file_proto = global("FileDescriptorProto")(
                "name"_a = label.attr("lower")() + py::str(".proto"), "package"_a = "",
                "syntax"_a = "proto2");
            file_proto.attr("message_type").attr("add")().attr("MergeFrom")(message);
            cls.attr("library")[label] = file_proto;
            remember(label, file_proto, document_class, log_table);
        }
        py::list files;
        files.append(file_proto);
        return call(module_attr<"GetMessages">(global_name<"message_factory">(module_)),
                    files)[label];
    }

private:
    py::object global(const char *name) const { return module_.attr(name); }

    // Whether `file_proto`, found under `label`, is the one built for this
    // class and table. The record names its class by a weak reference, so a
    // class that is gone (and a new one at its address) matches no entry,
    // and the library keeps no class alive. An entry that no record vouches
    // for (stored by someone else, or replaced since) is built again.
    bool built_for(const py::object &label, const py::object &file_proto,
                   const py::object &document_class, bool log_table) const {
        PyObject *record = PyDict_GetItemWithError(origins_.ptr(), label.ptr());
        if (record == nullptr) {
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            return false;
        }
        return PyTuple_GET_ITEM(record, 0) == file_proto.ptr() &&
               PyWeakref_GetObject(PyTuple_GET_ITEM(record, 1)) == document_class.ptr() &&
               PyTuple_GET_ITEM(record, 2) == (log_table ? Py_True : Py_False);
    }

    // Notes what the entry under `label` was built from. A class that takes
    // no weak reference leaves no record: its entry is built at every call.
    void remember(const py::object &label, const py::object &file_proto,
                  const py::object &document_class, bool log_table) const {
        PyObject *ref = PyWeakref_NewRef(document_class.ptr(), nullptr);
        if (ref == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            origins_.attr("pop")(label, py::none());
            return;
        }
        origins_[label] = py::make_tuple(file_proto, new_reference(ref), py::bool_(log_table));
    }

    py::module_ module_;
    // label -> (file descriptor, weak reference to its class, log table):
    // what each stored entry was built from. Shared by the copies of the
    // walk that the class methods hold.
    py::dict origins_;
};

}  // namespace

std::vector<const char *> value_field_classes() {
    std::vector<const char *> names;
    for (const TypeEntry &entry : kTypeTable) {
        names.push_back(entry.field_class);
    }
    return names;
}

py::object make_doc_to_proto(const py::module_ &module) {
    auto metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    auto base = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    const py::str name("DocToProto");
    const py::tuple bases = py::make_tuple(base);

    py::object ns = metaclass.attr("__prepare__")(name, bases);
    ns["__module__"] = module.attr("__name__");
    ns["__doc__"] = py::str(
        "Protobuf row types of document classes for the BigQuery Storage Write API.\n\n"
        "A namespace of class methods, never instantiated. ``get_proto`` gives the\n"
        "message class of a document class's rows (main or change-log table);\n"
        "``library`` keeps one file descriptor per message label, built for the\n"
        "class last asked for under it.");
    ns["__qualname__"] = name;

    py::dict type_dict;
    for (const TypeEntry &entry : kTypeTable) {
        type_dict[module.attr(entry.field_class)] = entry.type_number;
    }
    ns["type_dict"] = type_dict;
    ns["MESSAGE"] = kMessageType;
    ns["REFERENCE"] = kReferenceType;
    ns["library"] = py::dict();

    const Walk walk{module};
    ns["get_proto"] = make_classmethod(
        "get_proto",
        [walk](const py::object &cls, const py::object &document_class,
               const py::object &is_log_table) {
            return walk.get_proto(cls, document_class, is_log_table);
        },
        py::arg("document_class"), py::arg("is_log_table") = false);
    ns["_doc_to_pb"] = make_classmethod(
        "_doc_to_pb",
        [walk](const py::object &cls, const py::object &label, const py::object &document_class,
               const py::object &is_log_table) {
            return walk.doc_to_pb(cls, label, document_class, is_log_table);
        },
        py::arg("label"), py::arg("document_class"), py::arg("is_log_table") = false);

    return metaclass(name, bases, ns);
}

}  // namespace qeb::proto
