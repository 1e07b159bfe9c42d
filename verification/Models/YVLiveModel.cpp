#include "verification/Models/YVLiveModel.h"

namespace brivan {

std::shared_ptr<YVLiveModel> YVLiveModel::create() {
  return finishCreate(std::shared_ptr<YVLiveModel>(new YVLiveModel()));
}

void YVLiveModel::initProperty() { setPropertyInit(); }

void YVLiveModel::setPropertyInit() { m_imgOK = false; }

}  // namespace brivan
