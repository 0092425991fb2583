#include "converters.hpp"

namespace qeb::engine {

namespace py = pybind11;

namespace {

constexpr long kMicrosPerSecond = 1000000;
constexpr const char *kDateTimeFormat = "%Y-%m-%d %H:%M:%S.%f";
constexpr const char *kTimeFormat = "%H:%M:%S.%f";

// Seconds to integer microseconds. The product is taken in the argument's
// own arithmetic and then truncated toward zero, like int(): an int stays
// exact, a float such as 1.000001 gives 1000000 (its product lies just
// below 1000001).
py::object encode_timestamp(const py::object &seconds) {
    return py::int_(seconds * py::int_(kMicrosPerSecond));
}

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

py::object converter(const char *name, py::object (*fn)(const py::object &)) {
    return py::cpp_function(fn, py::name(name), py::arg("value"));
}

}  // namespace

py::dict make_encoders(const py::module_ &m) {
    py::dict encoders;
    encoders[m.attr("TimestampField")] = converter("encode_timestamp", encode_timestamp);
    encoders[m.attr("DateTimeField")] = py::cpp_function(
        [m](const py::object &seconds) {
            return utc_moment(m, seconds).attr("strftime")(kDateTimeFormat);
        },
        py::name("encode_datetime"), py::arg("value"));
    encoders[m.attr("TimeField")] = py::cpp_function(
        [m](const py::object &seconds) {
            return utc_moment(m, seconds).attr("strftime")(kTimeFormat);
        },
        py::name("encode_time"), py::arg("value"));
    return encoders;
}

py::dict make_decoders(const py::module_ &m) {
    py::dict decoders;
    decoders[m.attr("TimestampField")] = converter("decode_timestamp", decode_timestamp);
    return decoders;
}

}  // namespace qeb::engine
