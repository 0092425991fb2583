"""Documents, container fields and the engine base class of qem.

Only what the BigQuery engine touches is provided: field introspection on
document classes, a few class-level settings, and connection/search-key
plumbing on engine classes.
"""

from qem_fields import BaseField

__all__ = [
    "BaseDocument",
    "Document",
    "EmbeddedDocument",
    "EmbeddedDocumentField",
    "Engine",
    "EngineMeta",
    "ExternalField",
    "ListField",
]


class EmbeddedDocumentField(BaseField):
    def __init__(self, document_type, **kw):
        super().__init__(**kw)
        self.document_type_class = document_type


class ListField(BaseField):
    def __init__(self, field, **kw):
        super().__init__(**kw)
        self.field = field


class ExternalField(BaseField):
    """A reference to a document stored elsewhere."""

    def __init__(self, document_type, **kw):
        super().__init__(**kw)
        self.document_type_class = document_type


# Instance/class bookkeeping lives under these names; a field with one of
# them would be hidden by the bookkeeping, so such a declaration is refused.
_RESERVED_NAMES = frozenset({"_values", "_declared_fields"})


class BaseDocument:
    _key_fields = []
    _address = {}
    _meta_data = {}
    _collection_name = "BaseDocument"
    _declared_fields = {}

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        fields = {}
        # Walk from the most basic class down so inherited fields come first
        # and a redefinition keeps the position the field first had.
        for klass in reversed(cls.__mro__):
            for name, value in vars(klass).items():
                if isinstance(value, BaseField):
                    fields[name] = value
                elif name in fields:
                    # Overridden by a non-field: no longer a field.
                    del fields[name]
        clash = _RESERVED_NAMES.intersection(fields)
        if clash:
            raise TypeError(
                f"{cls.__name__}: field name(s) reserved: {', '.join(sorted(clash))}"
            )
        cls._declared_fields = fields
        if "_collection_name" not in vars(cls):
            cls._collection_name = cls.__name__

    def __init__(self, **values):
        unknown = [name for name in values if name not in self._declared_fields]
        if unknown:
            raise TypeError(
                f"{type(self).__name__}: unknown field(s): {', '.join(unknown)}"
            )
        # Kept apart from the attributes so that the field names still
        # resolve to the field objects on the instance.
        self._values = dict(values)

    def __dir__(self):
        fields = list(self._declared_fields)
        seen = set(fields)
        others = sorted(
            name
            for name in object.__dir__(self)
            if not name.startswith("_") and name not in seen
        )
        return fields + others

    def __repr__(self):
        return f"{type(self).__name__}({self._values!r})"

    @classmethod
    def get_all_fields(cls):
        return dict(cls._declared_fields)

    @classmethod
    def get_address(cls, engine):
        return cls._address

    @classmethod
    def get_collection_name(cls, engine):
        return cls._collection_name

    @classmethod
    def get_meta_data(cls):
        meta = dict(cls._meta_data or {})
        meta.setdefault("key_fields", list(cls._key_fields))
        return meta

    @classmethod
    def dict_to_id(cls, mapping):
        return "|".join(str(mapping[name]) for name in cls._key_fields)


class Document(BaseDocument):
    pass


class EmbeddedDocument(BaseDocument):
    pass


class EngineMeta(type):
    def __new__(mcls, name, bases, namespace, **kw):
        cls = super().__new__(mcls, name, bases, namespace, **kw)
        # Connections must never leak between engines through inheritance.
        if "_database" not in namespace:
            cls._database = {}
        return cls


class Engine(metaclass=EngineMeta):
    engine_default_connector_param = {}
    OPERATORS = {}

    @classmethod
    def connect(cls, document_class=None):
        raise NotImplementedError(f"{cls.__name__} does not define connect()")

    @classmethod
    def get_connection(cls, document_class=None):
        slot = ""
        if document_class is not None:
            address = document_class.get_address(cls)
            if address:
                # The slot connect() stores under: the `_db` value itself,
                # falsy ones (None, 0, False) included.
                slot = address.get("_db", "")
        connection = cls._database.get(slot)
        if connection is not None:
            return connection
        if document_class is None:
            return cls.connect()
        return cls.connect(document_class)

    @classmethod
    def parse_search_option(cls, key):
        """Split "owner__team__gt__" into ("owner.team", ">", None).

        The operator is a suffix that is a key of ``cls.OPERATORS`` (keys such
        as "__gt__"); without one the operator is "=". The rest, split on
        "__", is the dotted field path. The third item (an ordering) is
        always None here.
        """
        operator = "="
        path = key
        # Longest suffix first so "__not_in__" wins over "__in__".
        for suffix in sorted(cls.OPERATORS or {}, key=len, reverse=True):
            if key.endswith(suffix) and len(key) > len(suffix):
                path = key[: -len(suffix)]
                operator = cls.OPERATORS[suffix]
                break
        parts = path.split("__")
        if not all(parts):
            raise ValueError(f"malformed search key: {key!r}")
        return ".".join(parts), operator, None
