// The plain records: identity card, member, member detail.
#include <gtest/gtest.h>

#include "verification/YVMemberDetail.h"

using namespace brivan;
using platform::Json;

namespace {
// The values come in mixed JSON types: the validity flags are booleans, strings and numbers, and
// authorityConfidence is a string. The key "extra" has no field of its own. Each call parses a new
// object, so a test may erase from its copy without touching the others, but a value changed here
// also changes what the card and member detail tests expect.
Json sampleCard() {
  return Json::parse(R"({
    "front": {"faceImgId": "f1", "imgFaceUrl": "https://x/face", "imgOfficialFaceUrl": "https://x/off",
              "imgId": "i1", "imgUrl": "https://x/front",
              "info": {"name": "张三", "year": "1990", "month": "01", "day": "02", "sex": "男",
                       "address": "某地", "number": "11010519491231002X", "oriAdministrativeArea": "110105"},
              "validity": {"address": true, "birthday": "1", "name": 1, "number": "true", "sex": false}},
    "back": {"imgId": "b1", "imgUrl": "https://x/back", "authorityConfidence": "0.75",
             "idcardWithinPeriod": "true", "info": {"authority": "某局", "timelimit": "2010-2030"},
             "validity": {"authority": 1, "timelimit": 0}},
    "extra": {"kept": [1, 2]}
  })");
}
}  // namespace

TEST(YVIDcardRecord, ReadsEveryPathAndKeepsTheWholeObject) {
  auto card = YVIDcardModel::initWithDataDictionary(sampleCard());
  EXPECT_EQ(card->front_faceImgId, "f1");
  EXPECT_EQ(card->front_faceImgUrl_user, "https://x/face");
  EXPECT_EQ(card->front_faceImgUrl_official, "https://x/off");
  EXPECT_EQ(card->front_info_name, "张三");
  EXPECT_EQ(card->front_info_number, "11010519491231002X");
  EXPECT_EQ(card->front_info_oriAdministrativeArea, "110105");
  // The front flags arrive as true, "1", 1, "true" and false. The first four must all read as
  // true, so a reader that accepted only JSON booleans would fail here.
  EXPECT_TRUE(card->front_validity_address);
  EXPECT_TRUE(card->front_validity_birthday);
  EXPECT_TRUE(card->front_validity_name);
  EXPECT_TRUE(card->front_validity_number);
  EXPECT_FALSE(card->front_validity_sex);
  EXPECT_TRUE(card->back_validity_authority);
  EXPECT_FALSE(card->back_validity_timelimit);
  EXPECT_FLOAT_EQ(card->back_authorityConfidence, 0.75f);
  EXPECT_EQ(card->back_info_timelimit, "2010-2030");
  // For a card the key is the identity number, the same value as front_info_number.
  EXPECT_EQ(card->PK(), "11010519491231002X");
  // The comparison covers "extra" and flags still in their raw form, such as the string "1". A
  // dictionary rebuilt from the converted fields would not be equal; the source object has to be
  // kept.
  EXPECT_EQ(*card->toDictionary(), sampleCard());
}

TEST(YVIDcardRecord, MissingBackAndNoneGiveEmptyFields) {
  Json withoutBack = sampleCard();
  withoutBack.erase("back");
  auto card = YVIDcardModel::initWithDataDictionary(withoutBack);
  // Without "back", text reads as nullopt, flags as false and the confidence as 0, so a missing
  // confidence looks the same as a real zero.
  EXPECT_EQ(card->back_imgId, std::nullopt);
  EXPECT_EQ(card->back_info_authority, std::nullopt);
  EXPECT_FALSE(card->back_validity_authority);
  EXPECT_FALSE(card->back_validity_timelimit);
  EXPECT_EQ(card->back_authorityConfidence, 0.0f);
  // Json() is null, not an object. A record is still made from it, and its dictionary is an empty
  // object instead of null.
  auto empty = YVIDcardModel::initWithDataDictionary(Json());
  EXPECT_EQ(empty->front_imgId, std::nullopt);
  EXPECT_EQ(*empty->toDictionary(), Json::object());
}

TEST(YVIDcardRecord, Readability) {
  EXPECT_TRUE(YVIDcardModel::isReadable(Json()));
  EXPECT_TRUE(YVIDcardModel::isReadable(sampleCard()));
  EXPECT_FALSE(YVIDcardModel::isReadable(Json("card")));
  EXPECT_FALSE(YVIDcardModel::isReadable(Json{{"front", "x"}}));
  // The shape check goes below the top level: "back" is an object here, but its "info" is the
  // number 3, and that alone makes the card unreadable.
  EXPECT_FALSE(YVIDcardModel::isReadable(Json{{"back", Json{{"info", 3}}}}));
}

TEST(YVMemberRecord, ReadsFieldsAndKeepsTheObject) {
  // The inner braces with "a" and "b" make an array of two strings, not a key with a value.
  // mobileNo is a number and faceCertConfidence a string, so both need converting when read.
  Json m{{"uid", "u1"}, {"memberName", "李四"}, {"mobileNo", 13800000000LL}, {"imgUrls", {"a", "b"}},
         {"faceCertConfidence", "0.5"}, {"hackCheckScore", 0.25}, {"other", true}};
  auto member = YVMemberModel::initWithDataDictionary(m);
  EXPECT_EQ(member->uid, "u1");
  EXPECT_EQ(member->memberName, "李四");
  EXPECT_EQ(member->mobileNo, "13800000000");  // numbers read as strings
  ASSERT_TRUE(member->imgUrls);
  EXPECT_EQ(member->imgUrls->size(), 2u);
  EXPECT_FLOAT_EQ(member->faceCertConfidence, 0.5f);
  EXPECT_FLOAT_EQ(member->hackCheckScore, 0.25f);
  EXPECT_EQ(member->videoUrl, std::nullopt);
  EXPECT_EQ(member->idcardFaceCertConfidence, 0.0f);
  // The kept object still has mobileNo as a number and the key "other", although the field
  // mobileNo now holds a string.
  EXPECT_EQ(*member->toDictionary(), m);
}

TEST(YVMemberDetail, ReadsNestedStatesAndKeepsOldOnesForNonObjects) {
  // The review numbers come both as strings and as numbers ("2" and 2, "1" and 0); the integer
  // fields must accept either form.
  Json d{{"uid", "u9"},
         {"recommend", {{"index", "2"}, {"automatic", "true"}, {"statusBit", "0101"}, {"remark", "好"}}},
         {"checkStatus", {{"idcardFront", 2}, {"idcardBack", "1"}, {"video", 0}}},
         {"idcard", sampleCard()},
         {"member", {{"memberName", "张三"}, {"mobileNo", "139"}}}};
  auto detail = YVMemberDetail::initWithDataDictionary(d);
  EXPECT_EQ(detail->uid, "u9");
  EXPECT_EQ(detail->recommend_index, 2);
  EXPECT_TRUE(detail->recommend_automatic);
  EXPECT_EQ(detail->recommend_statusBit, "0101");
  EXPECT_EQ(detail->checkStatus_idcardFront, 2);
  EXPECT_EQ(detail->checkStatus_idcardBack, 1);
  // The key of a detail is the mobile number of the nested member, "139", and not the detail's own
  // uid "u9".
  EXPECT_EQ(detail->PK(), "139");
  EXPECT_EQ(detail->idcardModel->front_imgId, "i1");

  // A string where an object is expected leaves the review fields as they were.
  auto fresh = YVMemberDetail::initWithDataDictionary(Json{{"recommend", "x"}, {"checkStatus", 5}});
  EXPECT_EQ(fresh->recommend_index, 0);
  EXPECT_EQ(fresh->recommend_remark, std::nullopt);
  EXPECT_EQ(fresh->recommend_statusBit, std::nullopt);
  EXPECT_FALSE(fresh->recommend_automatic);
  // The nested records exist even though the input had neither "idcard" nor "member", so this path
  // leaves no null pointers behind.
  ASSERT_TRUE(fresh->idcardModel);
  ASSERT_TRUE(fresh->memberModel);
  // Filling an existing record again merges into it: "recommend" is not an object, so the index
  // stays 2 from the first fill, and the absent "uid" does not clear "u9".
  detail->fromDictionary(Json{{"recommend", "x"}});
  EXPECT_EQ(detail->recommend_index, 2);
  EXPECT_EQ(detail->uid, "u9");

  // These groups are written from the converted fields: index went in as "2" and comes out as the
  // number 2, automatic went in as "true" and comes out as a boolean. The nested card still comes
  // back unchanged.
  Json back = *YVMemberDetail::initWithDataDictionary(d)->toDictionary();
  EXPECT_EQ(back["recommend"]["index"], 2);
  EXPECT_EQ(back["recommend"]["automatic"], true);
  EXPECT_EQ(back["checkStatus"]["idcardFront"], 2);
  EXPECT_EQ(back["idcard"], sampleCard());
  EXPECT_EQ(back["member"]["memberName"], "张三");
}

TEST(YVMemberDetail, CanEditNameAndIdcard) {
  struct Case {
    int frontState;
    std::optional<std::string> memberName, memberIdcard, cardName, cardNumber;
    bool expected;
  };
  // Editing needs both conditions: the card front is in state 2, and the member's name or number
  // differs from the one on the card. In the last row only the card name is absent, and a value
  // against an absent one counts as a difference.
  const std::vector<Case> cases = {
      {0, "张三", "1", "李四", "1", false},  // still being checked
      {1, "张三", "1", "李四", "1", false},  // passed
      {2, "张三", "1", "张三", "1", false},  // the same as recognised
      {2, "张三", "1", "李四", "1", true},   // name differs
      {2, "张三", "1", "张三", "2", true},   // number differs
      {2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},  // absent equals absent
      {2, "张三", "1", std::nullopt, "1", true},
  };
  for (const auto& c : cases) {
    auto detail = YVMemberDetail::create();
    detail->checkStatus_idcardFront = c.frontState;
    detail->memberModel = YVMemberModel::create();
    detail->idcardModel = YVIDcardModel::create();
    detail->memberModel->memberName = c.memberName;
    detail->memberModel->idcard = c.memberIdcard;
    detail->idcardModel->front_info_name = c.cardName;
    detail->idcardModel->front_info_number = c.cardNumber;
    EXPECT_EQ(detail->canEditNameAndIdcard(), c.expected) << c.frontState;
  }
  // State 2 is not enough by itself: with an empty member and no card record assigned, the answer
  // is still no.
  auto noCard = YVMemberDetail::create();
  noCard->checkStatus_idcardFront = 2;
  noCard->memberModel = YVMemberModel::create();
  EXPECT_FALSE(noCard->canEditNameAndIdcard());
}

TEST(YVMemberDetail, ReviewTexts) {
  // -1 and 3 have texts of their own; 7 gets the text that says the data is wrong, so the caller
  // has something to show for it.
  EXPECT_EQ(YVMemberDetail::recommendText(-1), "以上资料未通过审核");
  EXPECT_EQ(YVMemberDetail::recommendText(3), "以上资料已通过公安部数据验真");
  EXPECT_EQ(YVMemberDetail::recommendText(7), "数据有误");
}
