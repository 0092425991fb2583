// The gRPC status that matches a Storage Write `StorageError` code. A
// commit reports its failures per stream with these codes instead of
// failing the call; mapping them to the status a failed call of the same
// kind would carry gives the caller the API error class it already knows
// (NotFound for a missing table or stream, OutOfRange for a bad offset).
#pragma once

namespace qeb::engine {

// Any code this table does not know (a newer one, or UNSPECIFIED) maps to
// UNKNOWN.
int grpc_code_for_storage_error(long long storage_error_code);

}  // namespace qeb::engine
