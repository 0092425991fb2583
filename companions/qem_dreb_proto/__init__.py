"""Turn rows in database form into protobuf messages for the BigQuery
Storage Write API.

The rows arrive already converted by the engine (timestamps as integer
microseconds, dates as integer days, date-times/times/decimals/JSON as text,
bytes as bytes, embedded documents as mappings, lists as lists), so the
checks here are strict: a value of the wrong kind is a bug upstream and
must fail loudly with the field it belongs to rather than be coerced.
"""

from collections.abc import Mapping

from google.protobuf import descriptor

__all__ = ["DrebProto"]

_FD = descriptor.FieldDescriptor

_INTEGER_TYPES = frozenset(
    {
        _FD.TYPE_INT32,
        _FD.TYPE_INT64,
        _FD.TYPE_UINT32,
        _FD.TYPE_UINT64,
        _FD.TYPE_SINT32,
        _FD.TYPE_SINT64,
        _FD.TYPE_FIXED32,
        _FD.TYPE_FIXED64,
        _FD.TYPE_SFIXED32,
        _FD.TYPE_SFIXED64,
    }
)
_FLOAT_TYPES = frozenset({_FD.TYPE_DOUBLE, _FD.TYPE_FLOAT})


def _is_repeated(fd):
    is_repeated = getattr(fd, "is_repeated", None)
    if is_repeated is not None:
        return is_repeated
    return fd.label == _FD.LABEL_REPEATED


def _kind(value):
    return type(value).__name__


def _check_scalar(fd, value, path):
    """Return the value to hand to protobuf, or raise TypeError."""
    t = fd.type
    if t == _FD.TYPE_BOOL:
        ok = isinstance(value, bool)
    elif t in _INTEGER_TYPES:
        ok = isinstance(value, int) and not isinstance(value, bool)
    elif t in _FLOAT_TYPES:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    elif t == _FD.TYPE_STRING:
        ok = isinstance(value, str)
    elif t == _FD.TYPE_BYTES:
        ok = isinstance(value, (bytes, bytearray, memoryview))
        if ok:
            value = bytes(value)
    elif t == _FD.TYPE_ENUM:
        # Enum numbers or names; protobuf itself rejects unknown ones.
        ok = isinstance(value, (int, str)) and not isinstance(value, bool)
    else:  # pragma: no cover - every scalar type is listed above
        ok = False
    if not ok:
        raise TypeError(
            f"field {path!r}: {_kind(value)} value {value!r} does not fit "
            f"a {_type_name(fd)} field"
        )
    return value


def _type_name(fd):
    for name, number in vars(_FD).items():
        if name.startswith("TYPE_") and number == fd.type:
            return name[5:].lower()
    return str(fd.type)  # pragma: no cover


def _reraise(exc, path):
    # Keep protobuf's exception class (TypeError for kinds, ValueError for
    # ranges) but say which field it was about. A text that UTF-8 cannot
    # encode (a lone surrogate) fails with a UnicodeEncodeError, whose class
    # cannot be made from a message alone: it becomes a plain ValueError.
    kind = ValueError if isinstance(exc, UnicodeError) else type(exc)
    raise kind(f"field {path!r}: {exc}") from exc


def _fill(message, mapping, path):
    fields = message.DESCRIPTOR.fields_by_name
    for key, value in mapping.items():
        fd = fields.get(key)
        if fd is None or value is None:
            continue
        name = f"{path}.{key}" if path else str(key)
        if _is_repeated(fd):
            _fill_repeated(message, fd, value, name)
        elif fd.message_type is not None:
            if not isinstance(value, Mapping):
                raise TypeError(
                    f"field {name!r}: expected a mapping, got {_kind(value)}"
                )
            sub = getattr(message, key)
            # An empty mapping still means "present".
            sub.SetInParent()
            _fill(sub, value, name)
        else:
            value = _check_scalar(fd, value, name)
            try:
                # Always assign, zeros included: on proto2 rows that is
                # what puts the value on the wire.
                setattr(message, key, value)
            except (TypeError, ValueError) as exc:
                _reraise(exc, name)


def _fill_repeated(message, fd, value, name):
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"field {name!r}: expected a list, got {_kind(value)}")
    container = getattr(message, fd.name)
    for index, item in enumerate(value):
        item_name = f"{name}[{index}]"
        if item is None:
            raise TypeError(f"field {item_name!r}: None inside a list")
        if fd.message_type is not None:
            if not isinstance(item, Mapping):
                raise TypeError(
                    f"field {item_name!r}: expected a mapping, got {_kind(item)}"
                )
            _fill(container.add(), item, item_name)
        else:
            item = _check_scalar(fd, item, item_name)
            try:
                container.append(item)
            except (TypeError, ValueError) as exc:
                _reraise(exc, item_name)


class DrebProto:
    @classmethod
    def serialize(cls, content_or_list, message_class):
        """Return (messages, serialised rows) for one mapping or a list."""
        if isinstance(content_or_list, Mapping):
            rows = [content_or_list]
        elif isinstance(content_or_list, (list, tuple)):
            rows = content_or_list
        else:
            raise TypeError(
                "expected a mapping or a list of mappings, got "
                f"{_kind(content_or_list)}"
            )
        messages = []
        for index, row in enumerate(rows):
            if not isinstance(row, Mapping):
                raise TypeError(f"row {index}: expected a mapping, got {_kind(row)}")
            message = message_class()
            _fill(message, row, "")
            messages.append(message)
        return messages, [message.SerializeToString() for message in messages]
