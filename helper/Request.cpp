/*
 * Turns the JSON body of one frame into a checked Request and builds the JSON text of the replies.
 * parseRequest branches on the method string, and each branch checks member types, stray members
 * and values before it hands back a Request. A refused one carries only its text and keeps method
 * kNone, which the service's switch answers by sending that text.
 */
#include "helper/Request.h"

#include "helper/HelperFrame.h"
#include "helper/Json.h"
#include "helper/Validation.h"

namespace kestrune::helper {

namespace {

Request refused(const char* text) {
    Request request;
    request.refusal = text;
    return request;
}

// Looks only for strangers, not for missing names: a lone "method" passes for {"method", "map"},
// so callers must look up required members themselves.
bool hasOnly(const JsonValue::Object& members, std::initializer_list<std::string_view> names) {
    for (const auto& member : members) {
        bool known = false;
        for (const auto name : names) {
            known = known || member.first == name;
        }
        if (!known) {
            return false;
        }
    }
    return true;
}

}  // namespace

Request parseRequest(std::string_view body) {
    if (body.size() > frame::kMaxBody) {
        return refused(kInvalidRequest);
    }
    const auto json = parseJson(body);
    const JsonValue::Object* members = json ? json->object() : nullptr;
    const JsonValue* method = json ? json->member("method") : nullptr;
    if (members == nullptr || method == nullptr || method->string() == nullptr) {
        return refused(kInvalidRequest);
    }
    const std::string& name = *method->string();

    if (name == "version") {
        if (!hasOnly(*members, {"method"})) {
            return refused(kInvalidRequest);
        }
        Request request;
        request.method = Request::Method::kVersion;
        return request;
    }

    if (name == "apply") {
        const JsonValue* map = json->member("map");
        const JsonValue::Object* entries = map ? map->object() : nullptr;
        if (entries == nullptr || !hasOnly(*members, {"method", "map"})) {
            return refused(kInvalidRequest);
        }
        // Fifty entries pass and 51 are refused. An empty map passes too; the service treats it as
        // a withdrawal that needs no login session.
        if (entries->size() > kMaxEntries) {
            return refused(kInvalidEntries);
        }
        Request request;
        request.method = Request::Method::kApply;
        for (const auto& [host, value] : *entries) {
            // One bad entry refuses the whole request; the partly filled map is dropped with the
            // local Request, so the caller sees all entries or none.
            if (value.string() == nullptr || !isValidEntry(host, *value.string())) {
                return refused(kInvalidEntries);
            }
            request.map.emplace(host, *value.string());
        }
        return request;
    }

    if (name == "listen") {
        const JsonValue* address = json->member("address");
        const JsonValue* port = json->member("port");
        if (address == nullptr || address->string() == nullptr || port == nullptr ||
            port->integer() == nullptr || !hasOnly(*members, {"method", "address", "port"})) {
            return refused(kInvalidRequest);
        }
        // The range is tested on the wide integer, before the cast to 16 bits, which would turn
        // 65616 into port 80.
        if (!isValidAddress(*address->string()) || *port->integer() < 1 || *port->integer() > 65535) {
            return refused(kInvalidRequest);
        }
        Request request;
        request.method = Request::Method::kListen;
        request.address = *address->string();
        request.port = static_cast<std::uint16_t>(*port->integer());
        return request;
    }

    return refused(kInvalidRequest);
}

std::string okReply() {
    return R"({"ok":true})";
}

std::string versionReply() {
    return R"({"ok":true,"version":"1"})";
}

std::string refusalReply(std::string_view text) {
    // jsonQuote supplies the quotation marks around the text, so the literal stops right after the
    // colon.
    return R"({"ok":false,"error":)" + jsonQuote(text) + "}";
}

}  // namespace kestrune::helper
