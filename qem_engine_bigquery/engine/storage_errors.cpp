#include "storage_errors.hpp"

namespace qeb::engine {

namespace {

// gRPC status codes.
enum class GrpcCode : int {
    kUnknown = 2,
    kInvalidArgument = 3,
    kNotFound = 5,
    kAlreadyExists = 6,
    kPermissionDenied = 7,
    kFailedPrecondition = 9,
    kOutOfRange = 11,
};

// StorageError.StorageErrorCode of the Storage Write API.
enum class StorageErrorCode : long long {
    kTableNotFound = 1,
    kStreamAlreadyCommitted = 2,
    kStreamNotFound = 3,
    kInvalidStreamType = 4,
    kInvalidStreamState = 5,
    kStreamFinalized = 6,
    kSchemaMismatchExtraFields = 7,
    kOffsetAlreadyExists = 8,
    kOffsetOutOfRange = 9,
    kKmsPermissionDenied = 14,
};

GrpcCode grpc_code_of(StorageErrorCode code) {
    switch (code) {
    case StorageErrorCode::kTableNotFound:
    case StorageErrorCode::kStreamNotFound:
        return GrpcCode::kNotFound;
    case StorageErrorCode::kStreamAlreadyCommitted:
    case StorageErrorCode::kOffsetAlreadyExists:
        return GrpcCode::kAlreadyExists;
    case StorageErrorCode::kInvalidStreamType:
    case StorageErrorCode::kSchemaMismatchExtraFields:
        return GrpcCode::kInvalidArgument;
    case StorageErrorCode::kInvalidStreamState:
    case StorageErrorCode::kStreamFinalized:
        return GrpcCode::kFailedPrecondition;
    case StorageErrorCode::kOffsetOutOfRange:
        return GrpcCode::kOutOfRange;
    case StorageErrorCode::kKmsPermissionDenied:
        return GrpcCode::kPermissionDenied;
    default:
        return GrpcCode::kUnknown;
    }
}

}  // namespace

int grpc_code_for_storage_error(long long storage_error_code) {
    // A code this table lacks is a value of the enumeration too (its
    // underlying type is fixed), and lands on the default.
    return static_cast<int>(grpc_code_of(static_cast<StorageErrorCode>(storage_error_code)));
}

}  // namespace qeb::engine
