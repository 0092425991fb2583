#include "converters.hpp"

#include "support/pyhelpers.hpp"

#include <cstdio>

namespace qeb::engine {

namespace py = pybind11;

namespace {

constexpr long kMicrosPerSecond = 1000000;
// The year is written here, not by "%Y": the C library's %Y does not pad
// (year 1 gives "1"), and DATETIME reads four digits only.
constexpr const char *kDateTimeAfterYear = "-%m-%d %H:%M:%S.%f";
constexpr const char *kTimeFormat = "%H:%M:%S.%f";

py::object encode_timestamp(const py::object &seconds) { return micros_of_seconds(seconds); }

// Microseconds to float seconds.
py::object decode_timestamp(const py::object &micros) {
    return micros / py::int_(kMicrosPerSecond);
}

// The UTC calendar time `seconds` after the epoch, as a naive datetime. The
// duration rounds a fraction to the nearest microsecond, ties to even, and
// never consults the local time zone.
py::object utc_moment(const py::module_ &m, const py::object &seconds) {
    py::object epoch = m.attr("datetime").attr("utcfromtimestamp")(0);
    return epoch + m.attr("timedelta")(py::arg("seconds") = seconds);
}

// "%Y-%m-%d %H:%M:%S.%f" of `moment`, its year in four digits.
py::object datetime_text(const py::object &moment) {
    const long year = moment.attr("year").cast<long>();
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04ld", year);
    return py::str(digits) + moment.attr("strftime")(kDateTimeAfterYear);
}

py::object converter(const char *name, py::object (*fn)(const py::object &)) {
    return qeb::native_function(name, fn, py::arg("value"));
}

}  // namespace

// The encoder and merge's window bounds share this, so a window given by a
// stamped time bounds at that very stamp. An int or a float (a subclass
// too) is taken by its built-in value: what merge puts into a statement
// must not come from a subclass's own arithmetic, and for the plain types
// this is exactly `int(seconds * 1000000)`. The encoder alone meets other
// numbers; those go through their own arithmetic and int().
py::object micros_of_seconds(const py::handle &seconds) {
    if (PyFloat_Check(seconds.ptr())) {
        const double micros =
            PyFloat_AS_DOUBLE(seconds.ptr()) * static_cast<double>(kMicrosPerSecond);
        return new_reference(PyLong_FromDouble(micros));
    }
    py::int_ million(kMicrosPerSecond);
    if (PyLong_Check(seconds.ptr())) {
        return new_reference(PyLong_Type.tp_as_number->nb_multiply(seconds.ptr(), million.ptr()));
    }
    return py::int_(py::reinterpret_borrow<py::object>(seconds) * million);
}

py::dict make_encoders(const py::module_ &m) {
    py::dict encoders;
    encoders[m.attr("TimestampField")] = converter("encode_timestamp", encode_timestamp);
    encoders[m.attr("DateTimeField")] = qeb::native_function(
        "encode_datetime",
        [m](const py::object &seconds) -> py::object {
            return datetime_text(utc_moment(m, seconds));
        },
        py::arg("value"));
    encoders[m.attr("TimeField")] = qeb::native_function(
        "encode_time",
        [m](const py::object &seconds) -> py::object {
            return utc_moment(m, seconds).attr("strftime")(kTimeFormat);
        },
        py::arg("value"));
    return encoders;
}

py::dict make_decoders(const py::module_ &m) {
    py::dict decoders;
    decoders[m.attr("TimestampField")] = converter("decode_timestamp", decode_timestamp);
    return decoders;
}

}  // namespace qeb::engine
