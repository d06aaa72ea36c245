// The refusals that the documents state (documented_statuses.json, which
// doc/make_reference.py checks the reference notes and the documents against)
// are what the exports do.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "link_fixture.h"

namespace {

class DocumentedStatuses : public linktest::LinkTest {};

TEST_F(DocumentedStatuses, EveryListedRefusalReturnsAndReportsWhatTheTableSays) {
  Peer(1);  // answers nothing: none of the refusals may send a request
  QMX_SetIniVar("Poll Period", "0");
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  const std::string longText(300, 'x');
  const std::map<std::string, std::function<std::int32_t()>> calls = {
      {"QMX_ReadDataSet/nine channels", [] { return QMX_ReadDataSet("1|2|3|4|5|6|7|8|9", 0x10); }},
      {"QMX_ReadDataSet/item text over 51 characters",
       [] { return QMX_ReadDataSet("0x1001|0x1002|0x1003|0x1004|0x1005|0x1006|0x1007", 0x1000); }},
      {"QMX_WriteDateTime/incomplete text", [] { return QMX_WriteDateTime("2021-06-01 08:05"); }},
      {"QMX_WriteDateTime/month out of range",
       [] { return QMX_WriteDateTime("2021-13-01 08:05:00"); }},
      {"QMX_WriteValue/String too long for a frame",
       [&] { return QMX_WriteValue(0x110A, 11, longText.c_str()); }},
      // Last: it leaves no port open.
      {"QMX_Open/no such port", [] { return QMX_Open("COM9:115200"); }},
  };
  std::ifstream file(QMX_SOURCE_DIR "/tests/api/documented_statuses.json");
  ASSERT_TRUE(file.good());
  const nlohmann::json table = nlohmann::json::parse(file);
  ASSERT_EQ(table.at("cases").size(), calls.size()) << "a case without a call, or a call unused";
  for (const auto& row : table.at("cases")) {
    const std::string name =
        row.at("export").get<std::string>() + "/" + row.at("case").get<std::string>();
    SCOPED_TRACE(name);
    const auto call = calls.find(name);
    ASSERT_NE(call, calls.end());
    std::uint16_t before = 0xFFFF;
    QMX_GetLastError(&before);  // read, and so cleared
    EXPECT_EQ(call->second(), row.at("returns").get<int>());
    std::uint16_t status = 0xFFFF;
    QMX_GetLastError(&status);
    const std::uint16_t expected = row.at("status").is_null()
                                       ? 0
                                       : static_cast<std::uint16_t>(std::stoul(
                                             row.at("status").get<std::string>(), nullptr, 16));
    EXPECT_EQ(status, expected);
  }
  EXPECT_TRUE(Peer(1).Received().empty()) << "a refusal sent a request";
}

}  // namespace
