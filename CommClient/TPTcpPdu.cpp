/*
 * Converts a message of three optional texts, action, data and token, to and from JSON. Writing
 * builds the text by hand through AppendField and AppendString, which escape what JSON requires
 * and replace invalid UTF-8. Reading tries FlatReader first, which handles the plain shape in one
 * pass; if it gives up, the same text is read again from the start by the library's parser, with
 * PduReader collecting the members. Both readers ignore unknown names and let the last of repeated
 * names win, so the result does not depend on which one ran.
 */
#include "CommClient/TPTcpPdu.h"

#include <nlohmann/json.hpp>

namespace LibCommClient {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when it is not valid.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    // The cast matters where char is signed: byte 0xC3 would otherwise be negative and fail the
    // range tests below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms. Example: C3 A9 has
    // length 2, while ED A0 80 gives 0, as A0 is above the limit of 9F that follows ED.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size test must come first, as it keeps the reads of the following bytes inside the text
    // when a sequence is cut off at the end.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return length;
}

// A JSON string literal. Invalid UTF-8 becomes U+FFFD: a send must not fail on a bad byte.
void AppendString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8Length(text, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                // Only the one bad byte is skipped and the next is judged afresh. The bytes E2 82
                // 41 therefore become two U+FFFD and then the letter A, so a broken sequence does
                // not swallow the valid text after it.
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

// key is written without escaping, so it must hold no quote, backslash or control character. An
// absent value is written as null and an empty one as "", which keeps the two apart for the
// reader.
void AppendField(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    out += '"';
    out += key;
    out += "\":";
    if (value)
        AppendString(out, *value);
    else
        out += "null";
}

// Reads the three top-level text members straight from the parser's events, without building a
// document: this runs for every received message.
class PduReader : public nlohmann::json_sax<nlohmann::json> {
public:
    TPTcpPdu pdu;
    bool top_is_object = false;

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    bool string(string_t& value) override {
        // The depth test keeps strings inside nested values out of the result; only a direct
        // member of the top level may fill the target chosen by key().
        if (depth == 1 && target)
            *target = std::move(value);
        return Value();
    }
    bool start_object(std::size_t) override {
        if (depth == 0)
            top_is_object = true;
        // A nested value also clears the target, so "data":{"x":"y"} leaves data empty.
        return Open();
    }
    bool key(string_t& name) override {
        target = nullptr;
        if (depth != 1)
            return true;
        if (name == "action")
            target = &pdu.action;
        else if (name == "data")
            target = &pdu.data;
        else if (name == "token")
            target = &pdu.token;
        // Example: after "action":"a","action":1 the action is empty, because the second key
        // resets it and a number stores nothing.
        if (target)
            target->reset();  // a repeated key: the last one wins, also when it is not a text
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Returning false makes sax_parse report failure, so FromJson discards what was collected
        // so far.
        return false;
    }

private:
    bool Value() {
        if (depth == 1)
            target = nullptr;
        return true;
    }
    bool Open() {
        if (depth == 1)
            target = nullptr;
        ++depth;
        return true;
    }
    bool Close() {
        --depth;
        return true;
    }

    // 0 outside the top value, 1 directly inside it. An array at the top also reaches 1, but it
    // has no keys, so target stays null, and top_is_object stays false.
    int depth = 0;
    std::optional<std::string>* target = nullptr;
};

// The shape that every message of this protocol has: one object of text or null members, ASCII
// with the short escapes. Anything else (nesting, numbers, \u escapes, non-ASCII bytes) answers
// nullopt and goes to the full parser, so this never accepts what the full parser would reject.
class FlatReader {
public:
    explicit FlatReader(std::string_view text) : text(text) {}

    std::optional<TPTcpPdu> Read() {
        TPTcpPdu pdu;
        if (!Skip('{'))
            return std::nullopt;
        if (Skip('}'))
            return End() ? std::optional(pdu) : std::nullopt;
        for (;;) {
            std::string name;
            if (!String(name) || !Skip(':'))
                return std::nullopt;
            std::optional<std::string> value;
            // Peek also skips white space, so at stands on the first character of the value when
            // "null" is compared below.
            if (Peek() == '"') {
                value.emplace();
                if (!String(*value))
                    return std::nullopt;
            } else if (text.substr(at, 4) == "null") {
                at += 4;
            } else {
                return std::nullopt;
            }
            if (name == "action")
                pdu.action = std::move(value);
            else if (name == "data")
                pdu.data = std::move(value);
            else if (name == "token")
                pdu.token = std::move(value);
            // After a comma the loop demands another name, so a trailing comma as in
            // {"action":"a",} ends in nullopt.
            if (Skip(','))
                continue;
            if (Skip('}'))
                return End() ? std::optional(pdu) : std::nullopt;
            return std::nullopt;
        }
    }

private:
    void SkipSpace() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }
    char Peek() {
        SkipSpace();
        // The NUL stands for the end of the text. It matches none of the characters that the
        // callers look for, so no separate end test is needed there.
        return at < text.size() ? text[at] : '\0';
    }
    bool Skip(char c) {
        if (Peek() != c)
            return false;
        ++at;
        return true;
    }
    bool End() {
        SkipSpace();
        return at == text.size();
    }
    // Appends the decoded text to out, which the caller passes in empty. After a failure out may
    // hold a part of it, but Read then gives up altogether.
    bool String(std::string& out) {
        if (!Skip('"'))
            return false;
        for (;;) {
            // Plain characters are copied as whole runs between escapes: for a\nb the run "a",
            // then the newline, then the run "b". The run stops at a quote, a backslash or a byte
            // it does not handle, which is consumed next.
            const std::size_t run = at;
            while (at < text.size() && text[at] != '"' && text[at] != '\\' &&
                   static_cast<unsigned char>(text[at]) >= 0x20 && static_cast<unsigned char>(text[at]) < 0x80)
                ++at;
            out.append(text, run, at - run);
            if (at >= text.size())
                return false;
            const char c = text[at++];
            if (c == '"')
                return true;
            if (c != '\\' || at >= text.size())
                return false;  // a control or non-ASCII byte
            switch (text[at++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: return false;
            }
        }
    }

    std::string_view text;
    std::size_t at = 0;
};

}  // namespace

std::string TPTcpPdu::ToJson() const {
    std::string out;
    // 40 is the exact length of the output when all three members are null. The extra quarter for
    // data leaves room for escapes, since JSON text carried inside it has a backslash added to
    // every quote. Too low an estimate only costs a reallocation.
    out.reserve(40 + (action ? action->size() : 0) + (data ? data->size() + data->size() / 4 : 0) +
                (token ? token->size() : 0));
    out += '{';
    AppendField(out, "action", action);
    out += ',';
    AppendField(out, "data", data);
    out += ',';
    AppendField(out, "token", token);
    out += '}';
    return out;
}

// The bytes are the JSON text alone, with no length or terminator added.
Bytes TPTcpPdu::ToBytes() const {
    const std::string text = ToJson();
    return Bytes(text.begin(), text.end());
}

std::optional<TPTcpPdu> TPTcpPdu::FromJson(std::string_view text) {
    // Giving up here does not mean the text is invalid, only that it is not in the plain shape, so
    // the full parser still decides.
    if (auto flat = FlatReader(text).Read())
        return flat;
    // JSON text never holds a raw NUL; the parser would end the text there and ignore the rest.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    PduReader reader;
    // The parser also accepts a top-level array, number or text, which top_is_object rules out.
    if (!nlohmann::json::sax_parse(text, &reader) || !reader.top_is_object)
        return std::nullopt;
    return std::move(reader.pdu);
}

std::optional<TPTcpPdu> TPTcpPdu::FromBytes(const Bytes& body) {
    // The view reads body in place without a copy; the result holds its own strings and does not
    // depend on body afterwards.
    return FromJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace LibCommClient
