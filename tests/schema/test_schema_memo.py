"""The memo of column lists: sharing, keys per mapping class, eviction."""

from __future__ import annotations

import threading

import pytest
import qem_fields as qf
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField

from qem_engine_bigquery.schema import DocToSchema
from schema_documents import person_classes

CAPACITY = 1024


class Sub(DocToSchema):
    pass


class SubSub(Sub):
    pass


def counted_class(name="Counted"):
    """A document class that counts how often it is walked."""
    walks = []

    def __init__(self):
        walks.append(1)
        Document.__init__(self)

    cls = type(name, (Document,), {"n": qf.IntField(), "__init__": __init__})
    return cls, walks


def use_other_pairs(count, mapper=DocToSchema):
    """Use `count` pairs that no test meets again."""
    for i in range(count):
        mapper.get_schema_json(type(f"Filler{i}", (Document,), {}))


def test_a_hit_hands_out_the_stored_list():
    docs = person_classes()
    first = DocToSchema.get_schema_json(docs.Person)
    assert DocToSchema.get_schema_json(docs.Person) is first
    assert DocToSchema.get_schema_json(docs.Address) is first[2]["fields"]


def test_lists_of_an_embedded_class_are_shared_by_every_embedding_column():
    class Point(EmbeddedDocument):
        x = qf.FloatField()

    class Shape(Document):
        centre = EmbeddedDocumentField(Point)
        corners = ListField(EmbeddedDocumentField(Point))

    point = DocToSchema.get_schema_json(Point)
    centre, corners = DocToSchema.get_schema_json(Shape)
    assert centre["fields"] is point and corners["fields"] is point


@pytest.mark.parametrize("mapper", [Sub, SubSub])
def test_each_mapping_class_has_pairs_of_its_own(mapper):
    docs = person_classes()
    base = DocToSchema.get_schema_json(docs.Person)
    own = mapper.get_schema_json(docs.Person)
    assert own is not base and own == base
    assert own[2]["fields"] is mapper.get_schema_json(docs.Address)
    assert own[2]["fields"] is not base[2]["fields"]
    assert mapper.get_schema_json(docs.Person) is own


@pytest.mark.parametrize("others, walks", [(CAPACITY - 1, 1), (CAPACITY, 2)])
def test_pair_is_evicted_after_capacity_other_pairs(others, walks):
    counted, walked = counted_class()
    first = DocToSchema.get_schema_json(counted)
    use_other_pairs(others)
    again = DocToSchema.get_schema_json(counted)
    assert len(walked) == walks
    assert (again is first) == (walks == 1)
    assert again == first


def test_one_memo_for_all_mapping_classes():
    # Pairs used through a subclass push out the base class's pairs.
    counted, walked = counted_class()
    DocToSchema.get_schema_json(counted)
    use_other_pairs(CAPACITY, mapper=Sub)
    DocToSchema.get_schema_json(counted)
    assert len(walked) == 2


def test_a_hit_makes_the_pair_most_recently_used():
    counted, walked = counted_class()
    first = DocToSchema.get_schema_json(counted)
    use_other_pairs(CAPACITY - 1)
    assert DocToSchema.get_schema_json(counted) is first
    use_other_pairs(CAPACITY - 1)
    assert DocToSchema.get_schema_json(counted) is first
    assert len(walked) == 1


def test_embedding_column_keeps_the_list_it_was_made_with():
    docs = person_classes()
    columns = DocToSchema.get_schema_json(docs.Person)
    address = DocToSchema.get_schema_json(docs.Address)
    # Refresh Person alone, so Address is the older pair and goes first.
    use_other_pairs(CAPACITY - 2)
    assert DocToSchema.get_schema_json(docs.Person) is columns
    use_other_pairs(2)
    fresh = DocToSchema.get_schema_json(docs.Address)
    assert fresh is not address and fresh == address
    assert DocToSchema.get_schema_json(docs.Person) is columns
    assert columns[2]["fields"] is address


def test_changed_class_keeps_its_memoised_list():
    class Growing(Document):
        a = qf.StringField()
        b = qf.IntField()
        listed = ["a"]

        def __dir__(self):
            return list(type(self).listed)

    before = DocToSchema.get_schema_json(Growing)
    Growing.listed = ["a", "b"]
    assert DocToSchema.get_schema_json(Growing) is before
    assert [e["name"] for e in before] == ["a"]


def test_two_threads_may_walk_one_class_at_once():
    # While a worker is inside the walk of a class, the main thread walks
    # the same class: that is no self-embedding, and both get its columns.
    entered, release = threading.Event(), threading.Event()
    worker_thread = []

    class Slow(Document):
        a = qf.StringField()

        def __init__(self):
            Document.__init__(self)
            if threading.current_thread() in worker_thread:
                entered.set()
                release.wait(10)

    results = {}
    worker = threading.Thread(target=lambda: results.update(
        worker=DocToSchema.get_schema_json(Slow)))
    worker_thread.append(worker)
    worker.start()
    try:
        assert entered.wait(10)
        results["main"] = DocToSchema.get_schema_json(Slow)
    finally:
        release.set()
        worker.join(10)
    assert results["worker"] == results["main"] == [
        {"name": "a", "mode": "NULLABLE", "description": "", "type": "STRING"}]
