#include "storage_errors.hpp"

namespace qeb::engine {

namespace {

// gRPC status codes.
enum GrpcCode : int {
    kUnknown = 2,
    kInvalidArgument = 3,
    kNotFound = 5,
    kAlreadyExists = 6,
    kPermissionDenied = 7,
    kFailedPrecondition = 9,
    kOutOfRange = 11,
};

// StorageError.StorageErrorCode of the Storage Write API.
enum StorageErrorCode : long long {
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

}  // namespace

int grpc_code_for_storage_error(long long storage_error_code) {
    switch (storage_error_code) {
    case kTableNotFound:
    case kStreamNotFound:
        return kNotFound;
    case kStreamAlreadyCommitted:
    case kOffsetAlreadyExists:
        return kAlreadyExists;
    case kInvalidStreamType:
    case kSchemaMismatchExtraFields:
        return kInvalidArgument;
    case kInvalidStreamState:
    case kStreamFinalized:
        return kFailedPrecondition;
    case kOffsetOutOfRange:
        return kOutOfRange;
    case kKmsPermissionDenied:
        return kPermissionDenied;
    default:
        return kUnknown;
    }
}

}  // namespace qeb::engine
