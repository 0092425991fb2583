"""Start-up of the engine module and its class tree."""

from __future__ import annotations

import pytest
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import BigQueryWriteClient
from google.cloud.bigquery_storage_v1.services.big_query_write import BigQueryWriteAsyncClient

import qem_engine
import qem_fields

from harness import subproc

CLASSES = [
    # name, base, doc
    ("BigqueryEngine", "Engine", "QEM Document Engine based on Bigquery\n\n    "),
    ("BigqueryWriteEngine", "BigqueryEngine", "Bigquery Engine Writer Using Exact-Once strategy"),
    ("BigqueryStreamEngine", "BigqueryWriteEngine", None),
    ("BigqueryAppendOnlyEngine", "BigqueryStreamEngine", None),
    ("BigqueryAsyncWriteEngine", "BigqueryEngine", "Bigquery Engine Writer Using Streaming strategy"),
    ("BigqueryBatchEngine", "BigqueryWriteEngine", "Bigquery Engine Writer Using Batch strategy\n\n    "),
]
CLASS_NAMES = [c[0] for c in CLASSES]

BASE_ATTRIBUTES = [
    "support_unknown", "engine_param", "engine_connector", "engine_writer", "scan_and_fetch",
    "default_dataset", "OPERATORS", "TIME_PARTITION_CONFIG", "encoders", "decoders",
    "scan_sql_template", "merge_sql_template",
]
# The methods built so far, in the class's definition order.
BASE_METHODS = [
    "connect", "get_project_id", "_get_proto_data", "_write_insert", "_sql_safe",
    "_get_sql_value_from_field_path", "_get_scan_source_sql", "_get_unnest_sql", "scan", "search",
    "get_table_info", "get_bq_table_id", "_insert_retry", "create_table", "replicate", "merge",
    "create", "drop",
]

SCAN_SQL = "SELECT {} FROM {} {} \nWHERE {} \n LIMIT {}"
MERGE_SQL = (
    "\nMERGE INTO `{}` AS origin\nUSING (\n   SELECT * EXCEPT(_ins, _row_number) FROM (\n"
    "         SELECT \n"
    "         *, ROW_NUMBER() OVER (PARTITION BY {} ORDER BY _ins DESC) as _row_number\n"
    "         FROM `{}`\n         WHERE {}\n      ) WHERE _row_number = 1\n) as log_table\n"
    "ON {}\nWHEN NOT MATCHED AND _op != 'D' THEN \nINSERT ({})\nVALUES ({})\n"
    "WHEN MATCHED AND _OP = 'D' THEN DELETE\nWHEN MATCHED AND _OP != 'D' THEN \n"
    "UPDATE SET {}\n    "
)

IMPORTS = [
    ("uuid", []),
    ("typing", ["Type"]),
    ("time", []),
    ("datetime", ["datetime", "timedelta"]),
    ("google.auth", []),
    ("google.api_core.exceptions", ["PermissionDenied", "NotFound", "InvalidArgument", "OutOfRange"]),
    ("google.cloud", ["bigquery"]),
    ("google.cloud", ["bigquery_storage_v1"]),
    ("google.cloud.bigquery_storage_v1.types",
     ["WriteStream", "AppendRowsRequest", "ProtoSchema", "ProtoRows"]),
    ("google.cloud.bigquery_storage_v1.services.big_query_write", ["BigQueryWriteAsyncClient"]),
    ("google.protobuf.descriptor_pb2", ["DescriptorProto"]),
    ("qem_dreb_proto", ["DrebProto"]),
    ("qem_fields", ["TimestampField", "DateTimeField", "TimeField"]),
    ("qem_engine", ["Engine", "BaseDocument", "EmbeddedDocumentField", "ListField"]),
    ("qem_engine_bigquery.proto", ["DocToProto"]),
    ("qem_engine_bigquery.schema", ["DocToSchema"]),
]


# ------------------------------------------------------------ start-up

IMPORTS_SEEN = subproc.Snippet("""
    import builtins

    def run():
        seen = []
        real = builtins.__import__
        def spy(name, globals=None, locals=None, fromlist=(), level=0):
            if globals and globals.get("__name__") == "qem_engine_bigquery.engine":
                seen.append([name, list(fromlist or ()), level])
            return real(name, globals, locals, fromlist, level)
        builtins.__import__ = spy
        try:
            import qem_engine_bigquery.engine
        finally:
            builtins.__import__ = real
        return seen
""")


def test_imports_run_in_order_through_the_import_statement_machinery():
    assert IMPORTS_SEEN.result == [[name, names, 0] for name, names in IMPORTS]


def test_imported_names_are_module_attributes(engine):
    import datetime
    import time
    import typing
    import uuid

    import google
    from google.api_core import exceptions
    from google.cloud import bigquery_storage_v1
    from google.protobuf import descriptor_pb2

    from qem_engine_bigquery import proto, schema

    assert engine.uuid is uuid and engine.time is time and engine.Type is typing.Type
    assert engine.datetime is datetime.datetime and engine.timedelta is datetime.timedelta
    assert engine.google is google and engine.google.auth.default
    for name in ("PermissionDenied", "NotFound", "InvalidArgument", "OutOfRange"):
        assert getattr(engine, name) is getattr(exceptions, name)
    assert engine.bigquery is bigquery and engine.bigquery_storage_v1 is bigquery_storage_v1
    assert engine.AppendRowsRequest is bigquery_storage_v1.types.AppendRowsRequest
    assert engine.BigQueryWriteAsyncClient is BigQueryWriteAsyncClient
    assert engine.DescriptorProto is descriptor_pb2.DescriptorProto
    assert engine.TimestampField is qem_fields.TimestampField
    assert engine.Engine is qem_engine.Engine and engine.ListField is qem_engine.ListField
    assert engine.DocToProto is proto.DocToProto and engine.DocToSchema is schema.DocToSchema
    assert engine.__doc__ is None and not hasattr(engine, "__all__")


# Each case records the classes that the framework's metaclass is asked to
# make, breaks one step of the start-up, checks what is left, mends the
# breakage and imports again.
FAILED_IMPORT = """
    import importlib.abc, sys, types
    import qem_engine

    class Refuse(importlib.abc.MetaPathFinder):
        def find_spec(self, fullname, path=None, target=None):
            if fullname == "qem_engine_bigquery.schema":
                raise RuntimeError("schema finder exploded")

    def run(breakage):
        made = []
        fail_at = "BigqueryAppendOnlyEngine" if breakage == "metaclass" else None
        real_new = qem_engine.EngineMeta.__dict__["__new__"]
        def new(mcls, name, bases, ns, **kw):
            made.append(name)
            if name == fail_at:
                raise RuntimeError("metaclass refused " + name)
            return real_new(mcls, name, bases, ns, **kw)
        qem_engine.EngineMeta.__new__ = staticmethod(new)
        refuse = Refuse()
        try:
            if breakage == "none":
                sys.modules["qem_engine_bigquery.schema"] = None
            elif breakage == "finder":
                sys.meta_path.insert(0, refuse)
            elif breakage == "name":
                sys.modules["qem_engine_bigquery.schema"] = types.ModuleType(
                    "qem_engine_bigquery.schema")
            try:
                import qem_engine_bigquery.engine
            except BaseException as exc:
                error = [type(exc).__name__, str(exc), exc.__cause__ is None]
            else:
                error = None
            import qem_engine_bigquery
            first = {"error": error, "made": made[:],
                     "loaded": "qem_engine_bigquery.engine" in sys.modules,
                     "bound": hasattr(qem_engine_bigquery, "engine")}

            # Mend the breakage: the next import starts over.
            made.clear()
            fail_at = None
            if refuse in sys.meta_path:
                sys.meta_path.remove(refuse)
            if breakage in ("none", "name"):
                del sys.modules["qem_engine_bigquery.schema"]
            import qem_engine_bigquery.engine as engine
            return {"first": first, "again": made,
                    "classes": [n for n in vars(engine) if n.startswith("Bigquery")]}
        finally:
            qem_engine.EngineMeta.__new__ = real_new
"""

ALL_SIX = ["BigqueryEngine", "BigqueryWriteEngine", "BigqueryStreamEngine",
           "BigqueryAppendOnlyEngine", "BigqueryAsyncWriteEngine", "BigqueryBatchEngine"]

BREAKAGES = [
    ("none", ["ModuleNotFoundError",
              "import of qem_engine_bigquery.schema halted; None in sys.modules", True], []),
    ("finder", ["RuntimeError", "schema finder exploded", True], []),
    ("name", ["ImportError",
              "cannot import name 'DocToSchema' from 'qem_engine_bigquery.schema' "
              "(unknown location)", True], []),
    ("metaclass", ["RuntimeError", "metaclass refused BigqueryAppendOnlyEngine", True],
     ALL_SIX[:4]),
]
FAILED_IMPORTS = subproc.Table(FAILED_IMPORT, [breakage for breakage, _, _ in BREAKAGES])


@pytest.mark.parametrize("breakage, error, made", BREAKAGES)
def test_failed_start_up_leaves_nothing_and_the_next_import_starts_over(breakage, error, made):
    result = FAILED_IMPORTS[breakage]
    # The import fails with the step's own error, not a wrapper around it.
    assert result["first"] == {"error": error, "made": made, "loaded": False, "bound": False}
    assert result["again"] == ALL_SIX
    assert result["classes"] == ALL_SIX


CLASSES_MADE = subproc.Snippet("""
    import qem_engine

    class Recording(dict):
        pass

    def run():
        seen = []
        meta = qem_engine.EngineMeta
        saved = {k: meta.__dict__[k] for k in ("__new__", "__prepare__") if k in meta.__dict__}
        real_new = meta.__new__
        def new(mcls, name, bases, ns, **kw):
            seen.append([name, [b.__name__ for b in bases], type(ns).__name__, list(ns)])
            return real_new(mcls, name, bases, ns, **kw)
        meta.__new__ = staticmethod(new)
        meta.__prepare__ = classmethod(lambda mcls, name, bases: Recording())
        try:
            import qem_engine_bigquery.engine
        finally:
            for key in ("__new__", "__prepare__"):
                if key in saved:
                    setattr(meta, key, saved[key])
                else:
                    delattr(meta, key)
        return seen
""")


def test_classes_are_made_as_a_class_statement_makes_them():
    # The metaclass's __prepare__ gives the namespace, which receives the
    # head entries and then the body's definitions in order.
    seen = CLASSES_MADE.result
    assert [row[:3] for row in seen] == [[name, [base], "Recording"] for name, base, _ in CLASSES]
    for (name, _, doc), row in zip(CLASSES, seen):
        head = ["__module__", "__doc__", "__qualname__"] if doc else ["__module__", "__qualname__"]
        assert row[3][:len(head)] == head, name
    assert seen[0][3] == ["__module__", "__doc__", "__qualname__"] + BASE_ATTRIBUTES + BASE_METHODS


# ------------------------------------------------------------ class tree

@pytest.mark.parametrize("name, base, doc", CLASSES)
def test_class_tree(engine, name, base, doc):
    cls = getattr(engine, name)
    base_cls = engine.Engine if base == "Engine" else getattr(engine, base)
    assert cls.__bases__ == (base_cls,)
    assert type(cls) is type(qem_engine.Engine)
    assert cls.__doc__ == doc and ("__doc__" in vars(cls))
    assert cls.__module__ == "qem_engine_bigquery.engine"
    assert cls.__qualname__ == cls.__name__ == name


def test_base_class_body_in_definition_order(engine):
    names = [n for n in vars(engine.BigqueryEngine) if n not in ("__module__", "__doc__", "_database")]
    assert names == BASE_ATTRIBUTES + BASE_METHODS
    for name in BASE_METHODS:
        assert isinstance(vars(engine.BigqueryEngine)[name], classmethod), name


def test_base_class_attribute_values(engine):
    cls = engine.BigqueryEngine
    assert cls.support_unknown is False
    assert cls.engine_param == "bigquery"
    assert cls.engine_connector is bigquery.Client and cls.engine_writer is bigquery.Client
    assert cls.scan_and_fetch is True
    assert cls.default_dataset == "default"
    assert list(cls.OPERATORS.items()) == [
        ("__eq__", "="), ("__lt__", "<"), ("__le__", "<="), ("__gt__", ">"), ("__ge__", ">="),
        ("__ne__", "!="), ("__in__", "IN"), ("__not_in__", "NOT IN")]
    kinds = bigquery.TimePartitioningType
    assert list(cls.TIME_PARTITION_CONFIG.items()) == [
        ("day", kinds.DAY), ("hour", kinds.HOUR), ("month", kinds.MONTH)]
    assert list(cls.encoders) == [qem_fields.TimestampField, qem_fields.DateTimeField,
                                  qem_fields.TimeField]
    assert list(cls.decoders) == [qem_fields.TimestampField]
    assert cls.scan_sql_template == SCAN_SQL
    assert cls.merge_sql_template == MERGE_SQL


def test_templates_fill_positionally(engine):
    merge = engine.BigqueryEngine.merge_sql_template
    assert len(merge) == 420 and merge.count("{}") == 8 and len(merge.split("\n")) == 18
    assert engine.BigqueryEngine.scan_sql_template.format("a", "b", "", "c", 10) == (
        "SELECT a FROM b  \nWHERE c \n LIMIT 10")


WRITERS = {
    "BigqueryEngine": bigquery.Client,
    "BigqueryWriteEngine": BigQueryWriteClient,
    "BigqueryStreamEngine": BigQueryWriteClient,
    "BigqueryAppendOnlyEngine": BigQueryWriteClient,
    "BigqueryAsyncWriteEngine": BigQueryWriteAsyncClient,
    "BigqueryBatchEngine": BigQueryWriteClient,
}


@pytest.mark.parametrize("name", CLASS_NAMES[1:])
def test_subclasses_share_the_base_attributes(engine, name):
    cls = getattr(engine, name)
    assert cls.engine_connector is bigquery.Client
    assert cls.engine_writer is WRITERS[name]
    own = set(vars(cls))
    assert ("engine_writer" in own) == (name in ("BigqueryWriteEngine", "BigqueryAsyncWriteEngine"))
    for attribute in BASE_ATTRIBUTES:
        if attribute == "engine_writer":
            continue
        # The very objects of the base class, not copies.
        assert attribute not in own
        assert getattr(cls, attribute) is getattr(engine.BigqueryEngine, attribute)


def test_empty_write_hook_accepts_its_parameters_and_does_nothing(engine, pair):
    _, writer = pair
    hook = engine.BigqueryEngine._write_insert
    assert hook(writer, "p.d.t", object, [b"row"]) is None
    assert hook(writer=writer, table_id="p.d.t", message_class=object, payload=[b"row"],
                offset=3) is None
    assert writer.calls == []
    with pytest.raises(TypeError):
        hook(writer, "p.d.t", object)
    with pytest.raises(TypeError):
        hook(writer, "p.d.t", object, [], 0, "surplus")
    # The asynchronous strategy keeps the base hook.
    assert engine.BigqueryAsyncWriteEngine._write_insert(writer, "t", object, []) is None
