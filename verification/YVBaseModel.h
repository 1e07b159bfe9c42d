// The base of every verification model and record: built from a dictionary, turned back into one, and
// kept in the application's user defaults under "<class name>-<PK>".
//
//   auto record = brivan::YVMemberDetail::initWithDataDictionary(body);
//   record->saveToLocal();
//
// Construction is two-phase: each class's create() makes the object and then runs initProperty(),
// so overrides are honoured. A dictionary that is absent is a null JSON value.
// Threading: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/foundation/Json.h"

namespace brivan {

using platform::Json;

class BRIVAN_EXPORT YVBaseModel : public std::enable_shared_from_this<YVBaseModel> {
 public:
  virtual ~YVBaseModel();
  YVBaseModel(const YVBaseModel&) = delete;
  YVBaseModel& operator=(const YVBaseModel&) = delete;

  virtual std::string className() const { return "YVBaseModel"; }
  // Hook for initial field values.
  virtual void initProperty() {}
  // What tells records of one class apart in local storage; absent means "not storable".
  virtual std::optional<std::string> PK() const { return std::string("yvsdk"); }
  virtual YVBaseModel& fromDictionary(const Json& dictionary);
  // Absent when the record is not to be stored.
  virtual std::optional<Json> toDictionary() const { return Json::object(); }

  std::string getLocalKey() const;
  bool saveToLocal() const;
  bool readFromLocal();
  bool deleteFromLocal() const;

 protected:
  YVBaseModel() = default;
  // Runs the set-up hooks on a freshly made object.
  template <typename T>
  static std::shared_ptr<T> finishCreate(std::shared_ptr<T> object) {
    object->initProperty();
    return object;
  }
  // Whether a stored entry can be read back; a damaged one reads as nothing stored.
  virtual bool canReadLocalDictionary(const Json& stored) const { return stored.is_object(); }
};

}  // namespace brivan
