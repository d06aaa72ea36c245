// The one entry for outside JSON and the controller's Latin-1 texts.
#include "values/safe_json.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge_config.h"
#include "bridge/bridge_payloads.h"
#include "qmxlib.h"

namespace {

using qmxcli::OutsideRefusal;

struct OutsideRow {
  const char* what;
  std::string text;
  OutsideRefusal refusal;
  const char* reason;  // a piece of the reason
};

TEST(SafeJson, RefusesWhatTheParserMustNotSeeWithAReason) {
  const OutsideRow rows[] = {
      {"a value", "{\"value\":300}", OutsideRefusal::None, ""},
      {"32 levels", std::string(32, '[') + std::string(32, ']'), OutsideRefusal::None, ""},
      {"33 levels", std::string(33, '[') + std::string(33, ']'), OutsideRefusal::TooDeep,
       "deeper than 32"},
      {"60 KB of [", std::string(60000, '['), OutsideRefusal::TooDeep, "deeper than 32"},
      {"brackets in a string", "\"" + std::string(100, '[') + "\\\"\"", OutsideRefusal::None, ""},
      {"too long", std::string(70000, ' ') + "1", OutsideRefusal::TooLarge, "too long"},
      {"1e400", "1e400", OutsideRefusal::BadNumber, "out of range"},
      {"-1e309", "[-1e309]", OutsideRefusal::BadNumber, "out of range"},
      {"byte ff", "\"\xff\"", OutsideRefusal::NotUtf8, "not UTF-8"},
      {"cut sequence", "\"\xc3\"", OutsideRefusal::NotUtf8, "not UTF-8"},
      {"overlong slash", "\"\xc0\xaf\"", OutsideRefusal::NotUtf8, "not UTF-8"},
      {"surrogate", "\"\xed\xa0\x80\"", OutsideRefusal::NotUtf8, "not UTF-8"},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", OutsideRefusal::NotUtf8, "not UTF-8"},
      {"not JSON", "[1,2", OutsideRefusal::NotJson, "not JSON: [1,2"},
      {"empty", "", OutsideRefusal::NotJson, "not JSON"},
  };
  for (const OutsideRow& row : rows) {
    SCOPED_TRACE(row.what);
    auto parsed = qmxcli::ParseOutsideJson<nlohmann::json>(row.text);
    EXPECT_EQ(parsed.refusal, row.refusal) << parsed.reason;
    EXPECT_NE(parsed.reason.find(row.reason), std::string::npos) << parsed.reason;
    EXPECT_LT(parsed.reason.size(), 200u);
  }
  // The ordered form the tool's documents use goes the same way.
  auto ordered = qmxcli::ParseOutsideJson<nlohmann::ordered_json>("{\"b\":1,\"a\":2}");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered.value.dump(), "{\"b\":1,\"a\":2}");
}

TEST(SafeJson, EchoRepeatsAHundredCharactersAsUtf8) {
  EXPECT_EQ(qmxcli::Echo("short"), "short");
  const std::string echoed = qmxcli::Echo(std::string(1 << 20, 'x'));
  EXPECT_EQ(echoed, std::string(100, 'x') + "... (1048576 bytes)");
  // Characters, not bytes; a byte that is not UTF-8 is taken as Latin-1.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(qmxcli::Echo(accents).substr(0, 200), accents.substr(0, 200));
  EXPECT_EQ(qmxcli::Echo("a\xff"), "a\xc3\xbf");
  EXPECT_TRUE(qmxcli::IsUtf8(qmxcli::Echo(std::string(300, '\xe9'))));
}

TEST(SafeJson, ControllerBytesRoundTripThroughUtf8) {
  std::string bytes;
  for (int i = 1; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const std::string text = qmxcli::Latin1ToUtf8(bytes);
  EXPECT_TRUE(qmxcli::IsUtf8(text));
  std::string back;
  ASSERT_TRUE(qmxcli::Utf8ToLatin1(text, &back));
  EXPECT_EQ(back, bytes);
  // The euro sign has no Latin-1 byte; invalid UTF-8 is refused too.
  back = "kept";
  EXPECT_FALSE(qmxcli::Utf8ToLatin1("\xe2\x82\xac", &back));
  EXPECT_FALSE(qmxcli::Utf8ToLatin1("\xff", &back));
  EXPECT_EQ(back, "kept");
  // A label file: UTF-8 as it is, anything else as Latin-1.
  EXPECT_EQ(qmxcli::UserText("F\xc3\xbcllstand"), "F\xc3\xbcllstand");
  EXPECT_EQ(qmxcli::UserText("F\xfcllstand"), "F\xc3\xbcllstand");
  // A document holding bytes that are not UTF-8 is still written.
  nlohmann::json document = {{"value", std::string("\xff")}};
  EXPECT_NO_THROW(qmxcli::SafeDump(document));
}

TEST(SafeJson, WrittenValuesAreCheckedAsTheControllerKeepsThem) {
  auto text = qmxcli::CheckOutsideValue(QMX_TYPE_STRING, "Pump\xc3\xa9");
  ASSERT_TRUE(text.ok) << text.error;
  EXPECT_EQ(text.text, "Pump\xe9");
  auto euro = qmxcli::CheckOutsideValue(QMX_TYPE_STRING, "\xe2\x82\xac");
  EXPECT_FALSE(euro.ok);
  EXPECT_NE(euro.error.find("Latin-1"), std::string::npos) << euro.error;
  // A refusal names the value, but not a long one whole.
  auto number = qmxcli::CheckOutsideValue(QMX_TYPE_UINT16, std::string(50000, '9'));
  EXPECT_FALSE(number.ok);
  EXPECT_LT(number.error.size(), 300u);
}

TEST(SafeJson, SetPayloadsRefuseWhatOnceAborted) {
  for (const char* payload : {"1e400", "-1e309", "{\"value\":1e999}"}) {
    SCOPED_TRACE(payload);
    try {
      qmxbridge::ParseSetPayload(payload);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("out of range"), std::string::npos);
    }
  }
  EXPECT_THROW(qmxbridge::ParseSetPayload(std::string(100000, '[')), std::invalid_argument);
}

TEST(BrokerUrl, APasswordIsShownAsStars) {
  const struct {
    const char* url;
    const char* shown;
  } rows[] = {
      {"mqtt://127.0.0.1:1883", "mqtt://127.0.0.1:1883"},
      {"mqtt://user@host", "mqtt://user@host"},
      {"mqtt://user:secret@host:1883", "mqtt://user:***@host:1883"},
      {"mqtts://user:se:cr@et@host", "mqtts://user:***@host"},
      {"user:secret@host", "user:***@host"},
  };
  for (const auto& row : rows) EXPECT_EQ(qmxbridge::ShownBrokerUrl(row.url), row.shown);
  try {
    qmxbridge::ParseBrokerUrl("mqtt://user:secret@host:99999");
    ADD_FAILURE() << "accepted";
  } catch (const qmxbridge::ConfigError& error) {
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
  }
}

TEST(BoundedQueue, BytesAreBoundedAsWellAsMessages) {
  qmxbridge::BoundedQueue queue(1000, 3000);
  for (int i = 0; i < 10; ++i) queue.Push({"t", std::string(999, 'x'), 1, false});
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_LE(queue.bytes(), 3000u);
  EXPECT_EQ(queue.dropped(), 7u);
  queue.Pop();
  EXPECT_EQ(queue.bytes(), 2000u);
}

}  // namespace
