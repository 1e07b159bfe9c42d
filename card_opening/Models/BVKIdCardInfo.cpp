/*
 * Copies a card reader's dictionary into an object and later writes it out as the encoded answer
 * for a page.
 */
#include "card_opening/Models/BVKIdCardInfo.h"

#include "card_opening/Tools/BVKJSPayload.h"

namespace brivan {

std::shared_ptr<BVKIdCardInfo> BVKIdCardInfo::create() { return std::shared_ptr<BVKIdCardInfo>(new BVKIdCardInfo()); }

std::shared_ptr<BVKIdCardInfo> BVKIdCardInfo::cardInfoWithDictionary(const platform::Json& dictionary) {
  auto info = create();
  namespace json = platform::json;
  info->setName(json::stringForKey(dictionary, "Name"));
  info->setNumber(json::stringForKey(dictionary, "CardNo"));
  info->setAddress(json::stringForKey(dictionary, "Address"));
  // The reader's key is "ExpiredDate", but the answer to the page uses "expiryDate"; the two names
  // must not be merged.
  info->setExpireDate(json::stringForKey(dictionary, "ExpiredDate"));
  info->setDevInfo(json::stringForKey(dictionary, "devInfo"));
  return info;
}

// Absent values become empty strings, so the page finds every key. The status and devMac are
// constants and do not depend on the card.
std::string BVKIdCardInfo::jsonString() const {
  platform::Json answer = platform::Json::object();
  answer["status"] = "1";
  answer["name"] = m_name.value_or("");
  answer["number"] = m_number.value_or("");
  answer["address"] = m_address.value_or("");
  answer["expiryDate"] = m_expireDate.value_or("");
  answer["devInfo"] = m_devInfo.value_or("");
  answer["devMac"] = "FF:FF:FF:FF:FF:FF";
  return bvkJSAnswerString(answer);
}

}  // namespace brivan
