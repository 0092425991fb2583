"""A caller's list or mapping that changes while the engine walks it, from
the methods the engine calls on the way (a task's ``get``, a literal method,
the option parser), never crashes the process: the call completes or
raises. Each case runs in a child interpreter, so a crash fails its test
instead of the run."""

from __future__ import annotations

import pytest

from harness import subproc

CODE = """
    import gc

    import qem_fields as qf
    from qem_engine import Document

    from harness.spies import FakeRows, SpyQueryClient, SpyWriter

    class Person(Document):
        _collection_name = "people"
        _key_fields = ["name"]
        name = qf.StringField()
        age = qf.IntField()


    def tasks(count, make, prefix="id"):
        return [make({"id": f"{prefix}-{i}", "op": "I", "content": {"name": f"n{i}", "age": i}})
                for i in range(count)]


    def changing_tasks(change):
        # Tasks held by the list alone, whose `get` changes that list.
        listed = []

        class Task(dict):
            def get(self, key, default=None):
                answer = super().get(key, default)
                change(listed)
                gc.collect()
                return answer

        listed.extend(tasks(3, Task))
        return listed


    CHANGES = {
        "emptied and refilled": lambda listed: listed[:] and (
            listed.clear(), listed.extend(tasks(3, dict, "new"))),
        "emptied": lambda listed: listed.clear(),
        "grown": lambda listed: listed.extend(tasks(50, dict, "new")),
    }


    def table_id(cls, document_class, is_log_table=False):
        return "p1.sales.people_rlog" if is_log_table else "p1.sales.people"


    def engine_class(base, **attrs):
        pair = (SpyQueryClient().fallback("query", FakeRows()), SpyWriter())
        return type("Eng", (base,), dict(attrs, _database={"": pair},
                                         get_bq_table_id=classmethod(table_id)))


    def outcome(call):
        try:
            return {"completed": call()}
        except Exception as error:
            return {"raised": type(error).__name__}


    def run(case):
        from qem_engine_bigquery import engine

        where, change = case
        if where in ("replicate", "append-only replicate"):
            base = (engine.BigqueryStreamEngine if where == "replicate"
                    else engine.BigqueryAppendOnlyEngine)
            eng = engine_class(base)
            return outcome(lambda: [r["id"] for r in eng.replicate(
                Person, changing_tasks(CHANGES[change]))])
        if where == "IN list":
            names = ["a", "b", "c"]

            def literal(cls, document_class, path, value):
                names.clear()
                gc.collect()
                return repr(value)

            eng = engine_class(engine.BigqueryEngine,
                               _get_sql_value_from_field_path=classmethod(literal))
            return outcome(lambda: eng.scan(Person, name__in__=names))

        walked = {"access alternatives": [{"name": "a"}, {"name": "b"}],
                  "access alternative": [{"name": "a", "age": 1}],
                  "merge criteria": {"name": "a", "age": 1}}[where]

        def change():
            (walked[0] if where == "access alternative" else walked).clear()
            gc.collect()

        if where == "merge criteria":
            # The option parser changes the criteria being walked.
            def parse(cls, key):
                change()
                return engine.BigqueryEngine.parse_search_option.__func__(cls, key)

            eng = engine_class(engine.BigqueryEngine, parse_search_option=classmethod(parse))
            return outcome(lambda: eng.merge(Person, criteria=walked) and None)

        # The column look-up of the first key changes the alternatives.
        schema = engine.DocToSchema

        class ChangingSchema:
            @staticmethod
            def get_schema_json(document_class):
                change()
                return schema.get_schema_json(document_class)

        engine.DocToSchema = ChangingSchema
        return outcome(lambda: engine_class(engine.BigqueryEngine).scan(Person, walked))
"""
# A table per case: a case that crashes its child fails alone.
CHANGING = {tuple(case): subproc.Table(CODE, [case]) for case in [
    ["replicate", "emptied and refilled"],
    ["replicate", "emptied"],
    ["replicate", "grown"],
    ["append-only replicate", "emptied and refilled"],
    ["IN list", None],
    ["access alternatives", None],
    ["access alternative", None],
    ["merge criteria", None],
]}


def outcome(*case):
    return CHANGING[case][list(case)]


@pytest.mark.parametrize("change", ["emptied and refilled", "emptied", "grown"])
def test_replicate_writes_the_tasks_it_was_given(change):
    # The tasks as the call found them: one result for each.
    assert outcome("replicate", change) == {"completed": ["id-0", "id-1", "id-2"]}


@pytest.mark.parametrize("where", ["append-only replicate", "IN list", "access alternatives",
                                   "access alternative", "merge criteria"])
def test_the_other_walks_complete_or_raise(where):
    change = "emptied and refilled" if where == "append-only replicate" else None
    assert set(outcome(where, change)) <= {"completed", "raised"}
