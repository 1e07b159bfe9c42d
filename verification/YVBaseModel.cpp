/*
 * Stores a model in the user defaults, reads it back and removes it, with the subclass's PK() and
 * dictionary methods deciding the key and the content.
 */
#include "verification/YVBaseModel.h"

#include "platform/storage/UserDefaults.h"

namespace brivan {

YVBaseModel::~YVBaseModel() = default;

YVBaseModel& YVBaseModel::fromDictionary(const Json& /*dictionary*/) { return *this; }

// With the base defaults this gives "YVBaseModel-yvsdk". An absent PK would leave a bare
// "YVBaseModel-", so the storage methods test PK() first.
std::string YVBaseModel::getLocalKey() const { return className() + "-" + PK().value_or(std::string()); }

bool YVBaseModel::saveToLocal() const {
  if (!PK()) return false;
  auto dictionary = toDictionary();
  if (!dictionary) return false;
  auto& defaults = platform::UserDefaults::standard();
  defaults.setObject(getLocalKey(), std::move(*dictionary));
  defaults.synchronize();
  return true;
}

bool YVBaseModel::readFromLocal() {
  if (!PK()) return false;
  auto stored = platform::UserDefaults::standard().objectForKey(getLocalKey());
  // A rejected entry leaves the object's fields as they were.
  if (!stored || !canReadLocalDictionary(*stored)) return false;
  fromDictionary(*stored);
  return true;
}

bool YVBaseModel::deleteFromLocal() const {
  if (!PK()) return false;
  auto& defaults = platform::UserDefaults::standard();
  if (!defaults.objectForKey(getLocalKey())) return false;
  defaults.removeObjectForKey(getLocalKey());
  defaults.synchronize();
  return true;
}

}  // namespace brivan
