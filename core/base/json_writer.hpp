// The one JSON writer of the program's answers: generic values with their keys sorted at
// every depth, records in their declared field order.
//
// This header stays free of std::expected so clang 14 (the fuzzer's compiler) can use it.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace hm::json {

// Writes a generic value: keys sorted at every depth, 32-bit floats widened, whole
// floating values with ".0", non-finite numbers as null, invalid UTF-8 replaced.
std::string write(const nlohmann::json& value);
// Writes a record built in declared field order.
std::string write(const nlohmann::ordered_json& value);

namespace detail {
// A double in its shortest exact form: "1000.0", "0.8500000238418579", "1e300", "1e-7".
std::string format_double(double value);
}  // namespace detail

}  // namespace hm::json
