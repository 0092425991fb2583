"""Field declarations for qem documents.

Fields carry no behaviour here: the BigQuery engine only inspects their
class and the few attributes below to derive schemas and conversions.
"""

__all__ = [
    "BaseField",
    "BooleanField",
    "ByteField",
    "CompressedStringField",
    "DateField",
    "DateTimeField",
    "DecimalField",
    "DoubleField",
    "Fixed32Field",
    "Fixed64Field",
    "FloatField",
    "Int32Field",
    "Int64Field",
    "IntField",
    "JsonField",
    "SFixed32Field",
    "SFixed64Field",
    "StringField",
    "TimeField",
    "TimestampField",
    "UInt32Field",
    "UInt64Field",
]


class BaseField:
    def __init__(self, *, required=False, description=None, stateful=True):
        self.required = required
        self.description = description
        self.stateful = stateful

    def __repr__(self):
        return (
            f"{type(self).__name__}(required={self.required!r}, "
            f"description={self.description!r}, stateful={self.stateful!r})"
        )


class BooleanField(BaseField):
    pass


class ByteField(BaseField):
    pass


class CompressedStringField(BaseField):
    pass


class DateField(BaseField):
    pass


class DateTimeField(BaseField):
    pass


class DecimalField(BaseField):
    pass


class FloatField(BaseField):
    pass


class DoubleField(FloatField):
    pass


class IntField(BaseField):
    pass


class Int32Field(IntField):
    pass


class Int64Field(IntField):
    pass


class UInt32Field(IntField):
    pass


class UInt64Field(IntField):
    pass


class Fixed32Field(IntField):
    pass


class Fixed64Field(IntField):
    pass


class SFixed32Field(IntField):
    pass


class SFixed64Field(IntField):
    pass


class JsonField(BaseField):
    pass


class StringField(BaseField):
    pass


class TimeField(BaseField):
    pass


class TimestampField(BaseField):
    pass
