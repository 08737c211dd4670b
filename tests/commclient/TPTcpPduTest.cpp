/*
 * Pins down the JSON text of the protocol message in both directions. Encoding is compared byte
 * for byte, and the same text must decode to an equal message. The message is then measured as a
 * TCP frame, which ties the JSON layout to the length prefix. The remaining tests cover input that
 * is not clean: bad UTF-8 is repaired while encoding, and decoding separates text it refuses from
 * valid objects with unusable members.
 */
#include "CommClient/TPTcpPdu.h"

#include "CommClient/TcpConnnection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using LibCommClient::TPTcpPdu;

namespace {

struct Encoding {
    TPTcpPdu pdu;
    std::string json;
};

}  // namespace

TEST(CommPdu, EncodesKeysInOrderCompactWithNulls) {
    // An absent field is written as null, never left out, so it stays distinct from the empty
    // string in the first case. FromJson gives an optional, and an empty one is unequal to every
    // pdu, so a refused text fails the comparison too.
    const Encoding cases[] = {
        {{"create_udp_channel", "", std::nullopt}, R"({"action":"create_udp_channel","data":"","token":null})"},
        {{std::nullopt, std::nullopt, std::nullopt}, R"({"action":null,"data":null,"token":null})"},
        {{"broadcast", "say \"hi\"\\\n\x01", std::nullopt},
         R"({"action":"broadcast","data":"say \"hi\"\\\n\u0001","token":null})"},
        {{"broadcast", "Zoë 🚲", "t"}, "{\"action\":\"broadcast\",\"data\":\"Zoë 🚲\",\"token\":\"t\"}"},
        // Group messages carry their body as JSON text inside the "data" string.
        {{"join_group", R"({"group":"-1","info":{"mic":"on"}})", std::nullopt},
         R"({"action":"join_group","data":"{\"group\":\"-1\",\"info\":{\"mic\":\"on\"}}","token":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.pdu.ToJson(), c.json);
        EXPECT_EQ(TPTcpPdu::FromJson(c.json), c.pdu) << c.json;
    }
}

// The body is 10 bytes for {"action":, 20 for the quoted name, 10 for the empty data, 13 for the
// null token and 1 for the brace: 54, or 0x36. Four header bytes make it 58.
TEST(CommPdu, ChannelRequestIsA58ByteFrame) {
    const auto body = TPTcpPdu{"create_udp_channel", "", std::nullopt}.ToBytes();
    EXPECT_EQ(body.size(), 54u);
    const auto frame = LibCommClient::TcpConnnection::EncodeFrame(body);
    ASSERT_EQ(frame.size(), 58u);
    EXPECT_EQ(frame[0], 0x36);
    EXPECT_EQ(frame[1], 0x00);
    EXPECT_EQ(frame[2], 0x00);
    EXPECT_EQ(frame[3], 0x00);
}

TEST(CommPdu, InvalidUtf8IsReplacedNotThrown) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string sent, read;
    };
    // Each byte outside a valid sequence becomes one U+FFFD: the two bytes of a cut-off three-byte
    // character give two, not one. The split literal "a\xff" "b" keeps the b from being read as
    // part of the hex escape.
    const Case cases[] = {
        {"a\xff" "b", "a" + fffd + "b"},
        {"\xC0\x80", fffd + fffd},              // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},    // a surrogate
        {"\xE2\x82", fffd + fffd},              // cut short
        {"\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
        {"\xE2\x82\xAC \xF0\x9F\x9A\xB2", "\xE2\x82\xAC \xF0\x9F\x9A\xB2"},  // valid stays
    };
    for (const auto& c : cases) {
        // FromJson refuses raw bytes that are not UTF-8, so the replacement has to happen in
        // ToJson.
        const auto decoded = TPTcpPdu::FromJson(TPTcpPdu{"x", c.sent, std::nullopt}.ToJson());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->data, c.read);
    }
}

TEST(CommPdu, DecodesLeniently) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view json;
        std::optional<TPTcpPdu> pdu;
    };
    // A missing, unknown or wrongly typed member still gives a message, with that field empty. A
    // repeated key takes its last value even when that has the wrong type, so "a" followed by 3
    // leaves no action. Malformed text, or a top level that is not an object, gives nullopt. The
    // sv suffix keeps the bytes after an embedded NUL in the view.
    const Case cases[] = {
        {R"({"action":"x"})", TPTcpPdu{"x", std::nullopt, std::nullopt}},
        {R"({"token":"t","data":"5","action":"create_udp_channel"})", TPTcpPdu{"create_udp_channel", "5", "t"}},
        {R"({"action":7,"data":{"a":1},"token":[]})", TPTcpPdu{}},
        {R"({"action":"x","extra":1})", TPTcpPdu{"x", std::nullopt, std::nullopt}},
        {" { \"action\" : \"x\" ,\n\"data\":null }\r\n", TPTcpPdu{"x", std::nullopt, std::nullopt}},
        {R"({"action":"a","action":"b"})", TPTcpPdu{"b", std::nullopt, std::nullopt}},
        {R"({"action":"a","action":3})", TPTcpPdu{}},
        {R"({"data":"\u0041\/\"\\\n\ud83d\udeb2"})", TPTcpPdu{std::nullopt, "A/\"\\\n\xF0\x9F\x9A\xB2", std::nullopt}},
        {"{\"data\":\"Zo\xC3\xAB\"}", TPTcpPdu{std::nullopt, "Zo\xC3\xAB", std::nullopt}},
        {R"({"data":{"action":"inner"},"action":"outer"})", TPTcpPdu{"outer", std::nullopt, std::nullopt}},
        {R"({})", TPTcpPdu{}},
        {"{\"data\":\"a\x01\"}", std::nullopt},  // a raw control character
        {"{\"data\":\"\xff\"}", std::nullopt},    // not UTF-8
        {R"({"action":"x"} trailing)", std::nullopt},
        {"{\"action\":\"x\"}\0{\"action\":\"y\"}"sv, std::nullopt},  // the parser would stop at the NUL
        {"{\"action\":\"x\",\"data\":1}\0"sv, std::nullopt},
        {R"({"action":"x",})", std::nullopt},
        {R"({"data":"\q"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"action":)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TPTcpPdu::FromJson(c.json), c.pdu) << c.json;
}
