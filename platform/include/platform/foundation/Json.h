// JSON values are the kit's dictionaries and arrays. This header is the one place that says how a
// member is read "as a boolean / integer / float / string", with the conversions callers written for
// phone dictionaries expect: numbers and booleans convert to each other, numeric strings are scanned
// from their start (leading spaces, an optional sign, then digits; the rest is ignored), anything
// else reads as false / 0 / 0.0 / absent.
//
//   if (platform::json::boolForKey(answer, "isLoad")) ...
//   auto text = platform::json::writePretty(body);
//
// Threading: pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"

namespace platform {

using Json = nlohmann::json;

namespace json {

// Conversions of one value.
bool asBool(const Json& value);
long long asInteger(const Json& value);
int asInt(const Json& value);  // 32-bit, as an `int` property would read it
double asDouble(const Json& value);
// Strings as they are; numbers and booleans in their usual text form ("1", "2.5", "1" for true);
// anything else is absent.
std::optional<std::string> asString(const Json& value);

// The member of an object, or null when `object` is no object or has no such member.
const Json* member(const Json& object, std::string_view key);
bool boolForKey(const Json& object, std::string_view key);
long long integerForKey(const Json& object, std::string_view key);
int intForKey(const Json& object, std::string_view key);
double doubleForKey(const Json& object, std::string_view key);
std::optional<std::string> stringForKey(const Json& object, std::string_view key);
// The member when it is an object / array, else null.
const Json* objectForKey(const Json& object, std::string_view key);
const Json* arrayForKey(const Json& object, std::string_view key);

// Reading. With allowFragments a top-level string, number, boolean or null is accepted too. Text
// nested deeper than kMaxNestingDepth arrays and objects is a format error, like any unreadable text.
inline constexpr int kMaxNestingDepth = 256;
// Whether `text` opens more than `limit` arrays and objects inside each other (strings are skipped;
// the text need not be valid JSON). Linear, without recursion.
bool nestedDeeperThan(std::string_view text, int limit);
Result<Json> parse(std::string_view text, bool allowFragments = false);
Result<Json> parse(const Data& bytes, bool allowFragments = false);

// Writing: compact, or pretty-printed with line breaks and two-space indentation. Invalid UTF-8 in
// strings is replaced rather than thrown.
std::string write(const Json& value);
std::string writePretty(const Json& value);
// The same text as bytes, written in place (request bodies of megabytes).
Data writePrettyData(const Json& value);

}  // namespace json
}  // namespace platform
