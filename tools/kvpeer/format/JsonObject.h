#pragma once
// A JSON object written field by field, in the order given, so that numbers keep the form they
// are given: counts as plain integers, seconds as a plain decimal, never in exponent form. Every
// text is made valid UTF-8 first (SafeText.h), so that what it writes always parses.

#include <string>
#include <string_view>

namespace kv::kvpeer {

// `text` as a JSON string, in its quotes, with U+FFFD for what is not UTF-8.
std::string jsonText(std::string_view text);

class JsonObject {
  public:
    JsonObject& text(std::string_view name, std::string_view value);
    JsonObject& number(std::string_view name, long long value);
    // Thousandths, as every report file writes seconds.
    JsonObject& seconds(std::string_view name, double value);
    JsonObject& flag(std::string_view name, bool value);
    JsonObject& object(std::string_view name, const JsonObject& value);
    // `json` as it is: the caller's value, already JSON.
    JsonObject& raw(std::string_view name, std::string_view json);
    // "{...}", or "{}" without a field.
    std::string done() const;

  private:
    std::string body;
};

}  // namespace kv::kvpeer
