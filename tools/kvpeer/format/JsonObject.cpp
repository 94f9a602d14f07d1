#include "tools/kvpeer/format/JsonObject.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/format/TextFormat.h"

namespace kv::kvpeer {

std::string jsonText(std::string_view text) {
    return boost::json::serialize(boost::json::string(validUtf8(text)));
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) {
    return raw(name, jsonText(value));
}

JsonObject& JsonObject::number(std::string_view name, long long value) {
    return raw(name, std::to_string(value));
}

JsonObject& JsonObject::seconds(std::string_view name, double value) {
    return raw(name, secondsText(value, 3));
}

JsonObject& JsonObject::flag(std::string_view name, bool value) {
    return raw(name, value ? "true" : "false");
}

JsonObject& JsonObject::object(std::string_view name, const JsonObject& value) {
    return raw(name, value.done());
}

JsonObject& JsonObject::raw(std::string_view name, std::string_view json) {
    body += body.empty() ? "{" : ",";
    body += jsonText(name);
    body += ':';
    body += json;
    return *this;
}

std::string JsonObject::done() const { return body.empty() ? "{}" : body + "}"; }

}  // namespace kv::kvpeer
